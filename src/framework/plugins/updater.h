// The updater plugin: asks the configured endpoint whether a newer release exists and fetches
// it, checked against the configured minisign key. Its settings are the configuration's
// "updater" object ("endpoints", "pubkey", "windows"), read when the application is built.
//
//   updater.check                -> null (no update) or {"currentVersion", "version", "url"}
//   updater.download             -> null once the release checked by the last check is fetched
//                                   and its signature verifies
//   updater.install              -> error: installing is a Windows-installer step
//   updater.download_and_install -> download, then the install error
//
// The check asks each endpoint in turn (the first that answers counts), with
// "{{current_version}}" replaced by the running version. The endpoint answers 204 for "no
// update", or 200 with our update manifest (update_manifest.h). A manifest whose version is
// not newer than the running one (compare_versions, semver.h) means no update.
#pragma once
#include <chrono>
#include <mutex>
#include <optional>

#include "framework/app.h"
#include "framework/semver.h"
#include "framework/update_manifest.h"

namespace velna::framework {

// Limits of the update requests.
inline constexpr std::chrono::seconds kUpdateConnectTimeout{20};
inline constexpr std::chrono::seconds kUpdateCheckTimeout{60};

class UpdaterPlugin : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  std::expected<void, std::string> initialize(const Context& context) override;
  bool invoke(PluginCall& call) override;

  const std::vector<std::string>& endpoints() const { return endpoints_; }
  const std::string& pubkey() const { return pubkey_; }

  // The bodies of check and download (blocking; the plugin runs them on the blocking pool).
  std::expected<Json, std::string> check(const std::string& current_version);
  std::expected<void, std::string> download();

 private:
  std::vector<std::string> endpoints_;
  std::string pubkey_;
  std::mutex mutex_;
  std::optional<UpdateManifest> pending_;      // the update the last check found
  std::optional<std::string> downloaded_;      // its verified bytes
};

}  // namespace velna::framework
