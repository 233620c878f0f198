#include "framework/plugins/updater.h"

namespace velna::framework {

std::expected<void, std::string> UpdaterPlugin::initialize(const Context& context) {
  auto found = context.config.plugins.find("updater");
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
  if (!settings.contains("pubkey") || !settings["pubkey"].is_string()) {
    return std::unexpected("updater pubkey missing");
  }
  pubkey_ = settings["pubkey"].get<std::string>();
  return {};
}

bool UpdaterPlugin::invoke(PluginCall& call) {
  const auto& command = call.request.command;
  if (command == "check" || command == "download" || command == "install" ||
      command == "download_and_install") {
    call.request.resolver.reject("updater." + command + " is not supported on this platform");
    return true;
  }
  return false;
}

}  // namespace velna::framework
