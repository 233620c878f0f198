// The page bridge in the real window: events to page callbacks, answers from other threads,
// the link-click handling, and bad input that must not end the program.
#include <gtest/gtest.h>

#include <algorithm>

#include "window_test_harness.h"

namespace velna::test {
namespace {

// Checks one listener id across deliveries from a program thread (test_emit), from the page by
// event.emit, and by event.emit_to to the window label "main". The emit_to to "elsewhere", the
// other event name and the emit after unlisten must not reach the handler, so got holds exactly
// three entries: payloads 1, [2] and 3, each carrying the id that event.listen returned.
TEST(WindowBridgeTest, EventsReachPageCallbacksWithTheirListenerId) {
  WindowHarness harness;
  harness.site.page("/start", scenario_page(R"(
    const b = window.__VELNA__;
    const got = [];
    const handler = b.transformCallback((event) => got.push(event));
    const id = await b.invoke("event.listen", { event: "studio-test", target: { kind: "Any" }, handler });
    // From another thread of the program, answered from that thread.
    await b.invoke("test_emit", { event: "studio-test", payload: { n: 1, text: "\u2028<\/script>" } });
    // From the page itself, and to this window by label.
    await b.invoke("event.emit", { event: "studio-test", payload: [2] });
    await b.invoke("event.emit_to", { target: "main", event: "studio-test", payload: 3 });
    await b.invoke("event.emit_to", { target: "elsewhere", event: "studio-test", payload: 4 });
    await b.invoke("test_emit", { event: "other-event", payload: 5 });
    await b.invoke("event.unlisten", { event: "studio-test", eventId: id });
    await b.invoke("test_emit", { event: "studio-test", payload: 6 });
    // A callback that throws does not stop later deliveries or calls.
    const thrown = b.transformCallback(() => { throw new Error("page bug"); });
    await b.invoke("event.listen", { event: "studio-test", handler: thrown });
    const after = [];
    await b.invoke("event.listen", { event: "studio-test", handler: b.transformCallback((e) => after.push(e.payload)) });
    await b.invoke("test_emit", { event: "studio-test", payload: 7 });
    await b.invoke("test_emit", { event: "studio-test", payload: 8 });
    const bad = [];
    for (const args of [{ event: "bad name", handler }, { event: "x", handler: -1 }, { event: "x" }]) {
      try { await b.invoke("event.listen", args); bad.push("admitted"); } catch (error) { bad.push(error); }
    }
    return { id, got, after, bad, info: await b.invoke("system_info") };
  )"));
  // run(1) waits for one report from the site, and the scenario's return value arrives as that
  // report's "value".
  ASSERT_TRUE(harness.run(1));
  const Json value = harness.site.reports()[0]["value"];
  // The id must be an unsigned integer: it is compared below with the id on each delivered event,
  // and it was handed back to event.unlisten as eventId.
  ASSERT_TRUE(value["id"].is_number_unsigned()) << value.dump();
  const Json id = value["id"];
  // The first payload holds U+2028 and a closing script tag, text that matters when a value is put
  // into page script, and it must come back unchanged after its trip through the program thread.
  EXPECT_EQ(value["got"], (Json::array({
                              {{"event", "studio-test"}, {"payload", {{"n", 1}, {"text", "\u2028</script>"}}}, {"id", id}},
                              {{"event", "studio-test"}, {"payload", {2}}, {"id", id}},
                              {{"event", "studio-test"}, {"payload", 3}, {"id", id}},
                          })));
  // Only 7 and 8 reach after, although the throwing listener was registered just before it. The
  // first studio-test listener was removed, so got gains nothing from these two emits.
  EXPECT_EQ(value["after"], Json::parse("[7, 8]"));
  // An "admitted" entry would still give a count of three, but it would fail the string checks
  // that follow.
  ASSERT_EQ(value["bad"].size(), 3u);
  // starts_with is used where the message may carry more text after its fixed start.
  EXPECT_TRUE(value["bad"][0].get<std::string>().starts_with("invalid event name `bad name`"));
  EXPECT_TRUE(value["bad"][1].get<std::string>().starts_with(
      "invalid args `handler` for command `listen`: invalid type: integer `-1`"));
  // A missing handler gets this exact message, which names the key once in backticks and once
  // plainly.
  EXPECT_EQ(value["bad"][2], "invalid args `handler` for command `listen`: command listen "
                             "missing required key handler");
  // system_info still answers after the three failed listens and reports windows as the os in this
  // harness.
  EXPECT_EQ(value["info"]["os"], "windows");
}

// The page has no channel to the program of its own: what it can hand the bridge's relay
// directly, malformed or not, is dropped, and its calls go on working.
TEST(WindowBridgeTest, MalformedMessagesAreDroppedAndLaterCallsWork) {
  WindowHarness harness;
  // The raw details mix text that is not JSON, wrong shapes, a string id, a numeric command, a 17
  // MiB string and non-string values. None of them may reach the program, which call_names checks
  // at the end.
  harness.site.page("/start", scenario_page(R"(
    const b = window.__VELNA__;
    const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velna;
    const raw = [
      "not json", "{}", "[1,2]", "null", "[]", JSON.stringify(["1", "system_info", {}]),
      JSON.stringify([1, 12, {}]), JSON.stringify({ cmd: "system_info" }),
      "x".repeat(17 * 1024 * 1024), 42, { cmd: "system_info" }, null,
    ];
    for (const detail of raw) document.dispatchEvent(new CustomEvent("velna:invoke", { detail }));
    // Malformed answers break nothing.
    for (const detail of ["[1,", "7", "[]", null]) {
      document.dispatchEvent(new CustomEvent("velna:answer", { detail }));
    }
    const first = await b.invoke("system_info");
    const answers = { channel: String(channel), os: first.os };
    const rejected = async (promise) => { try { await promise; return "resolved"; } catch (e) { return String(e); } };
    const cyclic = {}; cyclic.self = cyclic;
    return {
      answers,
      cyclic: await rejected(b.invoke("system_info", cyclic)),
      huge: await rejected(b.invoke("system_info", { blob: "y".repeat(17 * 1024 * 1024) })),
      surrogate: await rejected(b.invoke("system_info", { text: "\ud800" })),
      notObject: await b.invoke("system_info", [1, 2]),
      missing: await rejected(b.invoke("open_external", "https://example.com/")),
      after: await b.invoke("system_info"),
    };
  )"));
  // The longer timeout leaves room for building and sending the two 17 MiB strings.
  ASSERT_TRUE(harness.run(1, std::chrono::seconds(60)));
  const Json report = harness.site.reports()[0];
  // The report's ok flag must be true, which shows the dispatched events did not stop the script.
  // On failure the whole report is printed.
  ASSERT_EQ(report["ok"], true) << report.dump();
  const Json value = report["value"];
  // "undefined" shows that the page has no webkit message handler named velna to talk to directly.
  EXPECT_EQ(value["answers"], (Json{{"channel", "undefined"}, {"os", "windows"}}));
  // A cyclic object cannot be written as JSON, so this call is rejected and never appears in
  // call_names.
  EXPECT_TRUE(value["cyclic"].get<std::string>().starts_with("invalid args for command system_info"));
  // The oversized arguments are refused with a size message and never reach a handler.
  EXPECT_EQ(value["huge"], "the arguments of command system_info are too large");
  // A lone surrogate gets as far as the program, which drops the command, so the page gets the
  // "dropped" answer and no handler runs.
  EXPECT_EQ(value["surrogate"], "the program dropped command system_info");
  // An array given as the arguments is still passed on and answered.
  EXPECT_EQ(value["notObject"]["os"], "windows");
  // A bare string where an object with url is expected does reach open_external and fails there,
  // so it counts among the calls listed below.
  EXPECT_EQ(value["missing"], "invalid args `url` for command `open_external`: command "
                              "open_external missing required key url");
  // The last call shows the bridge still works after everything above; arch is x86_64 in this
  // harness.
  EXPECT_EQ(value["after"]["arch"], "x86_64");
  // Only the well-formed calls reached the program.
  EXPECT_EQ(harness.call_names(), (std::vector<std::string>{"system_info", "system_info",
                                                            "open_external", "system_info"}));
}

// A call larger than the program copies out at once is judged on its head, then read whole.
// The relay puts the page's argument text into the message as it comes, as the last member:
// text that would close the arguments early and add members of its own is dropped, and members
// inside the arguments stay arguments.
TEST(WindowBridgeTest, ArgumentTextStaysArgumentsAtAnySize) {
  WindowHarness harness;
  // A 1 MiB run of "a" is followed by text shaped like the message's closing quote plus extra page
  // and args members. All of it must end up inside msg.text, never as members of the message.
  harness.site.page("/start", scenario_page(R"(
    const text = "a".repeat(1 << 20) + '","page":"https://evil.example/","args":{"x":1}';
    const big = await window.__VELNA__.invoke("engine_cmd", { msg: { cmd: "big", text } });
    const answers = {};
    document.addEventListener("velna:answer", (event) => {
      const colon = event.detail.indexOf(":");
      answers[event.detail.slice(0, colon)] = event.detail.slice(colon + 1);
    });
    const raw = {
      901: '{}},"page":"https://evil.example/"',
      902: '{},"page":"https://evil.example/","doc":1',
      903: '{"page":"https://evil.example/","msg":{"cmd":"inner"}}',
    };
    for (const [id, args] of Object.entries(raw)) {
      document.dispatchEvent(new CustomEvent("velna:invoke", { detail: id + ":10:engine_cmd" + args }));
    }
    await until(() => Object.keys(answers).length === 3);
    return { big, answers, length: text.length };
  )"));
  ASSERT_TRUE(harness.run(1, std::chrono::seconds(60)));
  const Json report = harness.site.reports()[0];
  ASSERT_EQ(report["ok"], true) << report.dump().substr(0, 2000);
  const Json value = report["value"];
  // Raw details take the form id:10:engine_cmd followed by argument text. 901 closes the argument
  // object early and 902 adds members after it, so both get an empty answer and never reach the
  // handler.
  EXPECT_EQ(value["answers"]["901"], "");
  EXPECT_EQ(value["answers"]["902"], "");
  // 903 is a single well-formed object, so its page member stays an argument and the call
  // succeeds.
  EXPECT_EQ(Json::parse(value["answers"]["903"].get<std::string>())["ok"], true);
  const auto calls = harness.calls();
  // Exactly two calls reach the handler: the big one, then 903.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].command, "engine_cmd");
  EXPECT_EQ(calls[0].args["msg"]["cmd"], "big");
  // Equal lengths show that the whole text was read, even though the call was judged on its head
  // first.
  EXPECT_EQ(calls[0].args["msg"]["text"].get<std::string>().size(), value["length"].get<std::size_t>());
  EXPECT_TRUE(calls[0].args["msg"]["text"].get<std::string>().ends_with(R"("args":{"x":1})"));
  // The page member arrives as an ordinary argument beside msg and does not replace the message's
  // own page.
  EXPECT_EQ(calls[1].args, (Json{{"page", "https://evil.example/"}, {"msg", {{"cmd", "inner"}}}}));
}

// The page replaces JSON.stringify and adds a toJSON getter to Object.prototype. Together they
// record every value passed through those page functions while the call is made, and the invoke
// key must show up in none of them.
TEST(WindowBridgeTest, TheKeyNeverPassesThroughThePagesFunctions) {
  WindowHarness harness;
  harness.site.page("/start", scenario_page(R"(
    const seen = [];
    const original = JSON.stringify;
    JSON.stringify = function (value, ...rest) { seen.push(original(value)); return original(value, ...rest); };
    let inside = false;
    Object.defineProperty(Object.prototype, "toJSON", {
      configurable: true,
      get() {
        if (!inside) { inside = true; seen.push(Object.keys(this).map((k) => k + "=" + this[k]).join()); inside = false; }
        return undefined;
      } });
    const info = await window.__VELNA__.invoke("system_info", { a: 1 });
    delete Object.prototype.toJSON;
    JSON.stringify = original;
    return { seen, info };
  )"));
  ASSERT_TRUE(harness.run(1));
  const Json value = harness.site.reports()[0]["value"];
  EXPECT_EQ(value["info"]["os"], "windows");
  // The key is read from the app itself and then searched for in the whole dump, seen included.
  const std::string key = harness.app()->invoke_key();
  EXPECT_EQ(value.dump().find(key), std::string::npos);
}

// The two listeners the first page registers must be gone once the next page has loaded.
TEST(WindowBridgeTest, PageListenersEndWithTheirPage) {
  WindowHarness harness;
  harness.site.page("/start", scenario_page(R"(
    const b = window.__VELNA__;
    await b.invoke("event.listen", { event: "a", handler: b.transformCallback(() => {}) });
    await b.invoke("event.listen", { event: "b", handler: b.transformCallback(() => {}) });
    // Away only once the site has this page's report: leaving earlier could cut it off.
    await report({ ok: true, value: "first" });
    location.replace("/next");
    await new Promise(() => {});
  )"));
  // Messages are handled in order: once this call is answered, the page's earlier ones were.
  harness.site.page("/next", scenario_page(R"(
    await window.__VELNA__.invoke("no_such_command").catch(() => {});
    return "next";
  )"));
  // Two reports are expected: "first" from /start, then "next".
  ASSERT_TRUE(harness.run(2));
  // Reports are kept in arrival order, so index 1 belongs to the next page.
  EXPECT_EQ(harness.site.reports()[1]["value"], "next");
  // Only the next page's own subscription (the page script's) is left.
  EXPECT_EQ(harness.app()->page_listener_count(), 1u);
}

// Links that would open a new browsing context go to the user's default handler through the
// opener, within its scope; others are left to the page.
TEST(WindowBridgeTest, LinkClicksGoToTheOpener) {
  WindowHarness harness;
  const std::size_t before = StandInUrlHandler::instance().opened().size();
  harness.site.page("/start", scenario_page(R"(
    const cases = [
      { href: "https://example.com/blank", target: "_blank" },
      { href: "https://example.com/ctrl", init: { ctrlKey: true } },
      { href: "https://example.com/shift", init: { shiftKey: true } },
      { href: "mailto:someone@example.com", target: "_blank" },
      { href: "https://example.com/plain" },
      { href: "https://example.com/alt", target: "_blank", init: { altKey: true } },
      { href: "https://example.com/meta", target: "_blank", init: { metaKey: true } },
      { href: "https://example.com/middle", target: "_blank", init: { button: 1 } },
      { href: "http://example.com/http", target: "_blank" },
      { href: "tel:+123", target: "_blank" },
      { href: "ftp://example.com/ftp", target: "_blank" },
    ];
    const handled = [];
    // Runs after the opener's listener on the document; keeps every link in this page.
    window.addEventListener("click", (event) => {
      handled.push(event.defaultPrevented);
      event.preventDefault();
    });
    for (const c of cases) {
      const link = document.createElement("a");
      link.href = c.href;
      if (c.target) link.target = c.target;
      link.textContent = c.href;
      document.body.append(link);
      link.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...c.init }));
    }
    // And once through the document's base target.
    const base = document.createElement("base");
    base.target = "_blank";
    document.head.append(base);
    const link = document.createElement("a");
    link.href = "https://example.com/base";
    document.body.append(link);
    link.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
    return handled;
  )"));
  ASSERT_TRUE(harness.run(1));
  // One flag per case in order, then the base link. The opener prevents _blank, ctrl, shift,
  // mailto, http, tel and base, and leaves plain, alt, meta, the middle button and ftp to the
  // page. Only the five https and mailto links within scope are opened, so http and tel are
  // prevented but not opened.
  EXPECT_EQ(harness.site.reports()[0]["value"],
            Json::parse("[true, true, true, true, false, false, false, false, true, true, false, true]"));
  // The page does not wait for the opener's answers; the loop goes on until they are done.
  harness.resume_until([&](const auto&) {
    // opened(0, 0ms) reads the current list without waiting, and the loop keeps running until five
    // new URLs appear or ten seconds pass.
    return StandInUrlHandler::instance().opened(0, std::chrono::milliseconds(0)).size() >= before + 5;
  }, std::chrono::seconds(10));
  // Asks for before + 5 entries, then drops the first before entries, which came from earlier
  // tests.
  auto opened = StandInUrlHandler::instance().opened(before + 5);
  opened.erase(opened.begin(), opened.begin() + static_cast<long>(before));
  // The expected list below is written in sorted order to match.
  std::sort(opened.begin(), opened.end());  // launched in parallel
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/base", "https://example.com/blank",
                                              "https://example.com/ctrl", "https://example.com/shift",
                                              "mailto:someone@example.com"}));
}

}  // namespace
}  // namespace velna::test
