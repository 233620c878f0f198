// The engine self-test against real child processes: stand-in engines written as scripts.
#include "packs/engine_selftest.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "pack_test_files.h"

namespace velna::packs {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Unsets VELNA_MODELS_DIR for the process, so the environment test sees it unset unless the
// self-test itself sets it. Also creates the log folder that most tests need.
class SelftestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VELNA_MODELS_DIR");
    fs::create_directories(logs_);
  }
  // The engine sits in a pack.staging folder, which the working-directory test expects to be the
  // current folder.
  fs::path engine() const { return work_ / "pack.staging" / "velna-engine.exe"; }
  std::string log() const { return read_file(logs_ / "engine-install-selftest.log"); }

  TempDir work_;
  fs::path logs_ = work_ / "logs";
};

TEST_F(SelftestTest, ExitCodeZeroPassesAnythingElseDoesNot) {
  struct Case {
    std::string script;
    bool passes;
  };
  // The second script exits 0 only when called with the single argument --selftest, so its passing
  // shows that this is how the engine is run. Termination by a signal counts as a failure.
  const Case cases[] = {
      {"exit 0", true},
      {"[ \"$1\" = --selftest ] && [ $# -eq 1 ] && exit 0; exit 9", true},
      {"exit 1", false},
      {"exit 255", false},
      {"kill -TERM $$", false},
  };
  for (const auto& c : cases) {
    write_script(engine(), c.script);
    EXPECT_EQ(engine_selftest(engine(), logs_), c.passes) << c.script;
  }
}

// Output and error go into the one log, and each run overwrites it.
TEST_F(SelftestTest, LogHoldsOutputAndErrorOfTheLastRunOnly) {
  write_script(engine(), "echo first run; echo first error >&2; exit 0");
  ASSERT_TRUE(engine_selftest(engine(), logs_));
  EXPECT_EQ(log(), "first run\nfirst error\n");
  write_script(engine(), "echo 2 >&2; exit 3");
  EXPECT_FALSE(engine_selftest(engine(), logs_));
  EXPECT_EQ(log(), "2\n");
}

// The expected log has no stdin line, so the read finds no input line on the engine's standard
// input.
TEST_F(SelftestTest, RunsInTheEngineFolderWithTheLogVariablesButNoModelsFolder) {
  write_script(engine(),
               "pwd; echo \"log=$VELNA_LOG_DIR\"; echo \"unbuffered=$PYTHONUNBUFFERED\";"
               " echo \"models=${VELNA_MODELS_DIR-unset}\"; read line && echo \"stdin=$line\"; exit 0");
  ASSERT_TRUE(engine_selftest(engine(), logs_));
  EXPECT_EQ(log(), (work_ / "pack.staging").string() + "\nlog=" + logs_.string() +
                       "\nunbuffered=1\nmodels=unset\n");
}

// The older log is truncated even though the engine never starts.
TEST_F(SelftestTest, AMissingEngineFailsAndLeavesAnEmptyLog) {
  write_file(logs_ / "engine-install-selftest.log", "older output");
  EXPECT_FALSE(engine_selftest(engine(), logs_));
  EXPECT_TRUE(fs::exists(logs_ / "engine-install-selftest.log"));
  EXPECT_EQ(log(), "");
}

TEST_F(SelftestTest, WithoutALogFolderTheOutputIsDiscardedAndTheTestGoesOn) {
  write_script(engine(), "echo lost; exit 0");
  EXPECT_TRUE(engine_selftest(engine(), work_ / "no-such-folder"));
  EXPECT_FALSE(fs::exists(work_ / "no-such-folder"));
}

// The script prints its pid and then execs sleep, so that pid is the process that must be killed.
// The limit is 5 polls of 20 ms, about 100 ms.
TEST_F(SelftestTest, AHungEngineIsKilledAndReapedAtTheLimit) {
  write_script(engine(), "echo $$; exec sleep 1000");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine_selftest(engine(), logs_, {.polls = 5, .poll_interval = 20ms}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the limit was not applied";
  const pid_t pid = std::atoi(log().c_str());
  ASSERT_GT(pid, 0);
  // Killed and reaped: the pid names no process, not even a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The product default of 3000 polls of 100 ms gives the self-test 300 s.
TEST(SelftestLimits, TheProductsLimitIsThreeThousandPollsOfATenthOfASecond) {
  const SelftestLimits limits;
  EXPECT_EQ(limits.polls, 3000);
  EXPECT_EQ(limits.poll_interval, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace velna::packs
