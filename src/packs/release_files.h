// The signed pack manifest from the API server: the release files "engines.json" and
// "engines.json.sig", the signature check with the configured key, and the short-lived
// process-wide cache of the last good manifest.
//
//   auto manifest = co_await load_manifest(app, /*bypass_cache=*/false);  // status command
//   auto manifest = co_await load_manifest(app, /*bypass_cache=*/true);   // install, update
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/breakable_mutex.h"
#include "framework/runtime.h"
#include "packs/engine_pack.h"
#include "platform/http_client.h"

namespace velna::packs {

// Limits of each manifest request: to connect, and from sending it to the end of the body.
inline constexpr std::chrono::seconds kReleaseConnectTimeout{20};
inline constexpr std::chrono::seconds kManifestRequestTimeout{60};
// A cached manifest is reused while fewer whole seconds than this have passed since it was
// stored (at most 599).
inline constexpr std::chrono::seconds kManifestCacheLifetime{600};

// api_base + "/releases/windows/" + file name.
std::string release_file_url(std::string_view file);

// GETs one release file with client (no headers of our own) and gives its whole body exactly as
// received, also when empty. Errors: "engine_server_unreachable" (nothing came back, or the body
// could not be read), "engine_not_published" (404 or 204), "engine_server_" + status (any other
// status outside 200..299).
framework::runtime::Task<std::expected<std::string, std::string>> fetch_release_file(
    platform::HttpClient client, std::string file);

// The updater's "pubkey" text from the compiled-in configuration, unchanged; "engine_pubkey"
// when there is no "updater" object or its "pubkey" is not a string.
std::expected<std::string, std::string> engine_public_key(const framework::AppConfig& config);

// The last verified manifest and when it was stored. Locked only for a clock reading and a deep
// copy, never across a download. A lock left broken by a failed holder counts as empty and is
// never written again. Thread-safe.
struct CachedManifest {
  std::chrono::steady_clock::time_point stored_at;
  Manifest manifest;
};

class ManifestCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ManifestCache(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // A copy of the entry while it is younger than kManifestCacheLifetime in whole seconds.
  std::optional<Manifest> fresh_copy();
  // Replaces the entry with a copy of manifest, stamped with the clock's current instant.
  void store(const Manifest& manifest);

  // The guarded entry itself, for inspection.
  framework::BreakableMutex<std::optional<CachedManifest>>& entry() { return entry_; }

 private:
  Clock clock_;
  framework::BreakableMutex<std::optional<CachedManifest>> entry_;
};

// The process-wide cache, empty at start.
ManifestCache& manifest_cache();

// Gives a verified manifest owned by the caller: from the cache when bypass_cache is false and
// the entry is fresh; else fetched ("engines.json", then "engines.json.sig", one after the
// other, with a new client for this load), checked with engine_public_key and stored in the
// cache, whatever bypass_cache was. A failure stores nothing.
framework::runtime::Task<std::expected<Manifest, std::string>> load_manifest(
    framework::AppHandle app, bool bypass_cache);
framework::runtime::Task<std::expected<Manifest, std::string>> load_manifest(
    framework::AppHandle app, bool bypass_cache, ManifestCache& cache);

}  // namespace velna::packs
