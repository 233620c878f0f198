// A voice download driven from the studio's page in the built client: the page's progress
// callback sees the "voice-progress" events of its voice and the final 100, and the voice is
// installed afterwards.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "client_process.h"
#include "window_test_harness.h"

namespace velna::test {
namespace {

using namespace std::chrono_literals;

TEST(WindowVoiceTest, DownloadVoiceReportsProgressToItsCallback) {
  StandInUrlHandler::instance();  // temporary XDG folders for the client's per-user files
  std::mutex mutex;
  std::vector<std::string> authorizations;
  TestHttpsServer api(test_ports::api);
  api.raw().Get(R"(/models/alto/(model\.pth|model\.index))", [&](const httplib::Request& req,
                                                                httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      authorizations.push_back(req.get_header_value("Authorization"));
    }
    const std::size_t total = req.path.ends_with("model.pth") ? 1000 : 4000;
    res.set_content_provider(total, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(100ms);  // one chunk at a time
                               const std::string chunk(500, 'v');
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  api.start();

  StandInSite site;
  site.page("/start", scenario_page(R"(
    const base = "https://localhost:)" + std::to_string(test_ports::api) + R"(/models/alto/";
    const seen = [];
    await voiceStudioEngine.downloadVoice({
      voice_id: "alto", urls: [base + "model.pth", base + "model.index"], token: "tok-9",
      onProgress: (p) => seen.push(p),
    });
    return { seen, voices: await voiceStudioEngine.installedVoices() };
  )"));
  site.start();

  const ClientRun run = run_client_until_report(site);
  ASSERT_TRUE(run.started);
  const std::optional<Json>& report = run.report;
  EXPECT_TRUE(run.ran_until_report);

  ASSERT_TRUE(report) << "the start page did not report";
  ASSERT_EQ((*report)["ok"], true) << report->dump();
  const Json value = (*report)["value"];
  EXPECT_EQ(value["seen"], Json::parse("[25, 50, 56, 63, 69, 75, 81, 88, 94, 100, 100]"));
  EXPECT_EQ(value["voices"], Json::array({"alto"}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(authorizations, (std::vector<std::string>{"Bearer tok-9", "Bearer tok-9"}));
}

}  // namespace
}  // namespace velna::test
