/*
 * Implements the updater's commands. initialize reads the endpoints and the public key from the
 * configuration. check asks the endpoints for a newer manifest and records it as pending. download
 * fetches the pending release and verifies it against the key. invoke runs check and download on
 * the blocking pool and settles the page's promise from there; pending_ and downloaded_ are shared
 * by pool threads under mutex_, so a download needs an earlier check that found an update.
 */
#include "framework/plugins/updater.h"

#include "framework/runtime.h"
#include "platform/cat.h"
#include "platform/http_client.h"
#include "platform/minisign.h"

namespace velna::framework {
namespace {

constexpr std::string_view kVersionMarker = "{{current_version}}";
constexpr const char* kInstallError =
    "updater.install is not supported on this platform: updates are installed by the Windows "
    "installer";

std::string with_version(std::string endpoint, const std::string& version) {
  // Searching resumes after the inserted version, so each marker is replaced once:
  // "/u/{{current_version}}/{{current_version}}" with "1.2.0" gives "/u/1.2.0/1.2.0".
  for (auto at = endpoint.find(kVersionMarker); at != std::string::npos;
       at = endpoint.find(kVersionMarker, at + version.size())) {
    endpoint.replace(at, kVersionMarker.size(), version);
  }
  return endpoint;
}

// Checks (limit_total true) are bounded in total time as well as connect time; downloads get only
// the connect limit, so a long transfer is not cut off by kUpdateCheckTimeout.
std::expected<platform::HttpClient, std::string> client(bool limit_total) {
  platform::HttpClientOptions options;
  options.connect_timeout = kUpdateConnectTimeout;
  if (limit_total) options.total_timeout = kUpdateCheckTimeout;
  return platform::HttpClient::create(options);
}

// Runs body on the blocking pool and settles the page's promise with its result.
runtime::Task<void> answer_from_pool(Resolver resolver,
                                     std::function<std::expected<Json, std::string>()> body) {
  // The task suspends until the pool thread finishes; an exception thrown by body arrives as the
  // job-failure text and is rejected like any returned error.
  auto result = co_await runtime::blocking(std::move(body));
  if (!result) {
    resolver.reject(result.error());
  } else {
    resolver.settle(std::move(*result));
  }
}

}  // namespace

std::expected<void, std::string> UpdaterPlugin::initialize(const Context& context) {
  auto found = context.config.plugins.find("updater");
  // A missing or non-object "updater" entry fails initialization; "endpoints" may be absent, and
  // an empty list only fails later, when a check runs.
  if (found == context.config.plugins.end() || !found->second.is_object()) {
    return std::unexpected("missing updater settings");
  }
  const Json& settings = found->second;
  if (settings.contains("endpoints")) {
    if (!settings["endpoints"].is_array()) {
      return std::unexpected("updater endpoints must be a list of addresses");
    }
    for (const auto& endpoint : settings["endpoints"]) {
      if (!endpoint.is_string()) return std::unexpected("updater endpoints must be addresses");
      endpoints_.push_back(endpoint.get<std::string>());
    }
  }
  // The key is only required to be a string here; its content is parsed when a download runs.
  if (!settings.contains("pubkey") || !settings["pubkey"].is_string()) {
    return std::unexpected("updater pubkey missing");
  }
  pubkey_ = settings["pubkey"].get<std::string>();
  return {};
}

std::expected<Json, std::string> UpdaterPlugin::check(const std::string& current_version) {
  if (endpoints_.empty()) return std::unexpected("the updater has no endpoints");
  auto http = client(true);
  if (!http) return std::unexpected(http.error());
  std::string last_error;
  // Endpoints are tried in order. Only a transport failure moves on to the next, and when every
  // endpoint fails this way the caller sees the message of the last one.
  for (const auto& endpoint : endpoints_) {
    auto response = http->get({with_version(endpoint, current_version), {}});
    if (!response) {
      last_error = cat("the update check failed: ", response.error().message);
      continue;  // the next endpoint may answer
    }
    const long status = response->head.status;
    std::optional<UpdateManifest> found;
    // Any status other than 204 or 200 ends the check at once, without trying further endpoints.
    if (status == 204) {
      // No update.
    } else if (status == 200) {
      auto manifest = parse_update_manifest(response->body);
      if (!manifest) return std::unexpected(manifest.error());
      auto order = compare_versions(manifest->version, current_version);
      if (!order) return std::unexpected("the running version is not a semantic version");
      // Only a strictly newer manifest counts: with the running version "1.2.0", a manifest of
      // "1.2.0" or "1.2.0-beta" leaves found empty, while "1.3.0" sets it.
      if (*order > 0) found = std::move(*manifest);
    } else {
      return std::unexpected(cat("the update check failed with status ", status));
    }
    // Each check that gets an answer replaces the pending update, even with none, and drops the
    // bytes fetched for an earlier one, so a download always follows the latest check.
    std::lock_guard lock(mutex_);
    pending_ = found;
    downloaded_.reset();
    if (!found) return Json(nullptr);
    return Json{{"currentVersion", current_version}, {"url", found->url},
                {"version", found->version}};
  }
  return std::unexpected(last_error);
}

std::expected<void, std::string> UpdaterPlugin::download() {
  std::optional<UpdateManifest> update;
  {
    std::lock_guard lock(mutex_);
    // The pending update is copied so that the lock is not held during the network transfer.
    update = pending_;
  }
  if (!update) return std::unexpected("no update to download: the last check found none");
  // The key and the signature are parsed before anything is fetched, so either one being unusable
  // fails without a download.
  auto key = platform::minisign::read_public_key_base64(pubkey_);
  if (!key) return std::unexpected(cat("the updater's public key is unusable: ", key.error()));
  auto signature = platform::minisign::read_signature_base64(update->signature);
  if (!signature) return std::unexpected(cat("the update's signature is unusable: ", signature.error()));
  auto http = client(false);
  if (!http) return std::unexpected(http.error());
  auto response = http->get({update->url, {}});
  if (!response) return std::unexpected(cat("the update download failed: ", response.error().message));
  if (response->head.status != 200) {
    return std::unexpected(cat("the update download failed with status ", response->head.status));
  }
  if (auto verified = platform::minisign::verify(*key, *signature, response->body); !verified) {
    return std::unexpected(cat("the update's signature does not verify: ", verified.error()));
  }
  std::lock_guard lock(mutex_);
  // Bytes are stored only after their signature verifies against the configured key.
  downloaded_ = std::move(response->body);
  return {};
}

bool UpdaterPlugin::invoke(PluginCall& call) {
  const std::string& command = call.request.command;
  Resolver resolver = call.request.resolver;
  // The plugin is taken as the app's shared pointer and captured by the pool jobs, which keeps it
  // alive until they finish.
  auto self = std::static_pointer_cast<UpdaterPlugin>(call.request.app->plugin(name()));
  if (command == "check") {
    const std::string version = call.request.app->version();
    runtime::spawn(answer_from_pool(resolver, [self, version] { return self->check(version); }));
  } else if (command == "download" || command == "download_and_install") {
    const bool install = command == "download_and_install";
    runtime::spawn(answer_from_pool(resolver, [self, install]() -> std::expected<Json, std::string> {
      if (auto done = self->download(); !done) return std::unexpected(done.error());
      // The release is still downloaded and verified first, so a download error is reported ahead
      // of the install error.
      if (install) return std::unexpected(kInstallError);
      return Json(nullptr);
    }));
  } else if (command == "install") {
    resolver.reject(kInstallError);
  } else {
    return false;
  }
  return true;
}

}  // namespace velna::framework
