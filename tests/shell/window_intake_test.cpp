// A foreign frame cannot stall the window: while a cross-origin frame tries every way to flood
// the bridge with the largest key-less messages, the site's own calls keep answering.
#include <gtest/gtest.h>

#include "flood_frame.h"
#include "window_test_harness.h"

namespace velna::test {
namespace {

TEST(WindowIntakeTest, AKeylessFloodFromAForeignFrameLeavesTheSitesCallsAnswering) {
  WindowHarness harness;
  harness.site.page("/flood", kKeylessFloodFrame);
  harness.site.page("/start", scenario_page(R"(
    let flooded = 0, frameChannel = null;
    addEventListener("message", (event) => {
      flooded = event.data.sent;
      frameChannel = event.data.channel;
    });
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
    return { times, during: flooded - before, frameChannel };
  )"));
  ASSERT_TRUE(harness.run(1, std::chrono::seconds(90)));
  const Json report = harness.site.reports()[0];
  ASSERT_EQ(report["ok"], true) << report.dump();
  const Json value = report["value"];
  ASSERT_EQ(value["times"].size(), 20u);
  // The frame has no channel to the program, and its flood went on while the calls ran.
  EXPECT_EQ(value["frameChannel"], false);
  EXPECT_GE(value["during"].get<int>(), 1) << value.dump();
  for (const auto& ms : value["times"]) {
    EXPECT_LT(ms.get<double>(), 2000.0) << value.dump();
  }
  // None of the flood reached the program.
  for (const auto& name : harness.call_names()) EXPECT_EQ(name, "system_info");
}

}  // namespace
}  // namespace velna::test
