// The built client against the stand-in site and API server: the studio's page reaches the
// program's commands through the real dispatcher and the framework's plugins, the updater asks
// the test API server, and the program keeps running.
#include <gtest/gtest.h>

#include <mutex>

#include "client_process.h"
#include "window_test_harness.h"

namespace velna::test {
namespace {

// Checks the values the page gets from the client's commands and the query the updater sends to
// the API server, then checks that the client is still running.
TEST(WindowClientTest, TheStudioPageDrivesTheRealProgram) {
  StandInUrlHandler::instance();  // the client inherits the stand-in URL handler
  // The route handler runs on the server's threads while the test reads the list at the end, so
  // both sides take this mutex.
  std::mutex mutex;
  std::vector<std::string> update_queries;
  TestHttpsServer api(test_ports::api);
  // Each update check records the version it sends as "current". The 204 reply carries no body, so
  // the page's check resolves to nothing, and settle turns that into null.
  api.raw().Get("/releases/windows/latest.json", [&](const httplib::Request& req,
                                                     httplib::Response& res) {
    std::lock_guard lock(mutex);
    update_queries.push_back(req.get_param_value("current"));
    res.status = 204;
  });
  api.start();

  StandInSite site;
  site.page("/start", scenario_page(R"(
    const b = window.__VELNA__, e = voiceStudioEngine;
    const settle = async (promise) => {
      try { return { ok: true, value: (await promise) ?? null }; }
      catch (error) { return { ok: false, error }; }
    };
    return {
      info: await settle(e.systemInfo()),
      name: await settle(b.invoke("app.name")),
      version: await settle(b.invoke("app.version")),
      identifier: await settle(b.invoke("app.identifier")),
      check: await settle(b.invoke("updater.check")),
      exit: await settle(b.invoke("process.exit", { code: 7 })),
      http: await settle(e.openExternal("http://example.com/")),
      mailto: await settle(e.openExternal("mailto:studio@example.com")),
      unknown: await settle(b.invoke("systeminfo")),
    };
  )"));
  site.start();

  // The client must see the page report before this returns. ran_until_report then tells whether
  // the client was still running when the report came.
  const ClientRun run = run_client_until_report(site);
  ASSERT_TRUE(run.started);
  const std::optional<Json>& report = run.report;

  ASSERT_TRUE(report) << "the start page did not report";
  EXPECT_TRUE(run.ran_until_report);
  // Each key holds what settle made of one call: {ok: true, value} when it resolved, or {ok:
  // false, error} when it was refused.
  const Json value = (*report)["value"];
  ASSERT_TRUE(value.is_object()) << report->dump();
  EXPECT_EQ(value["info"]["value"],
            Json::parse(R"({"app_version":"0.1.6","arch":"x86_64","os":"windows"})"));
  EXPECT_EQ(value["name"]["value"], "Velna");
  EXPECT_EQ(value["version"]["value"], "0.1.6");
  EXPECT_EQ(value["identifier"]["value"], "app.velna.desktop");
  EXPECT_EQ(value["check"], (Json{{"ok", true}, {"value", nullptr}}));
  // The ACL refuses process.exit, so exit code 7 never ends the client, and the later calls and
  // the report still happen.
  EXPECT_EQ(value["exit"], (Json{{"ok", false}, {"error", "Command process.exit not allowed by ACL"}}));
  EXPECT_EQ(value["http"], (Json{{"ok", false}, {"error", "blocked"}}));
  EXPECT_EQ(value["mailto"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(value["unknown"], (Json{{"ok", false}, {"error", "Command systeminfo not found"}}));
  std::lock_guard lock(mutex);
  // Exactly one query came in, and the version it sent equals the app.version answer, 0.1.6.
  EXPECT_EQ(update_queries, std::vector<std::string>{"0.1.6"});
}

}  // namespace
}  // namespace velna::test
