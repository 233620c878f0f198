// The page script in the real main window: its host guard, the commands each member of
// voiceStudioEngine sends, its normalisations and the progress routing of downloadVoice.
#include <gtest/gtest.h>

#include <netdb.h>

#include "window_test_harness.h"

namespace velna::test {
namespace {

// Reports the value (one report); fails the test with the page's error otherwise.
Json run_scenario(WindowHarness& harness, const std::string& body) {
  // Serves body as the start page and runs until it reports once. The value comes back for the
  // caller to compare.
  harness.site.page("/start", scenario_page(body));
  EXPECT_TRUE(harness.run(1)) << "the page did not report in time";
  auto reports = harness.site.reports();
  // With no report, null is returned rather than indexing an empty list, and the caller's
  // comparisons then fail.
  if (reports.empty()) return nullptr;
  // A report whose value is null counts as a failure, so a scenario that returned nothing cannot
  // pass by chance against an expected null.
  if (reports[0]["value"].is_null()) ADD_FAILURE() << reports[0].dump();
  EXPECT_EQ(reports[0]["ok"], true) << reports[0].dump();
  return reports[0]["value"];
}

// A page's verdict on the guard: whether voiceStudioEngine exists there. Messages are
// handled in order, so once a later call is answered a subscription would have been made.
constexpr const char* kGuardProbe = R"(
  if (window.__VELNA__) await window.__VELNA__.invoke("no_such_command").catch(() => {});
  return { engine: typeof window.voiceStudioEngine, bridge: typeof window.__VELNA__ };
)";

TEST(WindowPageScriptTest, TheSitesPagesGetTheEngineAndSubscribeOnce) {
  WindowHarness harness;
  // The probe runs on the site's own host, so both the engine and the bridge must be present.
  const Json value = run_scenario(harness, kGuardProbe);
  EXPECT_EQ(value, Json::parse(R"({"engine":"object","bridge":"object"})"));
  std::size_t listeners = 0;
  // The probe's later call has been answered, so any subscription the page script makes already
  // exists. Exactly one means the page script subscribes only once.
  listeners = harness.app()->page_listener_count();
  EXPECT_EQ(listeners, 1u) << "one subscription to voice-progress";
}

TEST(WindowPageScriptTest, OtherHostsAndPagesFromAStringGetNothing) {
  WindowHarness harness;
  // The start page sends the window on to the same server under another host name.
  harness.site.page("/start", R"(<!doctype html><script>
    location.replace(")" + test::site_url("127.0.0.1", "/other") + R"(");</script>)");
  harness.site.page("/other", scenario_page(kGuardProbe, test::site_origin()));
  ASSERT_TRUE(harness.run(1));
  auto reports = harness.site.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["page"], test::site_url("127.0.0.1", "/other"));
  // The bridge object exists on the other host name too; only voiceStudioEngine is withheld there.
  EXPECT_EQ(reports[0]["value"], Json::parse(R"({"engine":"undefined","bridge":"object"})"));
  std::size_t listeners = 99;
  listeners = harness.app()->page_listener_count();
  EXPECT_EQ(listeners, 0u) << "no subscription on another host";

  // A page loaded from a string, as the offline page is.
  harness.resume_until([](const auto&) { return false; }, std::chrono::milliseconds(200));
  // A page loaded from a string reports its page as "about:blank", which is how from_string finds
  // its report.
  harness.app()->get_window("main")->navigate_to_string(
      scenario_page(kGuardProbe, test::site_origin()));
  // The reports also hold the earlier /other report, so the one from the string page is picked out
  // by its page field.
  auto from_string = [](const std::vector<Json>& all) -> std::optional<Json> {
    for (const auto& report : all) {
      if (report.value("page", "") == "about:blank") return report;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(harness.resume_until([&](const auto& all) { return from_string(all).has_value(); }));
  EXPECT_EQ((*from_string(harness.site.reports()))["value"]["engine"], "undefined");
  listeners = harness.app()->page_listener_count();
  EXPECT_EQ(listeners, 0u);
}

TEST(WindowPageScriptTest, WwwOfTheSiteGetsTheEngineWhenTheNameResolves) {
  addrinfo* found = nullptr;
  // getaddrinfo returns nonzero when the name has no address; the test is skipped then rather than
  // failed.
  if (getaddrinfo("www.localhost", nullptr, nullptr, &found) != 0) {
    GTEST_SKIP() << "www.localhost does not resolve on this machine";
  }
  // On success getaddrinfo allocates the list, so it is freed here.
  freeaddrinfo(found);
  WindowHarness harness;
  harness.site.page("/start", R"(<!doctype html><script>
    location.replace(")" + test::site_url("www.localhost", "/www") + R"(");</script>)");
  harness.site.page("/www", scenario_page(kGuardProbe));
  ASSERT_TRUE(harness.run(1));
  EXPECT_EQ(harness.site.reports()[0]["value"]["engine"], "object");
}

TEST(WindowPageScriptTest, EachMemberSendsItsCommand) {
  WindowHarness harness;
  // test_set_reply gives a command a canned reply. Members whose commands got none show what they
  // return by default, and kind() turns undefined into a string so it survives JSON.
  const Json value = run_scenario(harness, R"(
    const b = window.__VELNA__, e = voiceStudioEngine;
    const kind = (v) => (v === undefined ? "undefined" : v);
    await b.invoke("test_set_reply", { cmd: "inputs", reply: { ok: true, devices: ["mic"] } });
    await b.invoke("test_set_reply", { cmd: "start", reply: { ok: true, extra: 1 } });
    await b.invoke("test_set_reply", { cmd: "quick_bench", reply: { ok: true, score: 7 } });
    const r = {};
    r.getState = (await e.getState()).engine_kind;
    r.listInputs = kind(await e.listInputs());
    r.listOutputs = kind(await e.listOutputs());
    r.start = kind(await e.start({ mode: "local", device: 3 }));
    r.stop = kind(await e.stop());
    r.setMonitor = kind(await e.setMonitor({ enabled: true }));
    r.setInput = kind(await e.setInput({ device: "in-2" }));
    r.cloudTicket = kind(await e.cloudTicket({ ticket: "abc" }));
    r.calibrate = await e.calibrate();
    r.setPitch = kind(await e.setPitch({ semitones: -2 }));
    r.setVoice = kind(await e.setVoice({ voice: "v-1" }));
    r.quickBench = await e.quickBench({ seconds: 1 });
    r.startWithCmd = kind(await e.start({ cmd: "stop", x: 1 }));
    r.installedVoices = await e.installedVoices();
    r.systemInfo = await e.systemInfo();
    r.status = await e.localEngine.status();
    r.install = await e.localEngine.install();
    r.calibrateWith = await e.calibrate({ seconds: 3 });
    return r;
  )");
  // Only inputs and quick_bench pass their canned replies through. start resolves to undefined
  // despite its reply {ok, extra}. A calibrate with no reply comes back normalised with voiced_sec
  // 0. getState has no state set, so engine_kind is null.
  const Json expected_value = Json::parse(R"({
    "getState": null, "listInputs": ["mic"], "listOutputs": "undefined", "start": "undefined",
    "stop": "undefined", "setMonitor": "undefined", "setInput": "undefined",
    "cloudTicket": "undefined", "calibrate": {"median_f0": null, "voiced_sec": 0, "reason": null},
    "setPitch": "undefined", "setVoice": "undefined", "quickBench": {"ok": true, "score": 7},
    "startWithCmd": "undefined", "installedVoices": ["voice-a"],
    "systemInfo": {"app_version": "0.1.6", "arch": "x86_64", "os": "windows"},
    "status": {"gpu": null, "installed": null, "offer": null, "progress": null},
    "install": null,
    "calibrateWith": {"median_f0": null, "voiced_sec": 0, "reason": null}
  })");
  EXPECT_EQ(value, expected_value) << value.dump();

  // Each member sends one call in the order it ran. engine_cmd members send msg with cmd first and
  // the options after it. The list has no test_set_reply entries, so harness.calls() records only
  // the page script's own commands.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"engine_state", R"({})"},
      {"engine_cmd", R"({"msg":{"cmd":"inputs"}})"},
      {"engine_cmd", R"({"msg":{"cmd":"outputs"}})"},
      {"engine_cmd", R"({"msg":{"cmd":"start","mode":"local","device":3}})"},
      {"engine_cmd", R"({"msg":{"cmd":"stop"}})"},
      {"engine_cmd", R"({"msg":{"cmd":"monitor","enabled":true}})"},
      {"engine_cmd", R"({"msg":{"cmd":"input","device":"in-2"}})"},
      {"engine_cmd", R"({"msg":{"cmd":"cloud_ticket","ticket":"abc"}})"},
      {"engine_cmd", R"({"msg":{"cmd":"calibrate"}})"},
      {"engine_cmd", R"({"msg":{"cmd":"pitch","semitones":-2}})"},
      {"engine_cmd", R"({"msg":{"cmd":"voice","voice":"v-1"}})"},
      {"engine_cmd", R"({"msg":{"cmd":"quick_bench","seconds":1}})"},
      {"engine_cmd", R"({"msg":{"cmd":"stop","x":1}})"},  // an option named cmd wins
      {"installed_voices", R"({})"},
      {"system_info", R"({})"},
      {"local_engine_status", R"({})"},
      {"install_local_engine", R"({})"},
      {"engine_cmd", R"({"msg":{"cmd":"calibrate","seconds":3}})"},
  };
  const auto calls = harness.calls();
  // The size is asserted first so that expected[i] below stays in range.
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].command, expected[i].first) << i;
    EXPECT_EQ(calls[i].args, Json::parse(expected[i].second)) << i << " " << calls[i].command;
  }
}

TEST(WindowPageScriptTest, StateAndCalibrationAreNormalised) {
  WindowHarness harness;
  // test_set_state sets the state the next getState receives, so each of the three states below is
  // normalised separately.
  const Json value = run_scenario(harness, R"(
    const b = window.__VELNA__, e = voiceStudioEngine;
    const states = [
      { running: 1, busy: "yes", device_id: null },
      {},
      { device_id: "dev", engine: "ready", audio_connector: "wasapi", running: 0, busy: "",
        latency_ms: 0, error: "oops", infer_ms: 12, f0_method: "rmvpe", route: "local",
        measured: false, cloud_link: "x", buffer_ms: 40, monitor_output: 2,
        monitor_error: null, local_ai: false, engine_kind: "local-cuda", voice_switch: 1 },
    ];
    const out = { states: [], keys: null, calibrations: [] };
    for (const state of states) {
      await b.invoke("test_set_state", { state });
      const s = await e.getState();
      out.keys = Object.keys(s);
      out.states.push(s);
    }
    const replies = [
      { ok: true },
      { ok: true, median_f0: 181.5, voiced_sec: 2.5, reason: "fine" },
      { ok: true, median_f0: null, voiced_sec: null, reason: null },
    ];
    for (const reply of replies) {
      await b.invoke("test_set_reply", { cmd: "calibrate", reply });
      out.calibrations.push(await e.calibrate());
    }
    await b.invoke("test_set_reply", { cmd: "stop", reply: { reject: "engine_not_installed" } });
    try { await e.stop(); out.stop = "resolved"; } catch (error) { out.stop = error; }
    return out;
  )");
  // Every field missing from a state comes back as null. engine and audio_connector are not in
  // this list, and the first two expected states do not have them either.
  const Json nulls = Json::parse(R"({"latency_ms":null,"error":null,"infer_ms":null,
      "f0_method":null,"route":null,"measured":null,"cloud_link":null,"buffer_ms":null,
      "monitor_output":null,"monitor_error":null,"engine_kind":null,"voice_switch":null})");
  Json first = nulls;
  // Input {running: 1, busy: "yes", device_id: null} gives device_id "", running true and busy
  // true, with local_ai defaulting to true.
  first.update(Json::parse(R"({"device_id":"","running":true,"busy":true,"local_ai":true})"));
  Json second = nulls;
  // The empty state gives running false, busy false, device_id "" and local_ai true.
  second.update(Json::parse(R"({"device_id":"","running":false,"busy":false,"local_ai":true})"));
  // The full state comes back as given. Only running 0 and busy "" become false, and local_ai
  // false stays false.
  const Json third = Json::parse(R"({"device_id":"dev","engine":"ready",
      "audio_connector":"wasapi","running":false,"busy":false,"latency_ms":0,"error":"oops",
      "infer_ms":12,"f0_method":"rmvpe","route":"local","measured":false,"cloud_link":"x",
      "buffer_ms":40,"monitor_output":2,"monitor_error":null,"local_ai":false,
      "engine_kind":"local-cuda","voice_switch":1})");
  EXPECT_EQ(value["states"][0], first);
  EXPECT_EQ(value["states"][1], second);
  EXPECT_EQ(value["states"][2], third);
  // The key order comes from the last state read, which had every field present.
  EXPECT_EQ(value["keys"], Json::parse(R"(["device_id","engine","audio_connector","running",
      "latency_ms","error","busy","infer_ms","f0_method","route","measured","cloud_link",
      "buffer_ms","monitor_output","monitor_error","local_ai","engine_kind","voice_switch"])"));
  // A missing or null voiced_sec becomes 0. A missing median_f0 or reason becomes null, and real
  // values pass through.
  EXPECT_EQ(value["calibrations"], Json::parse(R"([
      {"median_f0":null,"voiced_sec":0,"reason":null},
      {"median_f0":181.5,"voiced_sec":2.5,"reason":"fine"},
      {"median_f0":null,"voiced_sec":0,"reason":null}])"));
  EXPECT_EQ(value["stop"], "engine_not_installed") << "rejections reach the page unchanged";
}

TEST(WindowPageScriptTest, DownloadVoiceRoutesProgressByVoice) {
  WindowHarness harness;
  // test_emit sends a voice-progress event with payload [voiceId, percent]. test_finish_download
  // settles that voice's pending download_voice call, with an error when one is given.
  const Json value = run_scenario(harness, R"(
    const b = window.__VELNA__, e = voiceStudioEngine;
    const emit = (payload) => b.invoke("test_emit", { event: "voice-progress", payload });
    const finish = (voiceId, error) =>
      b.invoke("test_finish_download", error ? { voiceId, error } : { voiceId });
    const out = { v1: [], v2: [], first: [], second: [] };

    // Success: events for this voice only, then 100; later events are dropped.
    const one = e.downloadVoice({ voice_id: "v1", urls: ["u1", "u2"], token: "tok",
                                  onProgress: (p) => out.v1.push(p) });
    await emit(["v1", 10]);
    await emit(["other", 20]);
    await emit(["v1", 100]);
    await finish("v1");
    out.one = (await one) === undefined ? "undefined" : "value";
    await emit(["v1", 70]);

    // Failure: the entry goes, the error reaches the page.
    const two = e.downloadVoice({ voice_id: "v2", urls: [], token: "tok",
                                  onProgress: (p) => out.v2.push(p) });
    await emit(["v2", 30]);
    await finish("v2", "download_failed_404");
    try { await two; out.two = "resolved"; } catch (error) { out.two = error; }
    await emit(["v2", 40]);

    // Two downloads of one voice share the entry: the later callback replaces the earlier,
    // and the first to finish removes it.
    const a = e.downloadVoice({ voice_id: "v3", urls: [], token: "t",
                                onProgress: (p) => out.first.push(p) });
    await emit(["v3", 5]);
    const c = e.downloadVoice({ voice_id: "v3", urls: [], token: "t",
                                onProgress: (p) => out.second.push(p) });
    await emit(["v3", 6]);
    await finish("v3");
    await a;
    await emit(["v3", 7]);
    await finish("v3");
    await c;

    // Without onProgress: events are dropped, and the final call fails.
    const d = e.downloadVoice({ voice_id: "v4", urls: [], token: "t" });
    await emit(["v4", 50]);
    await finish("v4");
    try { await d; out.four = "resolved"; } catch (error) { out.four = error.constructor.name; }

    // A throwing callback does not stop later events or calls.
    const thrower = e.downloadVoice({ voice_id: "v5", urls: [], token: "t",
      onProgress: (p) => { out.v5 = (out.v5 || []).concat(p); if (p < 100) throw new Error("x"); } });
    await emit(["v5", 1]);
    await emit(["v5", 2]);
    await finish("v5");
    await thrower;
    return out;
  )");
  // v1 sees 10 and 100 from events, then its own 100 on finishing. The "other" event is filtered
  // out, and 70 arrives after the entry is gone.
  EXPECT_EQ(value["v1"], Json::parse("[10, 100, 100]"));
  EXPECT_EQ(value["one"], "undefined");
  EXPECT_EQ(value["v2"], Json::parse("[30]"));
  EXPECT_EQ(value["two"], "download_failed_404");
  // Events go to the entry's latest callback, so 6 reaches second. Each call's own finish still
  // delivers 100 to its own callback. 7 is dropped because the first finish removed the entry.
  EXPECT_EQ(value["first"], Json::parse("[5, 100]"));
  EXPECT_EQ(value["second"], Json::parse("[6, 100]"));
  // Without onProgress, finishing throws a TypeError, and the page sees that as the rejection.
  EXPECT_EQ(value["four"], "TypeError");
  // The callback throws on 1 and 2, yet 2 and the final 100 still arrive.
  EXPECT_EQ(value["v5"], Json::parse("[1, 2, 100]"));

  std::vector<std::string> downloads;
  for (const auto& call : harness.calls()) {
    if (call.command == "download_voice") downloads.push_back(call.args.dump());
  }
  // Six calls were sent: v1, v2, two for v3, v4 and v5.
  ASSERT_EQ(downloads.size(), 6u);
  // The command gets voiceId in camelCase together with token and urls; onProgress is not sent.
  EXPECT_EQ(downloads[0], R"({"token":"tok","urls":["u1","u2"],"voiceId":"v1"})");
}

}  // namespace
}  // namespace velna::test
