// Frames whose responses are not HTTP (data:, blob:, about:, srcdoc) carry no HTTP headers;
// the window judges them like any other frame, on the site's page and on a foreign one, and
// goes on answering.
#include <gtest/gtest.h>

#include "window_test_harness.h"

namespace velna::test {
namespace {

// Loads one frame of every kind that has no HTTP response, waits until each has loaded (or
// was refused), then asks the program for something. The caller reports the answer or the
// refusal.
constexpr const char* kFramesWithoutHeaders = R"(
  const blob = (text, type) => URL.createObjectURL(new Blob([text], { type }));
  const sources = [
    "data:text/html,<p>data page",
    "data:application/octet-stream,raw bytes",
    blob("<p>blob page", "text/html"),
    blob("raw bytes", "application/octet-stream"),
    "about:blank",
  ];
  const loads = [];
  for (const src of sources) {
    const frame = document.createElement("iframe");
    loads.push(new Promise((resolve) => { frame.onload = resolve; setTimeout(resolve, 3000); }));
    frame.src = src;
    document.body.append(frame);
  }
  const inline = document.createElement("iframe");
  inline.srcdoc = "<p>inline";
  document.body.append(inline);
  await Promise.all(loads);
  await new Promise((resolve) => setTimeout(resolve, 300));
  let answer;
  try { answer = { ok: true, os: (await window.__VELNA__.invoke("system_info", {})).os }; }
  catch (error) { answer = { ok: false, error: String(error) }; }
)";

TEST(WindowFramesTest, FramesWithoutHttpHeadersCrashNothing) {
  WindowHarness harness;
  harness.site.page("/start", scenario_page(std::string(kFramesWithoutHeaders) + R"(
    await report({ site: answer });
    location.replace(")" + test::site_url("127.0.0.1", "/other") + R"(");
    await new Promise(() => {});
  )"));
  harness.site.page("/other", scenario_page(std::string(kFramesWithoutHeaders) + R"(
    return answer;
  )", test::site_origin()));
  ASSERT_TRUE(harness.run(2, std::chrono::seconds(60)));
  const auto reports = harness.site.reports();
  EXPECT_EQ(reports[0]["site"], (Json{{"ok", true}, {"os", "windows"}})) << reports[0].dump();
  EXPECT_EQ(reports[1]["value"],
            (Json{{"ok", false}, {"error", "Command system_info not allowed by ACL"}}))
      << reports[1].dump();
  EXPECT_TRUE(harness.app()->get_window("main")) << "the window is still there";
}

}  // namespace
}  // namespace velna::test
