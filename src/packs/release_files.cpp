/*
 * Fetches files from the release server and loads the signed engine manifest. fetch_release_file
 * runs one streamed GET on the blocking pool and maps the response status to error texts.
 * load_manifest serves a fresh cached copy when allowed; otherwise it fetches "engines.json" and
 * its signature, reads the updater public key from the app config, verifies, and caches the
 * result. ManifestCache keeps the last verified manifest with the clock reading at which it was
 * stored.
 */
#include "packs/release_files.h"

#include "config/app_config.h"
#include "platform/cat.h"
#include "platform/text.h"

namespace velna::packs {

namespace runtime = framework::runtime;

std::string release_file_url(std::string_view file) {
  // Example: "engines.json" becomes the API base followed by "/releases/windows/engines.json".
  return cat(config::api_base(), "/releases/windows/", file);
}

runtime::Task<std::expected<std::string, std::string>> fetch_release_file(
    platform::HttpClient client, std::string file) {
  const std::string url = release_file_url(file);
  // The captured references point into this coroutine's frame, which stays alive while the job is
  // awaited.
  auto job = co_await runtime::blocking([&client, &url]() -> std::expected<std::string, std::string> {
    std::string body;
    // The body is read only for a success status other than 204.
    auto head = client.get_streamed(
        {.url = url},
        [](const platform::HttpResponseHead& h) {
          // The body of a 204 or of any non-2xx response is never read.
          return h.status >= 200 && h.status <= 299 && h.status != 204;
        },
        [&body](std::string_view chunk) {
          body.append(chunk);
          return true;
        });
    // No response head at all, for example a failed connection, gives "engine_server_unreachable".
    if (!head) return std::unexpected(std::string("engine_server_unreachable"));
    if (head->status == 404 || head->status == 204) {
      return std::unexpected(std::string("engine_not_published"));
    }
    if (head->status < 200 || head->status > 299) {
      // Example: a 503 gives "engine_server_503".
      return std::unexpected(cat("engine_server_", head->status));
    }
    return body;
  });
  if (!job) co_return std::unexpected(std::move(job.error()));
  co_return std::move(*job);
}

std::expected<std::string, std::string> engine_public_key(const framework::AppConfig& config) {
  const auto updater = config.plugins.find("updater");
  // A missing "updater" entry, or one that is not an object, gives "engine_pubkey", just as a
  // missing or non-string key does.
  if (updater == config.plugins.end() || !updater->second.is_object()) {
    return std::unexpected(std::string("engine_pubkey"));
  }
  const auto pubkey = updater->second.find("pubkey");
  if (pubkey == updater->second.end() || !pubkey->is_string()) {
    return std::unexpected(std::string("engine_pubkey"));
  }
  return pubkey->get<std::string>();
}

ManifestCache::ManifestCache(Clock clock) : clock_(std::move(clock)) {}

std::optional<Manifest> ManifestCache::fresh_copy() {
  auto guard = entry_.lock();
  // With a broken lock the cache always misses, so every load goes to the server.
  if (!guard) return std::nullopt;
  const std::optional<CachedManifest>& entry = **guard;
  if (!entry) return std::nullopt;
  const CachedManifest& cached = *entry;
  // Truncated to whole seconds: a copy read 59.9 s after storing counts as 59 s old.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_() - cached.stored_at);
  if (age >= kManifestCacheLifetime) return std::nullopt;
  return cached.manifest;
}

void ManifestCache::store(const Manifest& manifest) {
  auto guard = entry_.lock();
  // With a broken lock nothing is cached.
  if (!guard) return;
  **guard = CachedManifest{clock_(), manifest};
}

ManifestCache& manifest_cache() {
  // A function-local static, built on first use.
  static ManifestCache cache;
  return cache;
}

runtime::Task<std::expected<Manifest, std::string>> load_manifest(framework::AppHandle app,
                                                                  bool bypass_cache) {
  co_return co_await load_manifest(std::move(app), bypass_cache, manifest_cache());
}

runtime::Task<std::expected<Manifest, std::string>> load_manifest(framework::AppHandle app,
                                                                  bool bypass_cache,
                                                                  ManifestCache& cache) {
  if (!bypass_cache) {
    // A fresh copy ends the load without any network request.
    if (auto cached = cache.fresh_copy()) co_return std::move(*cached);
  }
  auto client = platform::HttpClient::create(
      {.connect_timeout = kReleaseConnectTimeout, .total_timeout = kManifestRequestTimeout});
  if (!client) co_return std::unexpected(std::move(client.error()));

  auto manifest_bytes = co_await fetch_release_file(*client, "engines.json");
  if (!manifest_bytes) co_return std::unexpected(std::move(manifest_bytes.error()));
  // Fetched only after the manifest arrived; either fetch failing ends the load with that fetch's
  // error.
  auto signature_bytes = co_await fetch_release_file(*client, "engines.json.sig");
  if (!signature_bytes) co_return std::unexpected(std::move(signature_bytes.error()));

  // The key is read only once both files are here.
  auto key = engine_public_key(app->context().config);
  if (!key) co_return std::unexpected(std::move(key.error()));

  // The manifest bytes go in as they are, while the signature is decoded as UTF-8 with invalid
  // bytes replaced.
  auto manifest = verify_manifest(*key, *manifest_bytes,
                                  platform::decode_utf8_lossy(*signature_bytes));
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  // Only a verified manifest is stored; loads that bypass the cache refresh it too.
  cache.store(*manifest);
  co_return std::move(*manifest);
}

}  // namespace velna::packs
