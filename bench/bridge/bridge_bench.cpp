// Speed of the page bridge and of the client's start, each against a bare WebKitGTK reference
// measured in the same run:
//  1. a page-to-program round trip through our bridge (invoke "system_info", answered at once
//     by the program's dispatcher) against a bare script-message-with-reply round trip from
//     the same page, in batches taken by turns, so that both meet the machine in the same
//     moments; beside them, the same relay through the bridge's script world to a handler that
//     only sends the program's answer text, which shows what the relay and WebKit cost without
//     any of the program's work;
//  2. the same round trip while a cross-origin frame of the page floods the bridge with
//     key-less messages of the largest size, against the round trip without the flood;
//  3. a small call made right after a refused 15 MB message, both from a page of another
//     origin than the site's, against the small call alone on the same page;
//  4. the built client's cold start to its first page against a minimal WebKitGTK program
//     loading the same page.
// Needs a display and the test build's fixed site port (run it alone, e.g. under xvfb-run).
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "framework/plugins/opener.h"
#include "framework/plugins/process.h"
#include "framework/plugins/updater.h"
#include "shell/dispatcher.h"
#include "shell/main_window.h"
#include "shell/system_commands.h"
#include "flood_frame.h"
#include "stand_in_site.h"
#include "test_ports.h"
#include "web_views.h"

extern char** environ;

namespace {

using namespace velna;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kRounds = 5;
// Round trips of the first figure: batches of bridge calls and of bare calls by turns.
constexpr int kBatch = 10;
constexpr int kBatches = 200;
constexpr int kStarts = 5;
constexpr int kFloodRounds = 3;
// Calls measured under the flood and without it, for the second figure, and refused small
// calls on their own, for the third.
constexpr int kFloodCalls = 500;

// Starts the flood frame and waits until it is under way.
constexpr const char* kStartFlood = R"(
    let flooded = 0;
    addEventListener("message", (event) => { flooded = event.data.sent; });
    const frame = document.createElement("iframe");
    frame.src = "https://127.0.0.1:" + location.port + "/flood";
    document.body.append(frame);
    await until(() => flooded >= 2, 60000);
)";

constexpr int kRefusedPages = 3;
// Rounds of the refused page, each answered by the program before the next starts.
constexpr int kRefusedRounds = 10;

// A page of another origin, where every call is refused. It times the small call alone, as the
// mean of a run of them, then the small call sent right after a 15 MB message, round by round;
// reports {after, alone} in ns.
std::string refused_page() {
  return test::scenario_page(R"(
    const bridge = window.__VELNA__;
    const small = async () => {
      const refusal = await bridge.invoke('system_info').then(() => 'admitted', (error) => error);
      if (!String(refusal).endsWith('not allowed by ACL')) throw new Error('not refused: ' + refusal);
    };
    for (let i = 0; i < 50; ++i) await small();
    let start = performance.now();
    for (let i = 0; i < )" + std::to_string(kFloodCalls) + R"(; ++i) await small();
    const alone = (performance.now() - start) / )" + std::to_string(kFloodCalls) + R"(;
    const blob = "x".repeat(15 * 1024 * 1024);
    let after = 0;
    for (let round = -2; round < )" + std::to_string(kRefusedRounds) + R"(; ++round) {
      const big = bridge.invoke('system_info', { blob }).then(() => 'admitted', (error) => error);
      start = performance.now();
      await small();
      if (round >= 0) after += performance.now() - start;
      const refusal = await big;
      if (!String(refusal).endsWith('not allowed by ACL')) throw new Error('not refused: ' + refusal);
    }
    return { after: after * 1e6 / )" + std::to_string(kRefusedRounds) + R"(, alone: alone * 1e6 };
  )");
}

std::string timing_page(const std::string& call, int calls, int warm_up,
                        const std::string& prelude = "") {
  return test::scenario_page(prelude + R"(
    const call = )" + call + R"(;
    for (let i = 0; i < )" + std::to_string(warm_up) + R"(; ++i) await call();
    const start = performance.now();
    for (let i = 0; i < )" + std::to_string(calls) + R"(; ++i) await call();
    return (performance.now() - start) * 1e6 / )" + std::to_string(calls) + R"(;
  )");
}

// The relay's other half for the "floor" handler, in the bridge's script world: the call goes
// out as a message of the bridge's shape and length, written the same way, and the answer
// comes back by the same kind of event.
std::string floor_world_script(std::size_t key_length) {
  return R"((() => {
    const channel = window.webkit.messageHandlers.floor;
    const post = channel.postMessage.bind(channel);
    const head = '{"key":")" + std::string(key_length, '0') + R"(","page":' +
      JSON.stringify(String(location.href)) + ',"doc":1';
    document.addEventListener("velna-floor:invoke", (event) => {
      const detail = event.detail;
      const first = detail.indexOf(":");
      const second = detail.indexOf(":", first + 1);
      const id = +detail.slice(0, first);
      const size = +detail.slice(first + 1, second);
      const cmd = detail.slice(second + 1, second + 1 + size);
      const message = head + ',"cmd":' + JSON.stringify(cmd) + ',"args":' +
        detail.slice(second + 1 + size) + "}";
      post(message).then((reply) => document.dispatchEvent(
        new CustomEvent("velna-floor:answer", { detail: id + ":" + reply })));
    });
  })();)";
}

// The bridge's call, the same relay to the "floor" handler (the page side written as the
// bridge's is), and a bare message to the "bare" handler of the same webview, timed in batches
// by turns; reports {bridge, floor, bare} in ns per call.
std::string side_by_side_page() {
  const std::string batch = std::to_string(kBatch), batches = std::to_string(kBatches);
  return test::scenario_page(R"(
    const bridge = () => window.__VELNA__.invoke('system_info');
    const bare = () => window.webkit.messageHandlers.bare.postMessage('ping');
    const waiting = new Map();
    let nextFloor = 1;
    document.addEventListener("velna-floor:answer", (event) => {
      const detail = event.detail;
      const colon = detail.indexOf(":");
      const id = +detail.slice(0, colon);
      const settle = waiting.get(id);
      waiting.delete(id);
      settle(detail.slice(colon + 1));
    });
    const floor = () => {
      const id = nextFloor++;
      const detail = id + ":11:system_info" + JSON.stringify({});
      return new Promise((resolve, reject) => {
        waiting.set(id, (reply) => {
          const answer = JSON.parse(reply);
          if (answer.ok) resolve(answer.value);
          else reject(answer.error);
        });
        document.dispatchEvent(new CustomEvent("velna-floor:invoke", { detail }));
      });
    };
    for (let i = 0; i < 200; ++i) { await bridge(); await floor(); await bare(); }
    const time = async (call) => {
      const start = performance.now();
      for (let i = 0; i < )" + batch + R"(; ++i) await call();
      return performance.now() - start;
    };
    let bridgeTime = 0, floorTime = 0, bareTime = 0;
    for (let b = 0; b < )" + batches + R"(; ++b) {
      bridgeTime += await time(bridge);
      floorTime += await time(floor);
      bareTime += await time(bare);
    }
    const calls = )" + batch + " * " + batches + R"(;
    return { bridge: bridgeTime * 1e6 / calls, floor: floorTime * 1e6 / calls,
             bare: bareTime * 1e6 / calls };
  )");
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs the main loop until the site has n reports; the n-th report.
Json pump_until(test::StandInSite& site, std::size_t n) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (site.reports().size() < n) {
    if (Clock::now() > end) {
      std::fprintf(stderr, "no report from the page\n");
      std::exit(1);
    }
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(200);
  }
  return site.reports()[n - 1];
}

// Answers with the text in data, unread: "pong" for the bare handler, the program's answer
// text for the floor handler.
gboolean fixed_reply(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                     gpointer data) {
  JSCValue* value =
      jsc_value_new_string(jsc_value_get_context(message), static_cast<const char*>(data));
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

// Milliseconds from starting program to the first report of its start page.
double cold_start(test::StandInSite& site, std::vector<std::string> args) {
  const std::size_t before = site.reports().size();
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  auto report = site.wait_report(before + 1, std::chrono::seconds(60));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  if (!report) {
    std::fprintf(stderr, "%s never showed its page\n", argv[0]);
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/velna-bridge-bench-XXXXXX";
  const std::filesystem::path home = mkdtemp(pattern);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  setenv("GTK_A11Y", "none", 1);

  test::StandInSite site;
  site.page("/start", test::scenario_page("return 'loaded';"));
  site.page("/side-by-side", side_by_side_page());
  site.page("/flood", test::kKeylessFloodFrame);
  const std::string invoke = "() => window.__VELNA__.invoke('system_info')";
  site.page("/flooded", timing_page(invoke, kFloodCalls, 50, kStartFlood));
  site.page("/quiet", timing_page(invoke, kFloodCalls, 50));
  site.page("/refused", refused_page());
  site.start();

  // 1. Round trips: the client's main window in this process, with a bare handler beside the
  // bridge in its webview.
  gtk_init();
  framework::Builder builder;
  builder.plugin(std::make_shared<framework::UpdaterPlugin>())
      .plugin(std::make_shared<framework::ProcessPlugin>())
      .plugin(std::make_shared<framework::OpenerPlugin>())
      .invoke_handler(shell::command_dispatcher);
  auto app = builder.build(config::build_app_context({}));
  if (!app) return 1;
  auto window = shell::create_main_window(*app);
  if (!window) return 1;
  std::size_t reports = 1;
  pump_until(site, reports);  // the start page (and the test CA's certificate) is in

  // The client's main window is the only window open.
  const auto views = test::web_views();
  WebKitWebView* webview = views.empty() ? nullptr : views.front();
  if (!webview) {
    std::fprintf(stderr, "no web view in the main window\n");
    return 1;
  }
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(webview);
  static const char pong[] = "pong";
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::bare", G_CALLBACK(fixed_reply),
                   const_cast<char*>(pong));
  // The relay's floor: the bridge's world and message, and the program's answer to
  // system_info sent unread, with none of the program's work between.
  const std::string floor_answer = R"({"ok":true,"value":)" + shell::system_info().dump() + "}";
  WebKitUserScript* floor_script = webkit_user_script_new_for_world(
      floor_world_script((*app)->invoke_key().size()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "velna-bridge", nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, floor_script);
  webkit_user_script_unref(floor_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "floor",
                                                                         "velna-bridge");
  g_signal_connect(manager, "script-message-with-reply-received::floor", G_CALLBACK(fixed_reply),
                   const_cast<char*>(floor_answer.c_str()));

  std::vector<double> bridge_ns, floor_ns, bare_ns;
  for (int round = 0; round < kRounds; ++round) {
    (*window)->navigate(site.url("/side-by-side?" + std::to_string(round)));
    const Json report = pump_until(site, ++reports);
    bridge_ns.push_back(report["value"]["bridge"].get<double>());
    floor_ns.push_back(report["value"]["floor"].get<double>());
    bare_ns.push_back(report["value"]["bare"].get<double>());
  }
  const double bridge = median(bridge_ns), relay = median(floor_ns), reference = median(bare_ns);
  std::printf("round trip: bridge %.1f us, bare WebKitGTK %.1f us, ratio %.2f (limit 1.10)\n",
              bridge / 1000, reference / 1000, bridge / reference);
  std::printf("  the same relay through the script world, answered unread: %.1f us, ratio %.2f; "
              "the bridge's own checks and the program's work on top: %.1f us\n",
              relay / 1000, relay / reference, (bridge - relay) / 1000);

  // 2. The same round trip under a foreign frame's flood, against the quiet one.
  std::vector<double> flooded_ns, quiet_ns;
  for (int round = 0; round < kFloodRounds; ++round) {
    (*window)->navigate(site.url("/flooded?" + std::to_string(round)));
    flooded_ns.push_back(pump_until(site, ++reports)["value"].get<double>());
    (*window)->navigate(site.url("/quiet?" + std::to_string(round)));
    quiet_ns.push_back(pump_until(site, ++reports)["value"].get<double>());
  }
  const double flooded = median(flooded_ns), quiet = median(quiet_ns);
  std::printf("round trip under a key-less 16 MiB flood: %.1f us, without %.1f us, ratio %.2f\n",
              flooded / 1000, quiet / 1000, flooded / quiet);

  // 3. A small call right after a refused 15 MB message from a page of another origin.
  std::vector<double> after_ns, alone_ns;
  for (int round = 0; round < kRefusedPages; ++round) {
    (*window)->navigate(test::site_url("127.0.0.1", "/refused?" + std::to_string(round)));
    const Json report = pump_until(site, ++reports);
    if (report["ok"] != true) {
      std::fprintf(stderr, "the refused page failed: %s\n", report.dump().c_str());
      return 1;
    }
    after_ns.push_back(report["value"]["after"].get<double>());
    alone_ns.push_back(report["value"]["alone"].get<double>());
  }
  const double after = median(after_ns), alone = median(alone_ns);
  std::printf("small call after a refused 15 MB message from another origin: %.1f us, alone %.1f us, "
              "ratio %.2f\n", after / 1000, alone / 1000, after / alone);

  // 4. Cold starts, alternating.
  const std::string client = std::string(VELNA_BUILD_DIR) + "/velna";
  const std::string minimal = MINIMAL_WEBKIT;
  const std::string ca = std::string(VELNA_TEST_FIXTURES) + "/tls/ca.pem";
  std::vector<double> client_ms, minimal_ms;
  for (int i = 0; i < kStarts; ++i) {
    client_ms.push_back(cold_start(site, {client}));
    minimal_ms.push_back(cold_start(site, {minimal, site.url("/start"), ca}));
  }
  const double started = median(client_ms), reference_start = median(minimal_ms);
  std::printf("cold start: client %.0f ms, minimal WebKitGTK %.0f ms, ratio %.2f (limit 1.20)\n",
              started, reference_start, started / reference_start);
  std::filesystem::remove_all(home);
  return 0;
}
