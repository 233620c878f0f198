// The built client, started as a user starts it: under Xvfb it opens a window titled
// "Velna" at the test build's start page and stays up until that window is closed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "config/app_config.h"
#include "client_process.h"
#include "https_server.h"
#include "private_display.h"
#include "x11_windows.h"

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

  test::ClientProcess client;
  ASSERT_TRUE(client.started());

  EXPECT_TRUE(wait_until([&] { return start_requests.load() > 0; }, 20s))
      << "the start page was never requested";
  EXPECT_TRUE(wait_until([&] { return test::x11_window_exists(display.name(), "Velna"); }, 20s));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(client.exit_status()) << "the client ended on its own";

  ASSERT_TRUE(test::x11_close_window(display.name(), "Velna"));
  std::optional<int> code;
  EXPECT_TRUE(wait_until([&] { return (code = client.exit_status()).has_value(); }, 15s));
  EXPECT_EQ(code, 0);
  fs::remove_all(home);
}

}  // namespace
}  // namespace velna::shell
