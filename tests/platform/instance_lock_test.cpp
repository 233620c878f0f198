// The lock a restarted program takes from the one it replaces, with real processes: the
// predecessor (a child of this test) holds the folder and starts the new program (its own
// child), which claims the folder naming its parent. The new program never hands the folder
// over to the process it replaces, with pidfds or without them (a seccomp filter refuses
// pidfd_open as an older kernel or a sandbox would): it takes the folder once its parent has
// ended, reports an error (and so runs unguarded) when the parent outlives the wait, and
// hands over only to a later start that holds the folder after its parent has gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "client_process.h"
#include "no_pidfd.h"
#include "platform/cat.h"
#include "platform/instance_lock.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace velna::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The new programs whose parent ended become children of this test, which reaps them.
const bool kAdoptsOrphans = test::adopt_orphans();

struct RestartCase {
  const char* name;
  bool refuse_pidfd;
  // Who holds the folder: the predecessor, or a later start (this test) while the
  // predecessor, which does not, runs on for a while.
  bool predecessor_holds;
  // The predecessor ends once the new program waits for it; else it outlives the wait.
  bool predecessor_ends;
  std::chrono::milliseconds wait;
  // "acquired", "held elsewhere", or "not ended" for the error naming the predecessor.
  const char* outcome;
};

void PrintTo(const RestartCase& restart_case, std::ostream* out) { *out << restart_case.name; }

const RestartCase kCases[] = {
    {"PidfdSeesThePredecessorEnd", false, true, true, 10s, "acquired"},
    {"WithoutPidfdTheParentIsWatched", true, true, true, 10s, "acquired"},
    {"APredecessorOutlivingTheWaitIsNotHandedOverTo", false, true, false, 300ms, "not ended"},
    {"WithoutPidfdAPredecessorOutlivingTheWaitIsNotHandedOverTo", true, true, false, 300ms,
     "not ended"},
    {"ALaterStartKeepsTheFolder", false, false, true, 10s, "held elsewhere"},
    {"WithoutPidfdALaterStartKeepsTheFolder", true, false, true, 10s, "held elsewhere"},
};

// What the new program saw: its claim's outcome, whether its parent had ended by then, and
// whether pidfd_open was refused to it.
struct Seen {
  pid_t pid = -1;
  std::string outcome;
  bool parent_ended = false;
  bool pidfd_refused = false;
  std::chrono::milliseconds took{0};
};

std::string outcome_text(const std::expected<InstanceLock::Claim, std::string>& claim) {
  if (!claim) return claim.error();
  return *claim == InstanceLock::Claim::acquired ? "acquired" : "held elsewhere";
}

// The new program, in the predecessor's child: claims the folder and writes what it saw as
// one line to out.
[[noreturn]] void run_new_program(const fs::path& folder, const RestartCase& restart_case,
                                  int out) {
  if (restart_case.refuse_pidfd && !test::refuse_pidfd_open()) _exit(3);
  const pid_t parent = getppid();
  const bool refused = test::pidfd_open_refused_here();
  const auto started = std::chrono::steady_clock::now();
  InstanceLock lock;
  const auto claim = lock.claim(folder, InstanceLock::Predecessor{parent, restart_case.wait});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const std::string line = cat(getpid(), "|", getppid() != parent, "|", refused, "|",
                               took.count(), "|", outcome_text(claim), "\n");
  if (write(out, line.data(), line.size()) < 0) _exit(2);
  _exit(0);
}

class InstanceLockRestartTest : public ::testing::TestWithParam<RestartCase> {
 protected:
  void TearDown() override {
    if (predecessor_ > 0) {
      end_predecessor();
      waitpid(predecessor_, nullptr, 0);
    }
    if (seen_.pid > 0) waitpid(seen_.pid, nullptr, 0);
    for (int fd : {later_start_, report_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Starts the predecessor, which starts the new program.
  void start() {
    const RestartCase& restart_case = GetParam();
    ASSERT_TRUE(kAdoptsOrphans);
    int report[2];
    int end[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(end, O_CLOEXEC), 0);
    if (!restart_case.predecessor_holds) hold_folder(later_start_);
    predecessor_ = fork();
    ASSERT_GE(predecessor_, 0);
    if (predecessor_ == 0) {
      close(report[0]);
      close(end[1]);
      int held = -1;
      if (restart_case.predecessor_holds && !hold_folder(held)) _exit(4);
      const pid_t child = fork();
      if (child == 0) {
        if (held >= 0) close(held);  // its copy would hold the folder as long as it runs
        close(end[0]);
        run_new_program(folder_.path(), restart_case, report[1]);
      }
      close(report[1]);
      // Runs until this test says so, or ends.
      char byte;
      while (read(end[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(report[1]);
    close(end[0]);
    report_ = report[0];
    end_ = end[1];
  }

  bool hold_folder(int& fd) const {
    fd = open((folder_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
  }

  // The new program has the lock file open: its claim is under way (or over, when it has
  // written its line).
  bool new_program_claims() const {
    pollfd readable{report_, POLLIN, 0};
    if (poll(&readable, 1, 0) > 0) return true;
    const auto holders = test::processes_holding(folder_ / "instance.lock");
    return std::any_of(holders.begin(), holders.end(),
                       [&](pid_t pid) { return pid != predecessor_ && pid != getpid(); });
  }

  void end_predecessor() {
    if (end_ >= 0) close(end_);
    end_ = -1;
  }

  // The new program's line, once it has written it.
  std::optional<Seen> seen(std::chrono::milliseconds limit) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd readable{report_, POLLIN, 0};
      if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char buffer[256];
      const ssize_t got = read(report_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      line.append(buffer, static_cast<std::size_t>(got));
    }
    std::istringstream fields(line.substr(0, line.find('\n')));
    std::string pid, ended, refused, took;
    std::getline(fields, pid, '|');
    std::getline(fields, ended, '|');
    std::getline(fields, refused, '|');
    std::getline(fields, took, '|');
    seen_.pid = std::stoi(pid);
    seen_.parent_ended = ended == "true";
    seen_.pidfd_refused = refused == "true";
    seen_.took = std::chrono::milliseconds(std::stol(took));
    std::getline(fields, seen_.outcome);
    return seen_;
  }

  test::TempDir folder_{"velna-instance-lock"};
  pid_t predecessor_ = -1;
  int later_start_ = -1;
  int report_ = -1;
  int end_ = -1;
  Seen seen_;
};

TEST_P(InstanceLockRestartTest, TheNewProgramNeverHandsOverToItsPredecessor) {
  const RestartCase& restart_case = GetParam();
  start();
  ASSERT_TRUE(test::wait_until([&] { return new_program_claims(); }, 10s))
      << "the new program never opened the lock file";
  if (restart_case.predecessor_ends) {
    // Well inside its wait, and well before it would be told anything by the folder itself.
    std::this_thread::sleep_for(200ms);
    end_predecessor();
  }
  const auto seen = this->seen(30s);
  ASSERT_TRUE(seen) << "the new program did not report";
  EXPECT_EQ(seen->pidfd_refused, restart_case.refuse_pidfd);
  if (std::string(restart_case.outcome) == "not ended") {
    EXPECT_EQ(seen->outcome, cat("the process this one replaces (", predecessor_,
                                 ") has not ended within ", restart_case.wait.count(), " ms"));
    EXPECT_FALSE(seen->parent_ended) << "the predecessor was meant to outlive the wait";
    EXPECT_GE(seen->took, restart_case.wait);
  } else {
    EXPECT_EQ(seen->outcome, restart_case.outcome);
    // Whatever it found, it found once the process it replaces had gone.
    EXPECT_TRUE(seen->parent_ended) << "decided while its predecessor still ran";
  }
}

INSTANTIATE_TEST_SUITE_P(Restarts, InstanceLockRestartTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velna::platform
