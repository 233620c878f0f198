// The built client, started as a user starts it: under Xvfb it opens a window titled
// "Velna" at the test build's start page, with the program's icon and under its own process
// name, and stays up until that window is closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "client_process.h"
#include "https_server.h"
#include "private_display.h"
#include "reference_image.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "x11_windows.h"

namespace velna::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::wait_until;

TEST(Launch, OpensTheStartPageAndRunsUntilTheWindowIsClosed) {
  test::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  ASSERT_TRUE(config::start_url().starts_with("https://localhost:"))
      << "the launch test needs the test build's site";

  // The window's icon must be the icon file's 32x32 entry (the size the program installs into
  // its icon theme, and so the only one GTK hands to X), read here by ImageMagick. GTK puts it
  // into _NET_WM_ICON as cairo's ARGB32: each colour multiplied by alpha and rounded to the
  // nearest value.
  const auto entry = test::imagemagick_rgba(VELNA_ICON_ICO, 2);
  ASSERT_EQ(entry.size(), 32u * 32u * 4u) << "ImageMagick's convert reads the reference";
  std::vector<std::uint32_t> expected;
  for (std::size_t p = 0; p < entry.size(); p += 4) {
    const std::uint32_t alpha = entry[p + 3];
    const auto premultiplied = [&](int c) { return (entry[p + c] * alpha + 127) / 255; };
    expected.push_back(alpha << 24 | premultiplied(0) << 16 | premultiplied(1) << 8 |
                       premultiplied(2));
  }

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
  // The icon theme folder the client writes goes under it too, not the user's.
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("DISPLAY", display.name().c_str(), 1);

  test::ClientProcess client;
  ASSERT_TRUE(client.started());

  EXPECT_TRUE(wait_until([&] { return start_requests.load() > 0; }, test::kClientStart))
      << "the start page was never requested";
  EXPECT_TRUE(wait_until([&] { return test::x11_window_exists(display.name(), "Velna"); },
                         test::kClientStart));
  // A desktop entry named after the identifier matches the window.
  EXPECT_EQ(test::x11_window_class(display.name(), "Velna"),
            (std::pair<std::string, std::string>{"app.velna.desktop", "app.velna.desktop"}));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(client.exit_status()) << "the client ended on its own";

  // The window shows the program's icon, pixel for pixel.
  std::vector<test::X11Icon> icons;
  EXPECT_TRUE(wait_until([&] { return !(icons = test::x11_window_icons(display.name(), "Velna")).empty(); }, 5s))
      << "no _NET_WM_ICON on the window";
  EXPECT_EQ(icons.size(), 1u);
  if (!icons.empty()) {
    EXPECT_EQ(icons[0].width, 32u);
    EXPECT_EQ(icons[0].height, 32u);
    std::size_t differing = 0;
    for (std::size_t p = 0; p < expected.size(); ++p) {
      differing += p >= icons[0].argb.size() || icons[0].argb[p] != expected[p];
    }
    EXPECT_EQ(differing, 0u) << "pixels of _NET_WM_ICON unlike the icon's 32x32 entry";
  }

  // The OS knows the client as "velna"; its threads have names of their own, none "main".
  const fs::path proc = fs::path("/proc") / std::to_string(client.pid());
  EXPECT_EQ(test::read_file(proc / "comm"), "velna\n");
  std::vector<std::string> thread_names;
  for (const auto& task : fs::directory_iterator(proc / "task")) {
    std::string name = test::read_file(task.path() / "comm");
    if (!name.empty()) name.pop_back();
    thread_names.push_back(name);
  }
  EXPECT_EQ(std::count(thread_names.begin(), thread_names.end(), "main"), 0)
      << ::testing::PrintToString(thread_names);
  EXPECT_GE(std::count(thread_names.begin(), thread_names.end(), "runtime-worker"), 1)
      << ::testing::PrintToString(thread_names);

  ASSERT_TRUE(test::x11_close_window(display.name(), "Velna"));
  std::optional<int> code;
  EXPECT_TRUE(wait_until([&] { return (code = client.exit_status()).has_value(); }, 15s));
  EXPECT_EQ(code, 0);
  // WebKit's own processes end just after the client and may still be writing their caches.
  EXPECT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        fs::remove_all(home, ec);
        return !ec && !fs::exists(home);
      },
      10s))
      << "the client's folder could not be removed";
}

}  // namespace
}  // namespace velna::shell
