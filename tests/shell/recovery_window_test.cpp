// Recovery of the real main window: crashed web processes, other process kinds, and the
// rebuild after a browser-process failure.
#include "recovery_test_support.h"

namespace velna::test {
namespace {

using framework::ProcessFailedKind;
using framework::RunEvent;

class RecoveryWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { site.start(); }

  // Ends the page's web process for real and waits until the page has been loaded again.
  void crash_and_expect_reload(const framework::AppHandle& app) {
    const int loads = site.count("/start");
    ASSERT_GE(kill_web_processes(), 1);
    ASSERT_TRUE(pump_until([&] { return site.count("/start") == loads + 1; })) << hits_text();
    ASSERT_TRUE(shows_site_page(app, config::start_url()));
  }

  // The site's requests so far, for failure messages.
  std::string hits_text() const {
    std::string text;
    for (const auto& hit : site.hits()) text += hit.path + "?" + hit.query + "\n";
    return text;
  }

  int destroyed_windows() const {
    int n = 0;
    for (const auto& event : run.events()) {
      n += event.kind == RunEvent::Kind::window_destroyed ? 1 : 0;
    }
    return n;
  }

  // Every exit request of the run so far was refused, and the loop never ended.
  void expect_no_exit() const {
    for (const auto& event : run.events()) {
      EXPECT_NE(event.kind, RunEvent::Kind::exit);
      if (event.kind == RunEvent::Kind::exit_requested) {
        EXPECT_FALSE(event.exit_code.has_value());
        EXPECT_TRUE(event.prevented);
      }
    }
  }

  StandInSite site;
  AppRun run;
  FakeClock clock;
};

// Failures at 0, 30, 60 and 200 s: reload, reload, the offline page for start_url, reload.
TEST_F(RecoveryWindowTest, RenderProcessCrashesReloadUntilTheyRepeat) {
  clock.install();
  const int code = run.run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(shows_site_page(app, config::start_url()));
    clock.at = 0s;
    crash_and_expect_reload(app);
    clock.at = 30s;
    crash_and_expect_reload(app);

    // The site is down meanwhile, so the offline page stays until the test brings it back.
    site.stop();
    clock.at = 60s;
    ASSERT_GE(kill_web_processes(), 1);
    ASSERT_TRUE(shows_offline_page(app));
    EXPECT_EQ(offline_return_address(), config::start_url());
    site.start();
    ASSERT_TRUE(shows_site_page(app, config::start_url()));

    clock.at = 200s;
    crash_and_expect_reload(app);
  });
  EXPECT_EQ(code, AppRun::kScenarioDone);
}

// Frame, utility, GPU and the other process kinds leave the page and the window alone.
TEST_F(RecoveryWindowTest, OtherProcessKindsChangeNothing) {
  const int code = run.run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(shows_site_page(app, config::start_url()));
    auto window = app->get_window(shell::kMainWindowLabel);
    const int loads = site.count("/start");
    for (int kind = 3; kind <= 9; ++kind) {
      window->raise_process_failed(static_cast<ProcessFailedKind>(kind));
    }
    pump_for(1500ms);
    EXPECT_EQ(site.count("/start"), loads);
    EXPECT_EQ(app->get_window(shell::kMainWindowLabel), window);
    EXPECT_TRUE(window->alive());
    EXPECT_EQ(window->source(), config::start_url());
  });
  EXPECT_EQ(code, AppRun::kScenarioDone);
}

TEST_F(RecoveryWindowTest, BrowserProcessFailureRebuildsTheMainWindow) {
  const int code = run.run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(shows_site_page(app, config::start_url()));
    // What the page script gives the studio's pages, to compare with the new window's.
    const std::string page_api = eval("typeof window.voiceStudioEngine");
    auto old_window = app->get_window(shell::kMainWindowLabel);
    old_window->navigate(config::start_url() + "?elsewhere=1");
    ASSERT_TRUE(pump_until([&] { return site.hits().back().query == "elsewhere=1"; }));
    ASSERT_TRUE(shows_site_page(app, config::start_url() + "?elsewhere=1"));
    const int loads = site.count("/start");

    const auto failed_at = std::chrono::steady_clock::now();
    old_window->raise_process_failed(ProcessFailedKind::browser_process_exited);
    EXPECT_TRUE(old_window->alive());
    ASSERT_TRUE(pump_until([&] { return !old_window->alive(); }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - failed_at, shell::kRecoveryDelay);

    auto new_window = app->get_window(shell::kMainWindowLabel);
    ASSERT_NE(new_window, nullptr);
    EXPECT_NE(new_window, old_window);
    EXPECT_EQ(new_window->title(), "Velna");
    EXPECT_FALSE(shell::window_rebuilding.load());
    // The old window was the last one: its exit request came and was refused.
    EXPECT_EQ(destroyed_windows(), 1);
    bool refused_exit = false;
    for (const auto& event : run.events()) {
      refused_exit |= event.kind == RunEvent::Kind::exit_requested && event.prevented;
    }
    EXPECT_TRUE(refused_exit);
    expect_no_exit();

    // The new window starts over at start_url, with the page script.
    ASSERT_TRUE(shows_site_page(app, config::start_url()));
    EXPECT_EQ(site.hits().back().query, "");
    EXPECT_EQ(site.count("/start"), loads + 1) << hits_text();
    EXPECT_EQ(eval("typeof window.voiceStudioEngine"), page_api);

    // Both handlers: a render failure reloads, a failed navigation shows the offline page.
    new_window->raise_process_failed(ProcessFailedKind::render_process_exited);
    ASSERT_TRUE(pump_until([&] { return site.count("/start") == loads + 2; }));
    ASSERT_TRUE(shows_site_page(app, config::start_url()));
    new_window->navigate("https://localhost:" + std::to_string(closed_port()) + "/closed");
    ASSERT_TRUE(shows_offline_page(app));
    EXPECT_EQ(offline_return_address(), config::start_url());
  });
  EXPECT_EQ(code, AppRun::kScenarioDone);
}

// A second failure while the first rebuild is pending, and another right after a rebuild:
// each one replaces the window of the time.
TEST_F(RecoveryWindowTest, FailuresDuringAndAfterARebuildRebuildAgain) {
  const int code = run.run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(shows_site_page(app, config::start_url()));
    auto first = app->get_window(shell::kMainWindowLabel);
    first->raise_process_failed(ProcessFailedKind::browser_process_exited);
    pump_for(200ms);
    first->raise_process_failed(ProcessFailedKind::browser_process_exited);
    ASSERT_TRUE(pump_until([&] { return destroyed_windows() == 2; }, 5s));
    auto third = app->get_window(shell::kMainWindowLabel);
    ASSERT_NE(third, nullptr);
    EXPECT_NE(third, first);
    EXPECT_FALSE(first->alive());
    expect_no_exit();

    // Right after a rebuild: the failure comes from the window just created.
    third->raise_process_failed(ProcessFailedKind::browser_process_exited);
    ASSERT_TRUE(pump_until([&] { return destroyed_windows() == 3; }, 5s));
    auto fourth = app->get_window(shell::kMainWindowLabel);
    ASSERT_NE(fourth, nullptr);
    EXPECT_NE(fourth, third);
    EXPECT_FALSE(third->alive());
    EXPECT_EQ(app->windows().size(), 1u);
    ASSERT_TRUE(shows_site_page(app, config::start_url()));
    expect_no_exit();
    pump_for(1s);
    EXPECT_EQ(destroyed_windows(), 3);
  });
  EXPECT_EQ(code, AppRun::kScenarioDone);
}

}  // namespace
}  // namespace velna::test
