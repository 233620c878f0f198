// The page bridge in a real window: invoke, callbacks, events, and bad input.
#include <gtest/gtest.h>

#include "window_test_harness.h"

namespace velna::test {
namespace {

TEST(WindowBridgeTest, SmokeSystemInfo) {
  WindowHarness harness;
  harness.site.page("/start", scenario_page("await report('before'); const p = voiceStudioEngine.systemInfo(); await report('sent ' + typeof p); return await p;"));
  bool ok = harness.run(3, std::chrono::seconds(10), [](const framework::AppHandle& app) {
    auto w = app->get_window("main");
    w->on_navigation_completed([w](const framework::NavigationCompleted& n) {
      std::printf("nav %d %d %s\n", n.is_success, n.web_error_status, w->source().c_str());
    });
  });
  for (auto& r : harness.site.requests()) std::printf("request %s\n", r.c_str());
  for (auto& r : harness.site.reports()) std::printf("report %s\n", r.dump().c_str());
  for (auto& r : harness.call_names()) std::printf("call %s\n", r.c_str());
  ASSERT_TRUE(ok);
  auto reports = harness.site.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["value"], Json::parse(R"({"app_version":"0.1.6","arch":"x86_64","os":"windows"})"))
      << reports[0].dump();
}

}  // namespace
}  // namespace velna::test
