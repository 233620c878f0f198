// The built client, started as a user starts it: under Xvfb it opens a window titled
// "Velna" at the test build's start page and stays up until that window is closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "config/app_config.h"
#include "https_server.h"
#include "private_display.h"
#include "x11_windows.h"

extern char** environ;

namespace velna::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Exit status of pid once it ended, or nothing while it runs.
std::optional<int> exit_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Launch, OpensTheStartPageAndRunsUntilTheWindowIsClosed) {
  test::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  ASSERT_TRUE(config::start_url().starts_with("https://localhost:"))
      << "the launch test needs the test build's site";

  std::atomic<int> start_requests{0};
  test::TestHttpsServer site(test::test_ports::site);
  site.raw().Get("/start", [&](const httplib::Request&, httplib::Response& res) {
    ++start_requests;
    res.set_content("<!doctype html><title>Studio</title><p>studio", "text/html");
  });
  site.start();

  const fs::path home = fs::temp_directory_path() / ("velna-launch-" + std::to_string(getpid()));
  fs::create_directories(home);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  setenv("DISPLAY", display.name().c_str(), 1);

  const std::string binary = std::string(VELNA_BUILD_DIR) + "/velna";
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, environ), 0);

  EXPECT_TRUE(wait_until([&] { return start_requests.load() > 0; }, 20s))
      << "the start page was never requested";
  EXPECT_TRUE(wait_until([&] { return test::x11_window_exists(display.name(), "Velna"); }, 20s));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(exit_status(pid)) << "the client ended on its own";

  ASSERT_TRUE(test::x11_close_window(display.name(), "Velna"));
  std::optional<int> code;
  EXPECT_TRUE(wait_until([&] { return (code = exit_status(pid)).has_value(); }, 15s));
  if (!code) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(code, 0);
  fs::remove_all(home);
}

}  // namespace
}  // namespace velna::shell
