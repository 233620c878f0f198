// The offline page in the real main window: shown for a failed navigation, returning once the
// studio's site answers again, and backing off while it does not.
#include "recovery_test_support.h"

namespace velna::test {
namespace {

std::string site_address(const std::string& path) { return "https://" + config::site() + path; }

class OfflineWindowTest : public ::testing::TestWithParam<int> {
 protected:
  StandInSite site;
  AppRun run;
};

// The site goes away, a navigation fails, and the site comes back answering the probe with
// the parameter's status.
TEST_P(OfflineWindowTest, FailedNavigationShowsOfflinePageUntilTheSiteAnswers) {
  site.favicon_status = GetParam();
  site.start();
  const std::string back = site_address("/voices/a%20b?x=1&y=2#take-2");
  const int code = run.run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(shows_site_page(app, config::start_url()));
    site.stop();
    app->get_window(shell::kMainWindowLabel)->navigate(back);

    ASSERT_TRUE(shows_offline_page(app));
    EXPECT_EQ(offline_return_address(), back);
    EXPECT_EQ(eval("document.title"), "Velna");
    EXPECT_EQ(eval("document.documentElement.lang"), "en");
    EXPECT_EQ(eval("document.querySelector('h1').textContent"), "Reconnecting to Velna\u2026");
    EXPECT_EQ(eval("document.getElementById('now').textContent"), "Try again now");
    EXPECT_EQ(eval("Array.from(document.querySelectorAll('p:not(#st)')).map(p => "
                   "p.textContent).join('|')"),
              "The connection to Velna was interrupted. We will reconnect automatically as soon "
              "as it is back.|If your voice was on, it keeps running in the background.");
    EXPECT_EQ(eval("document.querySelector('.spinner').getAttribute('aria-hidden')"), "true");

    site.start();
    ASSERT_TRUE(pump_until([&] { return site.count("/voices/a%20b") == 1; }, 20s));
    ASSERT_TRUE(shows_site_page(app, back));
    // The offline page replaced itself in the history (WebKit's own load after the failed one
    // had already taken the earlier page's entry); leaving it with a plain navigation would
    // make this 2.
    EXPECT_EQ(eval("String(history.length)"), "1");

    const auto hits = site.hits();
    int probes = 0;
    for (const auto& hit : hits) {
      if (hit.path != "/favicon.ico") continue;
      ++probes;
      EXPECT_TRUE(hit.query.starts_with("r="));
      EXPECT_EQ(hit.query.find_first_not_of("0123456789", 2), std::string::npos);
    }
    EXPECT_GE(probes, 1);
    EXPECT_EQ(hits.back().query, "x=1&y=2");
  });
  EXPECT_EQ(code, AppRun::kScenarioDone);
}

INSTANTIATE_TEST_SUITE_P(AnyStatus, OfflineWindowTest, ::testing::Values(200, 404, 500));

class OfflinePageTimersTest : public ::testing::Test {
 protected:
  StandInSite site;
  AppRun run;
};

// The page's timers run a hundred times faster (the test wraps the page's setTimeout), so the
// back-off shows in well under a second.
TEST_F(OfflinePageTimersTest, BacksOffToFifteenSecondsAndTheButtonStartsAgain) {
  site.start();
  const int code = run.run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(shows_site_page(app, config::start_url()));
    site.stop();
    app->get_window(shell::kMainWindowLabel)->navigate(site_address("/voices"));
    ASSERT_TRUE(shows_offline_page(app));
    EXPECT_EQ(eval("document.getElementById('st').textContent"), "Checking connection\u2026");
    eval(R"(
      window.__seen = [];
      const plain = window.setTimeout;
      window.setTimeout = (fn, ms, ...rest) => plain(fn, ms / 100, ...rest);
      const st = document.getElementById('st');
      new MutationObserver(() => window.__seen.push(st.textContent))
          .observe(st, { childList: true, characterData: true, subtree: true });
      'ok')");
    const auto offline_texts = [] {
      return Json::parse(eval("JSON.stringify(window.__seen.filter(t => t.startsWith('Still')))"),
                         nullptr, false);
    };
    ASSERT_TRUE(pump_until([&] { return offline_texts().size() >= 6; }, 30s))
        << offline_texts().dump();
    const Json texts = offline_texts();
    const std::vector<std::string> first_six(texts.begin(), texts.begin() + 6);
    EXPECT_EQ(first_six, (std::vector<std::string>{
                             "Still offline. Next try in 3 s.", "Still offline. Next try in 5 s.",
                             "Still offline. Next try in 7 s.", "Still offline. Next try in 10 s.",
                             "Still offline. Next try in 15 s.", "Still offline. Next try in 15 s."}));
    // Every failure is followed by a new check.
    EXPECT_EQ(eval("String(window.__seen.filter(t => t === 'Checking connection\u2026').length >= 6)"),
              "true");

    // The button starts a check at once and the wait starts over.
    eval("window.__seen = []; document.getElementById('now').click(); 'ok'");
    EXPECT_EQ(eval("window.__seen[0]"), "Checking connection\u2026");
    ASSERT_TRUE(pump_until([&] {
      return eval("String(window.__seen.length > 1)") == "true";
    }));
    EXPECT_EQ(eval("window.__seen[1]"), "Still offline. Next try in 3 s.");
  });
  EXPECT_EQ(code, AppRun::kScenarioDone);
}

class CancelledNavigationTest : public ::testing::Test {
 protected:
  StandInSite site;
  AppRun run;
};

// A navigation replaced by a newer one is cancelled; that is no reason for the offline page.
TEST_F(CancelledNavigationTest, ShowsNothing) {
  site.start();
  const int code = run.run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(shows_site_page(app, config::start_url()));
    auto window = app->get_window(shell::kMainWindowLabel);
    // Answered only after the next navigation has replaced it.
    window->navigate(site_address("/slow"));
    ASSERT_TRUE(pump_until([&] { return site.count("/slow") == 1; }));
    window->navigate(site_address("/studio"));
    ASSERT_TRUE(shows_site_page(app, site_address("/studio")));
    pump_for(500ms);
    EXPECT_EQ(window->source(), site_address("/studio"));
  });
  EXPECT_EQ(code, AppRun::kScenarioDone);
}

}  // namespace
}  // namespace velna::test
