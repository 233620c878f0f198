/*
 * Tests how manifests are checked and fetched: verify_manifest takes a base64 key, the manifest
 * bytes and a base64 signature and gives a Manifest or an error code; engine_public_key reads the
 * key text from the configuration; load_manifest fetches engines.json and engines.json.sig from a
 * local HTTPS release server, verifies them and stores the outcome in a ManifestCache.
 * ReleaseServer serves one reply per file name and counts requests, so the tests can tell whether
 * an answer came from the cache. ManualClock drives the cache's freshness, and each test builds
 * its own server, app and cache.
 */
#include "packs/release_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "config/app_config.h"
#include "https_server.h"
#include "run_task.h"
#include "platform/base64.h"

namespace velna::packs {
namespace {

using namespace std::chrono_literals;
namespace runtime = framework::runtime;
using test::run_task;
using test::TestHttpsServer;

using test::read_fixture;


// The default context is the build's own, which carries the updater key. EXPECT rather than
// ASSERT, since gtest's ASSERT macros work only in functions that return void.
framework::AppHandle make_app(framework::Context context = config::build_app_context({})) {
  auto app = framework::Builder().build(std::move(context));
  EXPECT_TRUE(app.has_value()) << app.error();
  return *app;
}

// Read once, at static initialisation; kKey is in the base64 form that engine_public_key gives for
// the build's configuration.
const std::string kManifest = read_fixture("manifest/engines.json");
const std::string kSignature = read_fixture("manifest/engines.json.sig");  // ends with "\n"
const std::string kKey = platform::encode_base64(read_fixture("keys/test.pub"));

// ---- verify_manifest -------------------------------------------------------------------------

// The signature file's text with one line replaced, in base64 again.
std::string signature_with_line(int index, const std::string& line) {
  // This is the raw signature text, not base64; the result is encoded again so that it can be
  // handed to verify_manifest.
  const std::string file = read_fixture("manifest/engines.json.minisig");
  std::istringstream in(file);
  std::string out, current;
  // Lines count from 0, so index 2 replaces the third line; every line, the last included, is
  // written back with "\n".
  for (int i = 0; std::getline(in, current); ++i) out += (i == index ? line : current) + "\n";
  return platform::encode_base64(out);
}

TEST(VerifyManifest, ChecksKeySignatureAndContentInOrder) {
  // The signature without its final "\n", so that cases can add white space or split it.
  const std::string sig = kSignature.substr(0, kSignature.size() - 1);
  const std::string legacy =
      platform::encode_base64(read_fixture("manifest/engines.json.legacy.minisig"));
  const std::string other_key =
      platform::encode_base64(read_fixture("manifest/engines.json.other.minisig"));
  struct Case {
    std::string key, manifest, signature, expected;
    const char* why;
  };
  // The expected codes set the order of checks: a bad key gives engine_pubkey before any signature
  // error; a malformed signature gives engine_signature; a well-formed signature that does not
  // verify gives engine_signature_invalid; schema and JSON errors come only for properly signed
  // manifests. Outer white space, U+3000 included, is trimmed, but a byte-order mark is not.
  const Case cases[] = {
      {kKey, kManifest, kSignature, "ok", "prehashed signature with a trailing line break"},
      {kKey, kManifest, legacy, "ok", "legacy signature"},
      {" " + kKey + "\n", kManifest, "\u3000" + sig + "\r\n\t", "ok", "white space trimmed"},
      {kKey, kManifest, other_key, "engine_signature_invalid", "signed with another key"},
      {kKey, kManifest + " ", kSignature, "engine_signature_invalid", "one blank added"},
      {kKey, kManifest, signature_with_line(2, "trusted comment: timestamp:1"),
       "engine_signature_invalid", "trusted comment changed"},
      {kKey, kManifest, read_fixture("manifest/schema2.json.sig"), "engine_signature_invalid",
       "the signature of another file"},
      {kKey, "", kSignature, "engine_signature_invalid", "empty manifest"},
      {kKey, kManifest, sig.substr(0, 60) + "\n" + sig.substr(60), "engine_signature",
       "base64 broken over two lines"},
      {kKey, kManifest, "\xEF\xBB\xBF" + sig, "engine_signature", "byte-order mark"},
      {kKey, kManifest, sig.substr(0, sig.size() - 1), "engine_signature", "padding cut"},
      {kKey, kManifest, "", "engine_signature", "empty signature"},
      {kKey, kManifest, platform::encode_base64("untrusted comment: x\n"), "engine_signature",
       "one line only"},
      {"", kManifest, kSignature, "engine_pubkey", "empty key"},
      {kKey.substr(0, kKey.size() - 8), kManifest, "broken", "engine_pubkey",
       "bad key wins over bad signature"},
      {platform::encode_base64("untrusted comment: k\nRWQ=\n"), kManifest, kSignature,
       "engine_pubkey", "key line too short"},
      {kKey, read_fixture("manifest/schema2.json"), read_fixture("manifest/schema2.json.sig"),
       "engine_manifest_schema", "signed manifest with schema 2"},
      {kKey, read_fixture("manifest/not-json.json"), read_fixture("manifest/not-json.json.sig"),
       "engine_manifest_json", "signed text that is not JSON"},
      {kKey, read_fixture("manifest/engines-nul.json"), read_fixture("manifest/engines-nul.json.sig"),
       "engine_manifest_json", "signed manifest followed by a NUL byte and other bytes"},
  };
  for (const auto& c : cases) {
    auto result = verify_manifest(c.key, c.manifest, c.signature);
    // Success becomes "ok", so that a single comparison covers both outcomes.
    EXPECT_EQ(result ? std::string("ok") : result.error(), c.expected) << c.why;
  }
}

TEST(VerifyManifest, GivesTheReadManifest) {
  auto manifest = verify_manifest(kKey, kManifest, kSignature);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  // The fixture lists two packs: cuda first, then cpu.
  ASSERT_EQ(manifest->packs.size(), 2u);
  EXPECT_EQ(manifest->packs[0].variant, "cuda");
  EXPECT_EQ(manifest->packs[0].min_vram_mb, 6144u);
  EXPECT_EQ(manifest->packs[1].variant, "cpu");
  EXPECT_EQ(manifest->packs[1].parts[0].file, "cpu-1.4.0.part0");
}

// ---- engine_public_key -----------------------------------------------------------------------

TEST(EnginePublicKey, ReadsTheUpdatersPubkeyText) {
  struct Case {
    std::map<std::string, Json> plugins;
    std::string expected;
  };
  // Only a string under a lowercase "updater" object counts. An empty string and text with blanks
  // come back as they are; verify_manifest does the trimming.
  const Case cases[] = {
      {{}, "engine_pubkey"},
      {{{"opener", Json::object()}}, "engine_pubkey"},
      {{{"updater", Json::array({"pubkey"})}}, "engine_pubkey"},
      {{{"updater", Json{{"endpoints", Json::array()}}}}, "engine_pubkey"},
      {{{"updater", Json{{"pubkey", 5}}}}, "engine_pubkey"},
      {{{"updater", Json{{"pubkey", nullptr}}}}, "engine_pubkey"},
      {{{"Updater", Json{{"pubkey", "k"}}}}, "engine_pubkey"},
      {{{"updater", Json{{"pubkey", ""}}}}, ""},
      {{{"updater", Json{{"pubkey", " key text\n"}}}}, " key text\n"},
  };
  for (const auto& c : cases) {
    framework::AppConfig config;
    config.plugins = c.plugins;
    auto key = engine_public_key(config);
    // Compares the key or the error code, whichever came back.
    EXPECT_EQ(key ? *key : key.error(), c.expected);
  }
  // The program's own configuration carries the build's key.
  EXPECT_EQ(engine_public_key(config::build_app_context({}).config), kKey);
}

// ---- load_manifest against the API server ----------------------------------------------------

// The API server's release folder: a status and a body per file, with request counts.
class ReleaseServer {
 public:
  // The default status is 200 with an empty body.
  struct Reply {
    int status = 200;
    std::string body;
  };

  // Uses the fixed API test port, the one load_manifest contacts; the default replies form a pair
  // that verifies.
  ReleaseServer() : server_(test::test_ports::api) {
    // The group captures a single path segment, the file name used as the key of replies_ and
    // hits_.
    server_.raw().Get(R"(/releases/windows/([^/]+))",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        answer(req, res);
                      });
    server_.start();
    serve("engines.json", {200, kManifest});
    serve("engines.json.sig", {200, kSignature});
  }

  void serve(const std::string& file, Reply reply) {
    // Handlers run on the server's threads, so every access to the maps holds mutex_.
    std::lock_guard lock(mutex_);
    replies_[file] = std::move(reply);
  }
  int hits(const std::string& file) {
    std::lock_guard lock(mutex_);
    return hits_[file];
  }
  // Holds each "engines.json" request until this many have arrived (or a second has passed).
  void gather_manifest_requests(int count) {
    std::lock_guard lock(mutex_);
    // Zero, the initial value, turns gathering off.
    gather_ = count;
  }
  bool saw_authorization() const { return saw_authorization_.load(); }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    // Counted before any wait, so a waiting request already counts itself toward gather_.
    const std::string file = req.matches[1];
    if (req.has_header("Authorization")) saw_authorization_ = true;
    std::unique_lock lock(mutex_);
    ++hits_[file];
    if (file == "engines.json" && gather_ > 0) {
      // Wakes requests that are already waiting so they can check the count again. After one
      // second a request goes on anyway, whatever the count.
      arrived_.notify_all();
      arrived_.wait_for(lock, 1s, [&] { return hits_[file] >= gather_; });
    }
    const auto reply = replies_.find(file);
    if (reply == replies_.end()) {
      // A file with no reply gets a 404 and no body.
      res.status = 404;
      return;
    }
    res.status = reply->second.status;
    // A 302 points back at engines.json; load_manifest is expected to report engine_server_302
    // rather than follow it.
    if (res.status == 302) res.set_header("Location", "/releases/windows/engines.json");
    // An empty body is set only on a 200, so that a 200 with nothing in it still reaches
    // load_manifest as empty content.
    if (!reply->second.body.empty() || res.status == 200) {
      res.set_content(reply->second.body, "application/octet-stream");
    }
  }

  TestHttpsServer server_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  int gather_ = 0;
  // Atomic because it is written outside the lock.
  std::atomic<bool> saw_authorization_{false};
};

// A clock that tests move by hand; counts its readings.
struct ManualClock {
  // The count starts at 1,000,000 ms; advance adds to it.
  std::atomic<std::int64_t> now_ms{1'000'000};
  // Counts every call of the clock function that the cache was given.
  std::atomic<int> readings{0};
  ManifestCache::Clock clock() {
    return [this] {
      ++readings;
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load()));
    };
  }
  void advance(std::chrono::milliseconds by) { now_ms += by.count(); }
};

std::string outcome(const std::expected<Manifest, std::string>& result) {
  // The version of the first pack, or the error code.
  return result ? "ok " + result->packs[0].version : result.error();
}

TEST(LoadManifest, MapsServerAnswersToResultsAndStoresOnlySuccess) {
  struct Case {
    ReleaseServer::Reply manifest, signature;
    std::string expected;
    int signature_requests;
    const char* why;
  };
  // signature_requests is 0 whenever the manifest request fails: the signature is fetched only
  // after a 200 for the manifest.
  const Case cases[] = {
      {{200, kManifest}, {200, kSignature}, "ok 1.4.0", 1, "both files"},
      {{204, ""}, {200, kSignature}, "engine_not_published", 0, "204 is not success"},
      {{404, "gone"}, {200, kSignature}, "engine_not_published", 0, "404"},
      {{500, "oops"}, {200, kSignature}, "engine_server_500", 0, "500"},
      {{503, ""}, {200, kSignature}, "engine_server_503", 0, "503"},
      {{302, ""}, {200, kSignature}, "engine_server_302", 0, "redirect not followed"},
      {{200, ""}, {200, kSignature}, "engine_signature_invalid", 1, "empty body handed on"},
      {{200, kManifest}, {404, ""}, "engine_not_published", 1, "signature missing"},
      {{200, kManifest}, {200, "\xEF\xBB\xBF" + kSignature}, "engine_signature", 1,
       "signature with a byte-order mark"},
      {{200, kManifest}, {200, "\xff" + kSignature}, "engine_signature", 1,
       "signature that is not UTF-8"},
  };
  ReleaseServer server;
  auto app = make_app();
  for (const auto& c : cases) {
    // A fresh cache for each case, while the server, and so its counts, is shared.
    ManualClock clock;
    ManifestCache cache(clock.clock());
    server.serve("engines.json", c.manifest);
    server.serve("engines.json.sig", c.signature);
    // The count is taken before the load, because hits accumulate across cases.
    const int signature_hits = server.hits("engines.json.sig");
    auto result = run_task(load_manifest(app, false, cache));
    EXPECT_EQ(outcome(result), c.expected) << c.why;
    EXPECT_EQ(server.hits("engines.json.sig") - signature_hits, c.signature_requests) << c.why;
    auto entry = cache.entry().lock();
    ASSERT_TRUE(entry.has_value());
    // Every load leaves an entry in the cache, but only a success puts a manifest in it.
    EXPECT_EQ((*entry)->has_value(), result.has_value()) << c.why;
  }
  // No request carried an Authorization header.
  EXPECT_FALSE(server.saw_authorization());
}

TEST(LoadManifest, UnreachableServer) {
  // Nothing listens on the API port (the lock keeps other tests off it).
  ManifestCache cache;
  // The second argument true is the bypassing mode used by installs.
  auto result = run_task(load_manifest(make_app(), true, cache));
  EXPECT_EQ(outcome(result), "engine_server_unreachable");
}

TEST(LoadManifest, WithoutAKeyBothFilesAreStillFetched) {
  ReleaseServer server;
  auto context = config::build_app_context({});
  // With the key gone, engine_pubkey is reported only after both files have been fetched.
  context.config.plugins["updater"].erase("pubkey");
  ManifestCache cache;
  auto result = run_task(load_manifest(make_app(std::move(context)), false, cache));
  EXPECT_EQ(outcome(result), "engine_pubkey");
  EXPECT_EQ(server.hits("engines.json"), 1);
  EXPECT_EQ(server.hits("engines.json.sig"), 1);
}

TEST(LoadManifest, CacheIsReusedFor599WholeSecondsAfterStoring) {
  ReleaseServer server;
  auto app = make_app();
  ManualClock clock;
  ManifestCache cache(clock.clock());

  EXPECT_EQ(outcome(run_task(load_manifest(app, false, cache))), "ok 1.4.0");
  EXPECT_EQ(server.hits("engines.json"), 1);

  // At 599.999 s the entry is still fresh, so neither file is requested again.
  clock.advance(599'999ms);  // 599 whole seconds
  EXPECT_EQ(outcome(run_task(load_manifest(app, false, cache))), "ok 1.4.0");
  EXPECT_EQ(server.hits("engines.json"), 1);
  EXPECT_EQ(server.hits("engines.json.sig"), 1);

  // Exactly 600,000 ms after the store the entry is stale, and the next load fetches the new
  // manifest.
  clock.advance(1ms);  // 600 s after the store
  server.serve("engines.json", {200, read_fixture("manifest/engines-next.json")});
  server.serve("engines.json.sig", {200, read_fixture("manifest/engines-next.json.sig")});
  EXPECT_EQ(outcome(run_task(load_manifest(app, false, cache))), "ok 1.5.0");
  EXPECT_EQ(server.hits("engines.json"), 2);
  EXPECT_EQ(server.hits("engines.json.sig"), 2);
}

TEST(LoadManifest, BypassingLoadsFetchAgainAndStillFillTheCache) {
  ReleaseServer server;
  auto app = make_app();
  ManualClock clock;
  ManifestCache cache(clock.clock());

  EXPECT_EQ(outcome(run_task(load_manifest(app, false, cache))), "ok 1.4.0");  // status
  clock.advance(10s);
  server.serve("engines.json", {200, read_fixture("manifest/engines-next.json")});
  server.serve("engines.json.sig", {200, read_fixture("manifest/engines-next.json.sig")});
  // A bypassing load ignores the fresh entry, fetches anyway and replaces the entry, which resets
  // its age.
  EXPECT_EQ(outcome(run_task(load_manifest(app, true, cache))), "ok 1.5.0");  // install
  EXPECT_EQ(server.hits("engines.json"), 2);

  // The next status request is answered from the install's manifest, 599 s after it was stored.
  server.serve("engines.json", {500, ""});
  // This is 609 s after the first store but only 599 s after the install's store, so the 500 is
  // never seen.
  clock.advance(599s);
  EXPECT_EQ(outcome(run_task(load_manifest(app, false, cache))), "ok 1.5.0");
  EXPECT_EQ(server.hits("engines.json"), 2);
}

TEST(LoadManifest, AFailedLoadKeepsTheOlderEntryWhileItIsFresh) {
  ReleaseServer server;
  auto app = make_app();
  ManualClock clock;
  ManifestCache cache(clock.clock());
  EXPECT_EQ(outcome(run_task(load_manifest(app, false, cache))), "ok 1.4.0");
  server.serve("engines.json", {500, ""});
  // A failed load does not replace the stored entry.
  EXPECT_EQ(outcome(run_task(load_manifest(app, true, cache))), "engine_server_500");
  clock.advance(300s);
  EXPECT_EQ(outcome(run_task(load_manifest(app, false, cache))), "ok 1.4.0");
  clock.advance(300s);
  // 600 s after the first store the entry has expired, so the load goes to the server and gets its
  // 500.
  EXPECT_EQ(outcome(run_task(load_manifest(app, false, cache))), "engine_server_500");
}

TEST(LoadManifest, CallersGetDeepCopies) {
  ReleaseServer server;
  auto app = make_app();
  ManifestCache cache;
  auto first = run_task(load_manifest(app, false, cache));
  ASSERT_TRUE(first.has_value());
  // These changes to the returned copy must not reach the cached manifest.
  first->packs[0].parts[0].file = "changed";
  first->packs.clear();
  auto second = run_task(load_manifest(app, false, cache));
  ASSERT_TRUE(second.has_value());
  // Both loads were served from one fetch.
  EXPECT_EQ(server.hits("engines.json"), 1);
  ASSERT_EQ(second->packs.size(), 2u);
  EXPECT_EQ(second->packs[0].parts[0].file, "cuda-1.4.0.part0");
}

TEST(LoadManifest, ABrokenCacheLockCountsAsEmptyAndStaysBroken) {
  ReleaseServer server;
  auto app = make_app();
  ManualClock clock;
  ManifestCache cache(clock.clock());
  EXPECT_EQ(outcome(run_task(load_manifest(app, false, cache))), "ok 1.4.0");
  try {
    // The exception leaves the scope while the guard is held, which marks the lock as broken.
    auto guard = cache.entry().lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(cache.entry().is_broken());

  EXPECT_EQ(outcome(run_task(load_manifest(app, false, cache))), "ok 1.4.0");
  EXPECT_EQ(outcome(run_task(load_manifest(app, false, cache))), "ok 1.4.0");
  // A broken lock is treated as an empty cache: each load fetches again and does not repair the
  // lock.
  EXPECT_EQ(server.hits("engines.json"), 3);  // never answered from the cache
  EXPECT_TRUE(cache.entry().is_broken());
}

TEST(LoadManifest, TwoConcurrentLoadsBothFetchAndBothStore) {
  ReleaseServer server;
  // Each manifest request waits until both have arrived, so neither load can find an entry stored
  // by the other.
  server.gather_manifest_requests(2);  // both requests are under way at the same time
  auto app = make_app();
  ManualClock clock;
  ManifestCache cache(clock.clock());

  std::promise<std::expected<Manifest, std::string>> first_result, second_result;
  auto first = first_result.get_future();
  auto second = second_result.get_future();
  // Each promise is moved into its own coroutine. The cache is taken by reference, and the get
  // calls below block until both coroutines are done with it.
  auto load = [&](std::promise<std::expected<Manifest, std::string>> out) {
    runtime::spawn([](framework::AppHandle app, ManifestCache& cache,
                      std::promise<std::expected<Manifest, std::string>> out)
                       -> runtime::Task<void> {
      out.set_value(co_await load_manifest(app, false, cache));
    }(app, cache, std::move(out)));
  };
  load(std::move(first_result));
  load(std::move(second_result));
  EXPECT_EQ(outcome(first.get()), "ok 1.4.0");
  EXPECT_EQ(outcome(second.get()), "ok 1.4.0");
  EXPECT_EQ(server.hits("engines.json"), 2);
  EXPECT_EQ(server.hits("engines.json.sig"), 2);
  // The cache was empty for both, so the clock was read only when each stored its result.
  EXPECT_EQ(clock.readings.load(), 2);
  auto entry = cache.entry().lock();
  ASSERT_TRUE(entry.has_value());
  // The entry that remains holds a manifest, whichever load stored last.
  EXPECT_TRUE((*entry)->has_value());
}

}  // namespace
}  // namespace velna::packs
