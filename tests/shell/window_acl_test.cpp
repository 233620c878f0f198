// The permission checks as a page meets them in the real window: what the studio's site may
// call, what another host may not, and the opener's scope with the page script's fallback.
#include <gtest/gtest.h>

#include <algorithm>

#include "config/app_config.h"
#include "window_test_harness.h"

namespace velna::test {
namespace {

// Page helper: the answer of one call as {ok, value} or {ok: false, error}.
constexpr const char* kTryCall = R"(
  const b = window.__VELNA__;
  const tryCall = async (cmd, args) => {
    try { return { ok: true, value: await b.invoke(cmd, args) }; }
    catch (error) { return { ok: false, error }; }
  };
)";

Json refused(const std::string& command) {
  return Json{{"ok", false}, {"error", "Command " + command + " not allowed by ACL"}};
}

TEST(WindowAclTest, TheSiteMayCallItsGrantsAndNothingElse) {
  WindowHarness harness;
  const std::size_t opened_before = StandInUrlHandler::instance().opened().size();
  harness.site.page("/start", scenario_page(std::string(kTryCall) + R"(
    const e = voiceStudioEngine;
    const settle = async (promise) => {
      try { return { ok: true, value: (await promise) ?? null }; }
      catch (error) { return { ok: false, error }; }
    };
    return {
      name: await tryCall("app.name"),
      version: await tryCall("app.version"),
      identifier: await tryCall("app.identifier"),
      restart: await tryCall("process.restart"),
      exit: await tryCall("process.exit", { code: 3 }),
      close: await tryCall("window.close"),
      hide: await tryCall("window.hide"),
      create: await tryCall("window.create"),
      title: await tryCall("window.title"),
      unknownPlugin: await tryCall("nothing.at_all"),
      unknownProgram: await tryCall("no_such_command"),
      caseVariant: await tryCall("System_info"),
      openHttps: await tryCall("opener.open_url", { url: "https://example.com/a" }),
      openMailto: await tryCall("opener.open_url", { url: "mailto:someone@example.com" }),
      openHttp: await tryCall("opener.open_url", { url: "http://example.com/" }),
      openTel: await tryCall("opener.open_url", { url: "tel:+123" }),
      externalHttps: await settle(e.openExternal("https://example.com/b")),
      externalHttp: await settle(e.openExternal("http://example.com/c")),
      externalTel: await settle(e.openExternal("tel:+456")),
    };
  )"));
  ASSERT_TRUE(harness.run(1));
  const Json value = harness.site.reports()[0]["value"];
  const Json ok_null = Json{{"ok", true}, {"value", nullptr}};
  EXPECT_EQ(value["name"], (Json{{"ok", true}, {"value", "Velna"}}));
  EXPECT_EQ(value["version"], (Json{{"ok", true}, {"value", "0.1.6"}}));
  EXPECT_EQ(value["identifier"], (Json{{"ok", true}, {"value", "app.velna.desktop"}}));
  EXPECT_EQ(value["restart"], ok_null);
  EXPECT_EQ(value["exit"], refused("process.exit"));
  EXPECT_EQ(value["close"], refused("window.close"));
  EXPECT_EQ(value["hide"], refused("window.hide"));
  EXPECT_EQ(value["create"], refused("window.create"));
  EXPECT_EQ(value["title"],
            (Json{{"ok", false}, {"error", "window.title is not supported on this platform"}}));
  EXPECT_EQ(value["unknownPlugin"], refused("nothing.at_all"));
  EXPECT_EQ(value["unknownProgram"],
            (Json{{"ok", false}, {"error", "Command no_such_command not found"}}));
  EXPECT_EQ(value["caseVariant"], (Json{{"ok", false}, {"error", "Command System_info not found"}}));
  EXPECT_EQ(value["openHttps"], ok_null);
  EXPECT_EQ(value["openMailto"], ok_null);
  EXPECT_EQ(value["openHttp"],
            (Json{{"ok", false}, {"error", "Not allowed to open url http://example.com/"}}));
  EXPECT_EQ(value["openTel"], (Json{{"ok", false}, {"error", "Not allowed to open url tel:+123"}}));
  EXPECT_EQ(value["externalHttps"], ok_null);
  EXPECT_EQ(value["externalHttp"], (Json{{"ok", false}, {"error", "blocked"}}));
  EXPECT_EQ(value["externalTel"], (Json{{"ok", false}, {"error", "blocked"}}));

  // The restart reached the program as an exit request with a code (kept from ending the test).
  EXPECT_EQ(harness.exit_requests(), std::vector<std::optional<int>>{0});
  // open_external was asked only after the opener refused.
  std::vector<std::string> external;
  for (const auto& call : harness.calls()) {
    if (call.command == "open_external") external.push_back(call.args["url"]);
  }
  EXPECT_EQ(external, (std::vector<std::string>{"http://example.com/c", "tel:+456"}));
  auto opened = StandInUrlHandler::instance().opened(opened_before + 3);
  opened.erase(opened.begin(), opened.begin() + static_cast<long>(opened_before));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a", "mailto:someone@example.com",
                                              "https://example.com/b"}));
}

TEST(WindowAclTest, AnotherHostIsRefusedEveryCommand) {
  Json commands = Json::array();
  for (const auto& [key, grants] : config::build_app_context({}).permission_table.allowed_commands) {
    commands.push_back(key.plugin + "." + key.command);
  }
  for (const char* name : {"engine_cmd", "engine_state", "download_voice", "local_engine_status",
                           "system_info", "open_external", "installed_voices",
                           "install_local_engine"}) {
    commands.push_back(name);
  }
  WindowHarness harness;
  harness.site.page("/start", R"(<!doctype html><script>
    location.replace(")" + test::site_url("127.0.0.1", "/other") + R"(");</script>)");
  harness.site.page("/other", scenario_page(std::string(kTryCall) + "const names = " +
                                                commands.dump() + R"(;
    const answers = {};
    for (const name of names) answers[name] = await tryCall(name, { url: "https://example.com/" });
    return answers;
  )", test::site_origin()));
  ASSERT_TRUE(harness.run(1));
  const Json value = harness.site.reports()[0]["value"];
  ASSERT_EQ(value.size(), 98u + 8u);
  for (const auto& name : commands) {
    EXPECT_EQ(value[name.get<std::string>()], refused(name)) << name;
  }
  EXPECT_TRUE(harness.calls().empty()) << "no program command reached the handler";
  EXPECT_TRUE(harness.exit_requests().empty());
}

// A refused page's arguments are never read: the refusal is decided on the message's opening,
// so even arguments the program could not read (nested past its limit) and the costliest ones
// (millions of objects) only ever earn the refusal, and quickly. The site itself gets its
// deep arguments dropped as unreadable, so the depth shows where the decision was made.
TEST(WindowAclTest, ARefusedPagesArgumentsAreNeverRead) {
  WindowHarness harness;
  const std::string deep_call = R"(
    const deep = JSON.parse("[".repeat(300) + "]".repeat(300));
  )";
  harness.site.page("/start", scenario_page(std::string(kTryCall) + deep_call + R"(
    await report({ site: await tryCall("system_info", { deep }) });
    location.replace(")" + test::site_url("127.0.0.1", "/other") + R"(");
    await new Promise(() => {});
  )"));
  harness.site.page("/other", scenario_page(std::string(kTryCall) + deep_call + R"(
    const many = { list: Array.from({ length: 1000000 }, () => ({})) };
    return {
      deep: await tryCall("system_info", { deep }),
      many: await tryCall("system_info", many),
      plugin: await tryCall("app.name", many),
    };
  )", test::site_origin()));
  ASSERT_TRUE(harness.run(2, std::chrono::seconds(90)));
  const auto reports = harness.site.reports();
  EXPECT_EQ(reports[0]["site"],
            (Json{{"ok", false}, {"error", "the program dropped command system_info"}}));
  const Json value = reports[1]["value"];
  EXPECT_EQ(value["deep"], refused("system_info")) << value.dump();
  EXPECT_EQ(value["many"], refused("system_info"));
  EXPECT_EQ(value["plugin"], refused("app.name"));
  EXPECT_TRUE(harness.calls().empty());
}

// A page keeps running until the next page arrives; while the webview already shows the next
// address (the program sent it to the site), the old page is still judged by its own.
TEST(WindowAclTest, APageBeingReplacedIsJudgedByItsOwnAddress) {
  WindowHarness harness;
  harness.site.page("/start", R"(<!doctype html><script>
    location.replace(")" + test::site_url("127.0.0.1", "/leaving") + R"(");</script>)");
  // The navigation away stays pending until the leaving page has made all its calls.
  harness.site.held_page("/slow", "<!doctype html><p>slow");
  harness.site.page("/leaving", scenario_page(std::string(kTryCall) + R"(
    await report("ready");
    const answers = [];
    for (let i = 0; i < 10; ++i) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      answers.push(await tryCall("system_info"), await tryCall("app.name"));
    }
    return answers;
  )", test::site_origin()));
  ASSERT_TRUE(harness.run(1));
  // Let the page take the answer to its report before the navigation starts.
  harness.resume_until([](const auto&) { return false; }, std::chrono::milliseconds(200));
  harness.app()->get_window("main")->navigate(test::site_origin() + "/slow");
  auto final_report = [](const std::vector<Json>& reports) -> const Json* {
    for (const auto& report : reports) {
      if (report.is_object() && report.contains("value") && report["value"].is_array()) {
        return &report;
      }
    }
    return nullptr;
  };
  const bool answered =
      harness.resume_until([&](const auto& all) { return final_report(all) != nullptr; });
  const auto asked = harness.site.requests();
  harness.site.release("/slow");
  ASSERT_TRUE(answered);
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/slow"), asked.end())
      << "the calls were not made while the next page was on its way";
  const auto reports = harness.site.reports();
  const Json report = *final_report(reports);
  EXPECT_EQ(report["page"], test::site_url("127.0.0.1", "/leaving"));
  ASSERT_EQ(report["value"].size(), 20u);
  for (std::size_t i = 0; i < 20; i += 2) {
    EXPECT_EQ(report["value"][i], refused("system_info")) << i;
    EXPECT_EQ(report["value"][i + 1], refused("app.name")) << i;
  }
  EXPECT_TRUE(harness.calls().empty());
}

}  // namespace
}  // namespace velna::test
