// Voice models against the in-process HTTPS server on the test build's API address, with a
// temporary models folder.
#include "packs/voice_models.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "config/app_config.h"
#include "https_server.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace velna::packs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

TEST(VoiceId, AcceptsOneTo64AsciiLettersDigitsDashesAndUnderscores) {
  // 64 characters is the longest valid id, so max + "a" (65 characters) must fail.
  const std::string max(64, 'a');
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"alto-2_B", true}, {max, true},       {max + "a", false}, {"", false},
      {".", false},       {"a.b", false},    {"a b", false},     {" a", false},
      {"a/b", false},     {"..", false},     {"\u00e9t\u00e9", false}, {"a\tb", false},
  };
  for (const auto& c : cases) {
    auto result = check_voice_id(c.id);
    // Streaming the id makes a failing case name itself in the test output.
    EXPECT_EQ(result.has_value(), c.valid) << c.id;
    if (c.valid) {
      EXPECT_EQ(*result, c.id);
    } else {
      EXPECT_EQ(result.error(), "bad_voice_id");
    }
  }
}

// voice_file_for returns the bare file name "model.pth" or "model.index" only for addresses under
// api_base() + "/models/<voice>/". The match is case sensitive, and "alto2/" is not "alto/".
// Whatever stands between the prefix and the name is dropped: "v2/alto-model.pth" yields
// "model.pth". Anything after the name, another host, or no file name gives nullopt.
TEST(VoiceAddresses, MustLieUnderTheVoicesPrefixAndEndInAModelFile) {
  const std::string prefix = config::api_base() + "/models/alto/";
  struct Case {
    std::string url;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {prefix + "model.pth", "model.pth"},
      {prefix + "model.index", "model.index"},
      {prefix + "v2/alto-model.pth", "model.pth"},     // letters and segments before the name
      {prefix + "a/b/c/model.index", "model.index"},
      {prefix + "model.pth?sig=1", std::nullopt},     // query after the name
      {prefix + "model.bin", std::nullopt},
      {prefix, std::nullopt},
      {config::api_base() + "/models/Alto/model.pth", std::nullopt},   // another case
      {config::api_base() + "/Models/alto/model.pth", std::nullopt},
      {config::api_base() + "/models/alto2/model.pth", std::nullopt},  // another voice
      {config::api_base() + "/models/model.pth", std::nullopt},
      {"https://elsewhere.example/models/alto/model.pth", std::nullopt},
      {"", std::nullopt},
  };
  // Streaming the address names the failing case.
  for (const auto& c : cases) EXPECT_EQ(voice_file_for(c.url, "alto"), c.file) << c.url;
}

// Each test gets a fresh temporary data home, a built app whose progress events are recorded, and
// an HTTPS route that logs every request path and Authorization header. The route then answers
// with handler_ if a test set it, or with the default content otherwise.
class VoiceDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the folder name keeps parallel test processes apart. remove_all clears what an
    // earlier crashed run left behind.
    root_ = fs::temp_directory_path() / ("velna-voices-" + std::to_string(getpid()));
    fs::remove_all(root_);
    // This must be set before the app is built, because the tests expect the models folder under
    // this root, at root_/app.velna.desktop/models.
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    models_ = root_ / "app.velna.desktop" / "models";
    auto app = framework::Builder().build(config::build_app_context({}));
    ASSERT_TRUE(app);
    app_ = *app;
    // Events arrive on another thread while the test and the server's content providers read them
    // through events(), so every access goes through mutex_.
    app_->listen(kVoiceProgressEvent, [this](const Json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
    });
    // Requests are logged before serve() runs, so tests can check what reached the server even
    // when the handler answers with an error.
    server_.raw().Get(R"(/models/([^/]+)/(.*))", [this](const httplib::Request& req,
                                                         httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req.path);
        authorizations_.push_back(req.get_header_value("Authorization"));
      }
      serve(req, res);
    });
    server_.start();
  }
  // The server stops first, so no handler can still be writing to the folder that is about to be
  // removed.
  void TearDown() override {
    server_.stop();
    fs::remove_all(root_);
  }

  // Default content: the file's path as its body, with a stated length.
  void serve(const httplib::Request& req, httplib::Response& res) {
    if (handler_) return handler_(req, res);
    // set_content gives the response a stated length. Using the request path as the body lets
    // tests see which address filled which installed file.
    res.set_content(req.path, "application/octet-stream");
  }

  // Turns the download_voice coroutine into a blocking call: a task spawned on the framework
  // runtime fulfils the promise, and future.get() waits for it. The values are lambda parameters
  // rather than captures because parameters are copied into the coroutine frame, while the lambda
  // object itself dies at the end of the spawn expression.
  CommandResult download(const std::string& voice, std::vector<std::string> urls,
                         const std::string& token = "tok-123") {
    std::promise<CommandResult> done;
    auto future = done.get_future();
    framework::runtime::spawn([](AppHandle app, std::string voice, std::vector<std::string> urls,
                                 std::string token,
                                 std::promise<CommandResult> done) -> Task<void> {
      done.set_value(co_await download_voice(app, voice, urls, token));
    }(app_, voice, std::move(urls), token, std::move(done)));
    return future.get();
  }

  // Builds an address under the voices prefix that voice_file_for accepts.
  std::string url(const std::string& voice, const std::string& rest) const {
    return config::api_base() + "/models/" + voice + "/" + rest;
  }

  // Returns a copy taken under the lock, so callers can iterate without racing the listener.
  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  fs::path root_, models_;
  framework::AppHandle app_;
  test::TestHttpsServer server_{test::test_ports::api};
  std::function<void(const httplib::Request&, httplib::Response&)> handler_;
  // Guards events_, requests_ and authorizations_, which are written from the app's and the
  // server's threads.
  std::mutex mutex_;
  std::vector<Json> events_;
  std::vector<std::string> requests_, authorizations_;
};

// A successful download returns JSON null. "v2/model.index" is installed under the bare name
// model.index, both requests carry the token as a Bearer header, and the alto.part staging folder
// is gone afterwards.
TEST_F(VoiceDownloadTest, FetchesBothFilesWithTheBearerTokenAndInstallsTheVoice) {
  auto result = download("alto", {url("alto", "model.pth"), url("alto", "v2/model.index")});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, Json(nullptr));
  EXPECT_EQ(read_file(models_ / "alto" / "model.pth"), "/models/alto/model.pth");
  EXPECT_EQ(read_file(models_ / "alto" / "model.index"), "/models/alto/v2/model.index");
  EXPECT_FALSE(fs::exists(models_ / "alto.part"));
  EXPECT_EQ(authorizations_, (std::vector<std::string>{"Bearer tok-123", "Bearer tok-123"}));
  EXPECT_EQ(*installed_voices(app_), Json::array({"alto"}));
}

TEST_F(VoiceDownloadTest, ProgressCountsEachAddressAsAnEqualShare) {
  // 1000 bytes in two chunks of 500, then 4000 bytes in eight chunks of 500.
  // The next chunk goes out only once the previous one has been reported, so the client
  // receives exactly these chunks however the machine schedules it.
  handler_ = [this](const httplib::Request& req, httplib::Response& res) {
    // The first address is the one ending in model.pth; the other is the 4000-byte model.index.
    const bool first = req.path.ends_with("model.pth");
    res.set_content_provider(
        first ? 1000 : 4000, "application/octet-stream",
        [this, first](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // This is the number of events that must already exist before the chunk at this offset
          // is sent. For example, the second file's first chunk (offset 0) waits for the 2 events
          // from the first file. The wait is capped at 500 × 10 ms = 5 s.
          const std::size_t reported_before = offset / 500 + (first ? 0 : 2);
          for (int i = 0; i < 500 && events().size() < reported_before; ++i) {
            std::this_thread::sleep_for(10ms);
          }
          // Each chunk is filled with a different letter.
          const std::string chunk(500, char('a' + offset / 500));
          return sink.write(chunk.data(), chunk.size());
        });
  };
  ASSERT_TRUE(download("alto", {url("alto", "model.pth"), url("alto", "model.index")}));
  std::vector<double> percentages;
  for (const auto& event : events()) {
    // Each event payload is the pair [voice, percentage].
    ASSERT_EQ(event.size(), 2u);
    EXPECT_EQ(event[0], "alto");
    percentages.push_back(event[1].get<double>());
  }
  // Two addresses give 50% each. The first file reaches 25 and 50. Each 500-byte chunk of the
  // 4000-byte file adds 6.25: 56.25, 62.5, 68.75, and so on. Rounded, these become 56, 63, 69, 75,
  // 81, 88, 94, 100, so halves round up.
  EXPECT_EQ(percentages, (std::vector<double>{25, 50, 56, 63, 69, 75, 81, 88, 94, 100}));
  // Whole values written as floating-point numbers.
  EXPECT_EQ(events().at(1).dump(), R"(["alto",50.0])");
  EXPECT_EQ(fs::file_size(models_ / "alto" / "model.index"), 4000u);
}

// A chunked response has no total length, so no percentage can be computed. The file is still
// written in full: three chunks of 1000 bytes.
TEST_F(VoiceDownloadTest, AResponseWithoutALengthSendsNoEvents) {
  handler_ = [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](std::size_t offset, httplib::DataSink& sink) {
                                       // Ending the stream after 3000 bytes.
                                       if (offset >= 3000) {
                                         sink.done();
                                         return true;
                                       }
                                       const std::string chunk(1000, 'x');
                                       return sink.write(chunk.data(), chunk.size());
                                     });
  };
  ASSERT_TRUE(download("alto", {url("alto", "model.pth")}));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(fs::file_size(models_ / "alto" / "model.pth"), 3000u);
}

// 299 is the last accepted status; 300 and above fail. The error text carries the status number.
TEST_F(VoiceDownloadTest, StatusesOutside200To299FailTheDownload) {
  for (int status : {299, 300, 404, 500}) {
    handler_ = [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content("body", "text/plain");
    };
    auto result = download("alto", {url("alto", "model.pth")});
    if (status == 299) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "download_failed_" + std::to_string(status));
    }
  }
}

// The addresses are checked one at a time as they are reached. model.pth is already fetched into
// alto.part when the model.bin address is refused, so the staging folder keeps it while the
// installed voice stays as it was.
TEST_F(VoiceDownloadTest, AFailureLeavesTheVoiceFolderAndKeepsWhatWasFetched) {
  write_file(models_ / "alto" / "model.pth", "old pth");
  write_file(models_ / "alto" / "model.index", "old index");

  auto refused = download("alto", {url("alto", "model.pth"), url("alto", "model.bin")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "url_not_allowed");
  EXPECT_EQ(read_file(models_ / "alto" / "model.pth"), "old pth");
  EXPECT_EQ(read_file(models_ / "alto.part" / "model.pth"), "/models/alto/model.pth");

  // The next download starts from an empty staging folder.
  write_file(models_ / "alto.part" / "stray", "left over");
  // A 404 with no body, so the fetch fails before anything is staged.
  handler_ = [](const httplib::Request&, httplib::Response& res) { res.status = 404; };
  auto missing = download("alto", {url("alto", "model.index")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "download_failed_404");
  // These two checks show that the staging folder was emptied when the second download started,
  // not just left as it was.
  EXPECT_FALSE(fs::exists(models_ / "alto.part" / "stray"));
  EXPECT_FALSE(fs::exists(models_ / "alto.part" / "model.pth"));
  EXPECT_EQ(read_file(models_ / "alto" / "model.index"), "old index");
}

// A bad id is rejected before the models folder is even created. A token containing CR/LF is
// refused by the HTTP client with "invalid header value" before any request is sent.
TEST_F(VoiceDownloadTest, BadInputTouchesNothingAndTheTokenStaysSecret) {
  auto bad_id = download("../alto", {url("alto", "model.pth")});
  EXPECT_EQ(bad_id.error(), "bad_voice_id");
  EXPECT_FALSE(fs::exists(models_));

  // A token that would add header lines never reaches the server.
  auto smuggled = download("alto", {url("alto", "model.pth")}, "t\r\nX-Evil: 1");
  ASSERT_FALSE(smuggled);
  EXPECT_EQ(smuggled.error(), "invalid header value");
  EXPECT_TRUE(requests_.empty());

  // Errors never carry the token.
  server_.stop();
  auto unreachable = download("alto", {url("alto", "model.pth")}, "secret-token-42");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().find("secret-token-42"), std::string::npos);
}

// With no addresses there is nothing to fetch: the download succeeds, the installed files stay as
// they were, no staging folder is left behind and no progress is reported.
TEST_F(VoiceDownloadTest, AnEmptyListKeepsAnInstalledVoice) {
  write_file(models_ / "alto" / "model.pth", "p");
  write_file(models_ / "alto" / "model.index", "i");
  auto result = download("alto", {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(models_ / "alto" / "model.pth"), "p");
  EXPECT_FALSE(fs::exists(models_ / "alto.part"));
  EXPECT_TRUE(events().empty());
}

TEST_F(VoiceDownloadTest, TwoDownloadsOfOneVoiceTakeTurnsAndTheLaterWins) {
  // in_flight counts handlers running at once, and most_in_flight keeps its peak. A peak of 1
  // means the two downloads of one voice never fetched at the same time.
  std::atomic<int> in_flight{0}, most_in_flight{0};
  std::atomic<bool> first_asked{false};
  handler_ = [&](const httplib::Request& req, httplib::Response& res) {
    most_in_flight = std::max(most_in_flight.load(), ++in_flight);
    if (req.path.ends_with("/a/model.pth")) first_asked = true;
    // The 200 ms sleep leaves a window in which an overlapping request would raise in_flight to 2.
    std::this_thread::sleep_for(200ms);
    --in_flight;
    res.set_content(req.path, "application/octet-stream");
  };
  auto first = std::async(std::launch::async,
                          [&] { return download("alto", {url("alto", "a/model.pth")}); });
  // The second starts while the first is surely under way, not merely started.
  ASSERT_TRUE(test::wait_until([&] { return first_asked.load(); }, 10s));
  // The second download's content ("b") must end up installed over the first's.
  auto second = download("alto", {url("alto", "b/model.pth")});
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second);
  EXPECT_EQ(most_in_flight.load(), 1);
  EXPECT_EQ(read_file(models_ / "alto" / "model.pth"), "/models/alto/b/model.pth");
}

// The stream held open on the old model.pth must still read "old" after the voice is replaced, so
// the old file is not overwritten in place. No alto.old folder may remain afterwards.
TEST_F(VoiceDownloadTest, AVoiceInUseIsReplacedWithoutLosingIt) {
  write_file(models_ / "alto" / "model.pth", "old");
  std::ifstream held(models_ / "alto" / "model.pth");  // as the engine would hold it
  ASSERT_TRUE(download("alto", {url("alto", "model.pth"), url("alto", "model.index")}));
  EXPECT_EQ(read_file(models_ / "alto" / "model.pth"), "/models/alto/model.pth");
  EXPECT_FALSE(fs::exists(models_ / "alto.old"));
  std::string old;
  std::getline(held, old);
  EXPECT_EQ(old, "old");  // the open file still reads its content
}

// A voice counts only if its folder holds regular files named both model.pth and model.index.
// "only-pth", a plain file and a directory named model.pth are excluded. A ".part" suffix is not
// filtered out. The listing order is not fixed, so the names are sorted before comparing.
TEST_F(VoiceDownloadTest, InstalledVoicesListsFoldersHoldingBothFiles) {
  EXPECT_EQ(*installed_voices(app_), Json::array());
  write_file(models_ / "both" / "model.pth", "p");
  write_file(models_ / "both" / "model.index", "i");
  write_file(models_ / "only-pth" / "model.pth", "p");
  write_file(models_ / "left.part" / "model.pth", "p");
  write_file(models_ / "left.part" / "model.index", "i");
  write_file(models_ / "plain-file", "x");
  fs::create_directories(models_ / "dir-named" / "model.pth");
  write_file(models_ / "dir-named" / "model.index", "i");
  auto voices = installed_voices(app_);
  ASSERT_TRUE(voices);
  std::vector<std::string> names = voices->get<std::vector<std::string>>();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"both", "left.part"}));
}

}  // namespace
}  // namespace velna::packs
