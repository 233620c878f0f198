// The framework's plugins as a page reaches them through the permission checker, without a
// window: app information, events to native listeners, the unsupported core plugins, and the
// updater against the test API server with signatures made by minisign.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "config/app_config.h"
#include "framework/app.h"
#include "framework/plugins/event.h"
#include "framework/plugins/updater.h"
#include "https_server.h"
#include "platform/base64.h"
#include "platform/json_reader.h"

namespace velna::framework {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const PageOrigin kSitePage{"main", test::site_origin() + "/start"};

class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Builds the app from an empty configuration argument list with the updater plugin added, so
    // UpdaterTest can reach updater commands through the same app_.
    auto built = Builder().plugin(std::make_shared<UpdaterPlugin>()).build(
        config::build_app_context({}));
    ASSERT_TRUE(built) << built.error();
    app_ = *built;
  }

  // Invokes name as a page of origin would and waits for the answer (from any thread).
  CommandResult invoke(const std::string& name, Json args = Json::object(),
                       const PageOrigin& origin = kSitePage) {
    // The promise is held by a shared_ptr that the resolver captures, so a resolver firing after
    // invoke has given up at the timeout still writes into a live promise rather than a destroyed
    // local.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto answer = promise->get_future();
    app_->handle_invoke(InvokeRequest{name, std::move(args), app_,
                                      Resolver([promise](CommandResult r) { promise->set_value(r); })},
                        origin);
    // A command that never settles fails the calling test with "no answer" after 30 s instead of
    // hanging the test run.
    if (answer.wait_for(30s) != std::future_status::ready) return std::unexpected("no answer");
    return answer.get();
  }

  // Shared by every test of the fixture; UpdaterTest::SetUp calls PluginsTest::SetUp first so this
  // is set before the server starts.
  AppHandle app_;
};

TEST_F(PluginsTest, AppInformationComesFromTheContext) {
  EXPECT_EQ(invoke("app.name"), Json("Velna"));
  EXPECT_EQ(invoke("app.version"), Json("0.1.6"));
  EXPECT_EQ(invoke("app.identifier"), Json("app.velna.desktop"));
  EXPECT_EQ(invoke("app.supports_multiple_windows"), Json(true));
  EXPECT_EQ(invoke("app.register_listener").error(),
            "app.register_listener is not supported on this platform");
}

// Walks the granted-command table itself, so a command added to the grants is covered without
// editing the test. A success value is not checked; a failure must be exactly the "not supported"
// text, so any other error fails.
TEST_F(PluginsTest, EveryGrantedCoreCommandSettles) {
  // Each granted command of the core plugins answers, and a refused one is refused by name.
  for (const auto& [key, grants] : app_->context().permission_table.allowed_commands) {
    // The updater, opener and process plugins are left out of this sweep.
    if (key.plugin == "updater" || key.plugin == "opener" || key.plugin == "process") continue;
    if (key.plugin == "event") continue;  // needs arguments; below
    const std::string name = key.plugin + "." + key.command;
    auto result = invoke(name);
    if (!result) {
      EXPECT_EQ(result.error(), name + " is not supported on this platform") << name;
    }
  }
  // Commands absent from the grants are refused with the ACL text naming the command.
  EXPECT_EQ(invoke("window.close").error(), "Command window.close not allowed by ACL");
  EXPECT_EQ(invoke("app.exit").error(), "Command app.exit not allowed by ACL");
}

TEST_F(PluginsTest, PageEmitsReachNativeListeners) {
  // The listener may run on a thread other than the test's, so heard is only touched under this
  // lock.
  std::mutex mutex;
  std::vector<Json> heard;
  app_->listen("studio-event", [&](const Json& payload) {
    std::lock_guard lock(mutex);
    heard.push_back(payload);
  });
  // With a payload the listener receives it as given; without one (next line) it receives null,
  // which is why heard ends as {{"a",1}, null}.
  EXPECT_EQ(invoke("event.emit", {{"event", "studio-event"}, {"payload", {{"a", 1}}}}), Json(nullptr));
  EXPECT_EQ(invoke("event.emit", {{"event", "studio-event"}}), Json(nullptr));
  // A name with a space, or a page of another origin on the next line, is refused before reaching
  // the listener, so heard holds exactly the two emits above.
  EXPECT_FALSE(invoke("event.emit", {{"event", "bad event"}}));
  EXPECT_FALSE(invoke("event.emit", {{"event", "studio-event"}}, {"main", test::site_url("127.0.0.1", "/")}));
  EXPECT_EQ(heard, (std::vector<Json>{{{"a", 1}}, nullptr}));

  const struct {
    const char* name;
    bool valid;
  } names[] = {{"voice-progress", true}, {"a/b:c_d-9", true}, {"", false},
               {"with space", false},    {"quote\"", false},  {"dot.name", false}};
  // Letters, digits and / : _ - are accepted; empty names, spaces, quotes and dots are not.
  for (const auto& c : names) EXPECT_EQ(valid_event_name(c.name), c.valid) << c.name;
}

// Each pair is checked in both orders, so the ordering must be antisymmetric: a is to b what b is
// to a, negated.
TEST(VersionOrder, FollowsSemanticVersioning) {
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"0.1.6", "0.1.6", 0},       {"0.1.7", "0.1.6", 1},      {"0.2.0", "0.1.9", 1},
               {"1.0.0", "0.99.99", 1},     {"0.1.6-beta", "0.1.6", -1}, {"0.1.6-2", "0.1.6-10", -1},
               {"0.1.6-a", "0.1.6-1", 1},   {"0.1.6-a.1", "0.1.6-a", 1}, {"0.1.10", "0.1.9", 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
    EXPECT_EQ(compare_versions(c.b, c.a), -c.order) << c.b << " " << c.a;
  }
  // A version without three parts gives no ordering at all rather than 0 or ±1.
  EXPECT_FALSE(compare_versions("1.0", "1.0.0"));
}

TEST(UpdateManifestText, ReadByTheOutsideJsonRule) {
  using namespace std::string_literals;
  const std::string good = R"({"signature":"x","url":"https://h/a.exe","version":"0.2.0"})";
  // The object itself is one level, so depth arrays plus it give depth + 1 levels: kJsonDepthLimit
  // - 1 arrays reach the limit exactly and read, one more array exceeds it.
  auto deep = [](std::size_t depth) {
    return R"({"signature":"x","url":"https://h/a.exe","version":"0.2.0","x":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  const struct {
    std::string body;
    std::string error;  // a part of the error text; empty: the manifest reads
  } cases[] = {
      {good, ""},
      {" \r\n" + good + "\n", ""},
      {deep(platform::kJsonDepthLimit - 1), ""},
      {good + "\0 trailing garbage \xff\xfe"s, "not valid JSON: a NUL byte is not allowed (at byte 59)"},
      {R"({"signature":"x","url":"https://h/a.exe)" + "\0.evil"s + R"(","version":"0.2.0"})",
       "not valid JSON: a NUL byte is not allowed"},
      {deep(platform::kJsonDepthLimit), "not valid JSON: nesting deeper than 256 levels"},
      {deep(100'000), "not valid JSON: nesting deeper than 256 levels"},
      {std::string(1'000'000, '['), "not valid JSON: nesting deeper than 256 levels"},
      {"\xEF\xBB\xBF" + good, "not valid JSON: a byte-order mark is not allowed"},
      {good + " x", "not valid JSON"},
      {"[" + good + "]", "the update manifest is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto manifest = parse_update_manifest(c.body);
    // An empty error means the body must read; otherwise the error need only contain that text,
    // since find is used.
    if (c.error.empty()) {
      ASSERT_TRUE(manifest) << c.body.substr(0, 80) << ": " << manifest.error();
      EXPECT_EQ(manifest->url, "https://h/a.exe");
    } else {
      ASSERT_FALSE(manifest) << c.body.substr(0, 80);
      EXPECT_NE(manifest.error().find(c.error), std::string::npos) << manifest.error();
    }
  }
}

// The updater against the API server of the test build (VELNA_API_BASE).
class UpdaterTest : public PluginsTest {
 protected:
  void SetUp() override {
    PluginsTest::SetUp();
    // Named by process id so runs of the test in parallel processes don't share the signing files.
    dir_ = fs::temp_directory_path() / ("velna-updater-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // Each check is recorded by its "current" query value; a body is sent only for status 200, so
    // 204 and 500 answer empty.
    server_.raw().Get("/releases/windows/latest.json", [this](const httplib::Request& req,
                                                              httplib::Response& res) {
      // Handlers run on the server's threads while the test thread calls serve and queries, so all
      // fixture state below is read and written under mutex_.
      std::lock_guard lock(mutex_);
      queries_.push_back(req.get_param_value("current"));
      res.status = status_;
      if (status_ == 200) res.set_content(manifest_, "application/json");
    });
    server_.raw().Get("/releases/windows/velna-0.2.0-setup.exe",
                      [this](const httplib::Request&, httplib::Response& res) {
                        std::lock_guard lock(mutex_);
                        res.set_content(release_, "application/octet-stream");
                      });
    // Started only after both routes are registered, so no request can arrive at an unrouted path.
    server_.start();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // base64 of the minisign signature file of bytes, made with the test key.
  std::string sign(const std::string& bytes) {
    const fs::path file = dir_ / "release.bin";
    std::ofstream(file, std::ios::binary) << bytes;
    // Needs minisign on PATH and the fixture's test key; -x writes the signature beside the file,
    // and any failure shows as a nonzero exit with the full command in the message.
    const std::string command = "minisign -S -s '" + test::fixture_path("keys/test.key") +
                                "' -m '" + file.string() + "' -x '" + file.string() +
                                ".minisig' </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(file.string() + ".minisig", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return platform::encode_base64(text.str());
  }

  void serve(int status, Json manifest = nullptr, std::string release = "") {
    std::lock_guard lock(mutex_);
    status_ = status;
    // A null manifest serves an empty body.
    manifest_ = manifest.is_null() ? "" : manifest.dump();
    release_ = std::move(release);
  }

  std::vector<std::string> queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }

  test::TestHttpsServer server_{test::test_ports::api};
  fs::path dir_;
  std::mutex mutex_;
  // Until serve is called the check endpoint answers 204 with no body.
  int status_ = 204;
  std::string manifest_;
  std::string release_;
  std::vector<std::string> queries_;
};

TEST_F(UpdaterTest, CheckAsksTheEndpointWithTheRunningVersion) {
  serve(204);
  EXPECT_EQ(invoke("updater.check"), Json(nullptr));
  // The running version from the context is sent as the current query parameter.
  EXPECT_EQ(queries(), std::vector<std::string>{"0.1.6"});

  const std::string url = server_.base() + "/releases/windows/velna-0.2.0-setup.exe";
  serve(200, {{"version", "0.2.0"}, {"url", url}, {"signature", "x"}});
  EXPECT_EQ(invoke("updater.check"),
            (Json{{"currentVersion", "0.1.6"}, {"url", url}, {"version", "0.2.0"}}));

  serve(200, {{"version", "0.1.6"}, {"url", url}, {"signature", "x"}});
  EXPECT_EQ(invoke("updater.check"), Json(nullptr)) << "the same version is no update";
  // A download after a check that found no newer version is refused without asking the server.
  EXPECT_EQ(invoke("updater.download").error(), "no update to download: the last check found none");

  const struct {
    int status;
    Json manifest;
    std::string error;
  } failures[] = {
      {500, nullptr, "the update check failed with status 500"},
      {200, "not an object", "the update manifest is not a JSON object"},
      {200, {{"version", "0.2.0"}, {"url", url}}, "the update manifest has no text `signature`"},
      {200, {{"version", "two"}, {"url", url}, {"signature", "x"}},
       "the update manifest's version is not a semantic version"},
      {200, {{"version", "0.2.0"}, {"url", "http://x/"}, {"signature", "x"}},
       "the update manifest's url is not an https address"},
  };
  for (const auto& f : failures) {
    serve(f.status, f.manifest);
    EXPECT_EQ(invoke("updater.check").error(), f.error);
  }
  // Three checks above plus one per failure case, e.g. 3 + 5 = 8; the refused download adds none,
  // so a download that queried the endpoint would break this count.
  EXPECT_EQ(queries().size(), 3u + std::size(failures));
}

TEST_F(UpdaterTest, DownloadChecksTheSignatureWithTheConfiguredKey) {
  const std::string release = "the installer of 0.2.0";
  const std::string url = server_.base() + "/releases/windows/velna-0.2.0-setup.exe";
  serve(200, {{"version", "0.2.0"}, {"url", url}, {"signature", sign(release)}}, release);
  ASSERT_TRUE(invoke("updater.check"));
  EXPECT_EQ(invoke("updater.download"), Json(nullptr));
  EXPECT_EQ(invoke("updater.install").error(),
            "updater.install is not supported on this platform: updates are installed by the "
            "Windows installer");

  // The same signature over other bytes: refused.
  serve(200, {{"version", "0.2.0"}, {"url", url}, {"signature", sign(release)}}, release + "!");
  ASSERT_TRUE(invoke("updater.check"));
  auto tampered = invoke("updater.download");
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().starts_with("the update's signature does not verify: "))
      << tampered.error();
  // The combined command also refuses the tampered download.
  EXPECT_FALSE(invoke("updater.download_and_install"));

  // A signature text that does not parse as one gives the "unusable" error, distinct from the
  // "does not verify" error above.
  serve(200, {{"version", "0.2.0"}, {"url", url}, {"signature", "bm90IGEgc2lnbmF0dXJl"}}, release);
  ASSERT_TRUE(invoke("updater.check"));
  EXPECT_TRUE(invoke("updater.download").error().starts_with("the update's signature is unusable"));
}

}  // namespace
}  // namespace velna::framework
