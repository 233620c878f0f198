// A restart asked for through the framework's application, in a program of its own
// (restart_probe) that runs the real event loop and whose restarted copy only records that it
// started: a restart waits for a loop run inside the event loop's to end and is carried out
// once however often it was asked for, and an exit admitted first is never turned into one.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace velna::test {
namespace {

using namespace std::chrono_literals;

struct ProbeRun {
  std::optional<int> code;         // the probe's exit code
  std::vector<std::string> lines;  // the record, "start <pid>" lines as "start"
};

// Runs the probe the given way, in folders of its own, until it ended and, when started
// is 2, its restarted copy recorded its start.
ProbeRun run_probe(const std::string& way, int starts) {
  TempDir folder{"velna-restart-probe"};
  const auto record = folder / "record.txt";
  platform::ChildOptions options;
  options.program = VELNA_RESTART_PROBE;
  options.args = {way, record.string()};
  options.env = {{"XDG_DATA_HOME", (folder / "data").string()},
                 {"XDG_CACHE_HOME", (folder / "cache").string()}};
  options.stderr_to = platform::Stdio::inherit();
  auto probe = platform::ChildProcess::start(options);
  EXPECT_TRUE(probe) << probe.error();
  ProbeRun run;
  if (!probe) return run;
  auto status = probe->wait();
  if (status) run.code = status->code;
  auto read_lines = [&] {
    run.lines.clear();
    std::istringstream in(read_file(record));
    for (std::string line; std::getline(in, line);) {
      run.lines.push_back(line.starts_with("start ") ? "start" : line);
    }
    return std::ranges::count(run.lines, "start") >= starts;
  };
  EXPECT_TRUE(wait_until(read_lines, 30s)) << "starts recorded: " << read_file(record);
  // Time for a start that should not come.
  std::this_thread::sleep_for(500ms);
  read_lines();
  return run;
}

TEST(RestartTest, ARestartAskedForInsideANestedLoopWaitsForItAndHappensOnce) {
  const ProbeRun run = run_probe("nested", 2);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"start", "nested: alone", "answer: ok",
                                                 "answer: ok", "start"}));
}

TEST(RestartTest, AnExitAdmittedBeforeARestartInTheSamePassStaysAnExit) {
  const ProbeRun run = run_probe("exit-then-restart", 1);
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"start", "answer: the application is exiting",
                                                 "ended 3"}));
}

// Not a restart, but what carrying restarts out between passes asks of the loop: it keeps the
// main context as its own throughout, so a function another thread hands to the context never
// runs on that thread, however busy the loop.
TEST(RestartTest, TheEventLoopKeepsItsContextBetweenPasses) {
  const ProbeRun run = run_probe("invoke", 1);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"start", "invoked elsewhere: 0", "ended 0"}));
}

}  // namespace
}  // namespace velna::test
