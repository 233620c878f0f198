// One client per data folder, as a desktop user meets it: a second start while the client runs
// hands over to it and ends with 0 (the running one comes to the front where a session bus
// exists), clients of other folders run side by side, and a restart by the process plugin
// comes back as the one client. Each case runs with a session bus of the test's own and
// without any.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "client_process.h"
#include "private_display.h"
#include "stand_in_site.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "x11_windows.h"

extern char** environ;

namespace velna::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;


// A session bus of the test's own (dbus-daemon), named by DBUS_SESSION_BUS_ADDRESS while it
// lives.
class PrivateBus {
 public:
  PrivateBus() {
    const std::string address = "--address=unix:path=" + (folder_ / "bus").string();
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                    const_cast<char*>("--nofork"), const_cast<char*>(address.c_str()), nullptr};
    // Its own log, and those of the services it starts, stay out of the test's output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (folder_ / "log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0 && wait_until([&] { return fs::exists(folder_ / "bus"); }, 10s)) {
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder_ / "bus").string()).c_str(), 1);
    }
  }
  ~PrivateBus() {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

 private:
  TempDir folder_{"velna-bus"};
  pid_t pid_ = -1;
};

// Per-user folders of one profile, made the environment of the clients started next.
struct Profile {
  TempDir root{"velna-instance"};
  void use() const {
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("HOME", root.path().c_str(), 1);
  }
};

class SingleInstanceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("GTK_A11Y", "none", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // Without a bus of the test's own, none at all: not the machine's session's either.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    if (GetParam()) {
      bus.emplace();
      ASSERT_TRUE(bus->ok()) << "dbus-daemon did not start";
    }
    site.start();
  }

  bool with_bus() const { return GetParam(); }
  int windows() const { return x11_count_windows(display.name(), "Velna"); }

  PrivateDisplay display;
  std::optional<PrivateBus> bus;
  StandInSite site;
  TempDir logs{"velna-instance-logs"};
};

TEST_P(SingleInstanceTest, ASecondStartHandsOverToTheRunningClient) {
  site.page("/start", "<!doctype html><title>studio</title><p>studio");
  Profile profile;
  profile.use();
  ClientProcess first(logs / "first.txt");
  ASSERT_TRUE(wait_until([&] { return windows() == 1; }, 30s)) << "the first window never showed";
  EXPECT_EQ(x11_window_class(display.name(), "Velna"),
            (std::pair<std::string, std::string>{"app.velna.desktop", "app.velna.desktop"}));

  // Another program is in front when the user starts the client again (once the client's own
  // start-up has settled, so nothing of it brings the window back by itself).
  ASSERT_TRUE(wait_until([&] { return !site.requests().empty(); }, 30s));
  std::this_thread::sleep_for(1s);
  X11FocusThief thief(display.name());
  ASSERT_TRUE(thief.ok());
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(x11_window_is_in_front(display.name(), "Velna"));

  ClientProcess second(logs / "second.txt");
  std::optional<int> code;
  EXPECT_TRUE(wait_until([&] { return (code = second.exit_status()).has_value(); }, 10s))
      << "the second client did not end";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(logs / "second.txt"), "Velna is already running\n");
  if (with_bus()) {
    EXPECT_TRUE(wait_until([&] { return x11_window_is_in_front(display.name(), "Velna"); }, 10s))
        << "the running client was not presented";
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(first.exit_status()) << "the first client ended";
  EXPECT_EQ(windows(), 1);

  // A client of other folders is a client of its own.
  Profile other;
  other.use();
  ClientProcess third(logs / "third.txt");
  EXPECT_TRUE(wait_until([&] { return windows() == 2; }, 30s))
      << "a client of other folders did not show its window";
  EXPECT_FALSE(third.exit_status());
  EXPECT_FALSE(first.exit_status());
}

// The restarted program is the same process (re-executed) and stays the one client: it neither
// hands over to itself nor ends.
TEST_P(SingleInstanceTest, ARestartComesBackAsTheOneClient) {
  site.page("/start", R"(<!doctype html><title>studio</title><script>
    fetch("/report", { method: "POST", body: JSON.stringify({ restarting: true }) })
      .then(() => window.__VELNA__.invoke("process.restart", {}));
  </script>)");
  // The page after the restart only reports; it is in place before the first page hears its
  // report answered.
  site.on_report([&](const Json& report) {
    if (report.contains("restarting")) {
      site.page("/start", R"(<!doctype html><title>studio</title><script>
        fetch("/report", { method: "POST", body: JSON.stringify({ back: true }) });
      </script>)");
    }
  });
  Profile profile;
  profile.use();
  ClientProcess client(logs / "client.txt");
  ASSERT_TRUE(site.wait_report(1, 30s)) << "the page never asked for the restart";
  const auto back = site.wait_report(2, 30s);
  ASSERT_TRUE(back) << "the restarted client never loaded its page";
  EXPECT_EQ((*back)["back"], true);
  EXPECT_TRUE(wait_until([&] { return windows() == 1; }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(client.exit_status()) << "the restarted client ended";
  EXPECT_EQ(windows(), 1);
  EXPECT_EQ(read_file(logs / "client.txt").find("already running"), std::string::npos);

  // It still guards its folder.
  ClientProcess second(logs / "second.txt");
  std::optional<int> code;
  EXPECT_TRUE(wait_until([&] { return (code = second.exit_status()).has_value(); }, 10s));
  EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(Bus, SingleInstanceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithSessionBus" : "WithoutBus"; });

}  // namespace
}  // namespace velna::test
