// A foreign frame cannot stall the window: while a cross-origin frame floods the bridge's
// channel with the largest key-less messages, the site's own calls keep answering.
#include <gtest/gtest.h>

#include "window_test_harness.h"

namespace velna::test {
namespace {

TEST(WindowIntakeTest, AKeylessFloodFromAForeignFrameLeavesTheSitesCallsAnswering) {
  WindowHarness harness;
  // Each message just below the bridge's size limit, built to be as costly to parse as can be.
  harness.site.page("/flood", R"(<!doctype html><script>
    const channel = window.webkit.messageHandlers.velna;
    const message = "[".repeat(16777000);
    let sent = 0;
    (async () => {
      for (;;) {
        try { await channel.postMessage(message); } catch (error) {}
        parent.postMessage(++sent, "*");
      }
    })();
  </script>)");
  harness.site.page("/start", scenario_page(R"(
    let flooded = 0;
    addEventListener("message", (event) => { flooded = event.data; });
    const frame = document.createElement("iframe");
    frame.src = "https://127.0.0.1:" + location.port + "/flood";
    document.body.append(frame);
    await until(() => flooded >= 2, 20000);
    const before = flooded;
    const times = [];
    for (let i = 0; i < 20; ++i) {
      const start = performance.now();
      const info = await voiceStudioEngine.systemInfo();
      if (info.os !== "windows") throw new Error("unexpected answer " + JSON.stringify(info));
      times.push(performance.now() - start);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return { times, during: flooded - before };
  )"));
  ASSERT_TRUE(harness.run(1, std::chrono::seconds(90)));
  const Json report = harness.site.reports()[0];
  ASSERT_EQ(report["ok"], true) << report.dump();
  const Json value = report["value"];
  ASSERT_EQ(value["times"].size(), 20u);
  // The flood went on while the calls ran.
  EXPECT_GE(value["during"].get<int>(), 1) << value.dump();
  for (const auto& ms : value["times"]) {
    EXPECT_LT(ms.get<double>(), 2000.0) << value.dump();
  }
  // None of the flood reached the program.
  for (const auto& name : harness.call_names()) EXPECT_EQ(name, "system_info");
}

}  // namespace
}  // namespace velna::test
