// Whatever sits where the client keeps its lock ("instance.lock" in the data folder), nobody is
// locked out: the client starts, restarts and comes back, and a second start either hands over
// (the lock holds) or runs beside it, in which case each start says once, on standard error,
// which file it could not lock, why, and that a second client could start on the folder.
//
// Root ignores file modes and would see none of the read-only cases: started as root, the
// program starts itself again as the unused user 65534 before any test runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_process.h"
#include "private_display.h"
#include "stand_in_site.h"
#include "temp_dir.h"
#include "unused_user.h"
#include "wait_until.h"
#include "x11_windows.h"

namespace velna::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs before main: as root, this program goes on as kUnusedUser.
const bool kStartedAsRoot = test::restart_as_unused_user();

// The restarted client is a child of this process once its parent has ended.
const bool kAdoptsOrphans = adopt_orphans();

struct LockCase {
  const char* name;
  // Puts something at the lock's place in the data folder (which exists).
  std::function<void(const fs::path& data_folder, const fs::path& elsewhere)> prepare;
  // Why the lock cannot be had; empty when the lock holds.
  std::string why;
  bool no_folder = false;  // the environment names no data folder at all
};

void PrintTo(const LockCase& lock_case, std::ostream* out) { *out << lock_case.name; }

const LockCase kCases[] = {
    {"NamedPipe",
     [](const fs::path& data, const fs::path&) {
       ASSERT_EQ(mkfifo((data / "instance.lock").c_str(), 0600), 0);
     },
     "it is a named pipe"},
    {"SymbolicLink",
     [](const fs::path& data, const fs::path& elsewhere) {
       write_file(elsewhere / "target", "");
       fs::create_symlink(elsewhere / "target", data / "instance.lock");
     },
     "it is a symbolic link"},
    {"Folder",
     [](const fs::path& data, const fs::path&) { fs::create_directory(data / "instance.lock"); },
     "it is a folder"},
    // The lock needs only a file that can be read: it holds.
    {"ReadOnlyFile",
     [](const fs::path& data, const fs::path&) {
       write_file(data / "instance.lock", "");
       fs::permissions(data / "instance.lock", fs::perms::owner_read);
     },
     ""},
    {"ReadOnlyDataFolder",
     [](const fs::path& data, const fs::path&) {
       fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
     },
     "Permission denied (os error 13)"},
    {"NoDataFolder",
     [](const fs::path&, const fs::path&) {
       unsetenv("XDG_DATA_HOME");
       unsetenv("HOME");
     },
     "neither XDG_DATA_HOME nor HOME names a folder", true},
};

class SingleInstanceLockTest : public ::testing::TestWithParam<LockCase> {
 protected:
  void SetUp() override {
    ASSERT_NE(geteuid(), 0u) << "could not start again as user " << kUnusedUser;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.name().c_str(), 1);
    // The display of the test's own needs no authority; a test runner's (xvfb-run's) file is
    // root's, which the web process's sandbox could not read.
    unsetenv("XAUTHORITY");
    setenv("GTK_A11Y", "none", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("HOME", root.path().c_str(), 1);
    fs::create_directories(data_folder());
    fs::create_directories(root / "elsewhere");
  }
  void TearDown() override {
    // Writable again, so the temporary folder can be removed.
    std::error_code ec;
    fs::permissions(data_folder(), fs::perms::owner_all, ec);
    reap_ended_children();
  }

  fs::path data_folder() const { return root / "data" / "app.velna.desktop"; }
  int windows() const { return x11_count_windows(display.name(), "Velna"); }
  std::string guard_off_line() const {
    const std::string what = GetParam().no_folder ? std::string("the data folder")
                                                  : (data_folder() / "instance.lock").string();
    return "cannot lock " + what + ": " + GetParam().why +
           "; the one-client guard is off, so a second client could start on this data folder\n";
  }
  // The lines of a client's standard error that are the client's own (not a library's).
  static std::string own_lines(const fs::path& file) {
    std::string own;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("cannot lock", 0) == 0 || line.find("already running") != std::string::npos) {
        own += line + "\n";
      }
    }
    return own;
  }

  PrivateDisplay display;
  StandInSite site;
  TempDir root{"velna-lock"};
  TempDir logs{"velna-lock-logs"};
};

TEST_P(SingleInstanceLockTest, NobodyIsLockedOutAndAnOpenGuardIsToldOnce) {
  const LockCase& lock_case = GetParam();
  const bool guarded = lock_case.why.empty();
  lock_case.prepare(data_folder(), root / "elsewhere");
  // The first start restarts once, then only reports.
  serve_one_restart(site);
  site.start();

  ClientProcess first(logs / "first.txt");
  ASSERT_TRUE(site.wait_report(2, kClientStart))
      << "the restarted client never loaded its page: " << read_file(logs / "first.txt")
      << "\n" << describe_processes(getpid());
  std::optional<int> ended;
  ASSERT_TRUE(wait_until([&] { return (ended = first.exit_status()).has_value(); }, 10s));
  EXPECT_EQ(ended, 0);
  // The restarted client runs: the one child of this test named "velna", holding the lock
  // where it can be had.
  std::vector<pid_t> clients;
  ASSERT_TRUE(wait_until([&] { return (clients = child_clients()).size() == 1; }, kClientStart));
  ClientProcess restarted(ClientProcess::Adopted{clients.front()});
  if (guarded) {
    EXPECT_EQ(processes_holding(data_folder() / "instance.lock"), clients);
  }
  EXPECT_TRUE(wait_until([&] { return windows() == 1; }, kClientStart));

  ClientProcess second(logs / "second.txt");
  if (guarded) {
    std::optional<int> code;
    EXPECT_TRUE(wait_until([&] { return (code = second.exit_status()).has_value(); }, 15s));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(own_lines(logs / "second.txt"), "Velna is already running\n");
    EXPECT_EQ(windows(), 1);
  } else {
    EXPECT_TRUE(wait_until([&] { return windows() == 2; }, kClientStart))
        << "the second start is locked out";
    EXPECT_FALSE(second.exit_status());
    EXPECT_EQ(own_lines(logs / "second.txt"), guard_off_line());
  }
  // One line for the first start and its restart together.
  EXPECT_EQ(own_lines(logs / "first.txt"), guarded ? "" : guard_off_line());
  EXPECT_EQ(windows(), guarded ? 1 : 2);
  EXPECT_FALSE(restarted.exit_status()) << "the restarted client ended";
}

INSTANTIATE_TEST_SUITE_P(LockPaths, SingleInstanceLockTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velna::test
