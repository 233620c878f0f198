/*
 * Answers the "app" plugin's commands from values copied out of the Context at initialize, so
 * invoke needs no Context. invoke returns true for every command it resolves or rejects and false
 * for any other, leaving that command unclaimed.
 */
#include "framework/plugins/app_info.h"

#include "framework/plugins/unsupported.h"

namespace velna::framework {

// initialize must run before invoke; otherwise name, version and identifier resolve as empty
// strings.
std::expected<void, std::string> AppInfoPlugin::initialize(const Context& context) {
  name_ = context.package_info.name;
  version_ = context.package_info.version.to_string();
  identifier_ = context.config.identifier;
  return {};
}

bool AppInfoPlugin::invoke(PluginCall& call) {
  const std::string& command = call.request.command;
  Resolver& resolver = call.request.resolver;
  if (command == "name") {
    resolver.resolve(name_);
  } else if (command == "version") {
    resolver.resolve(version_);
  } else if (command == "identifier") {
    resolver.resolve(identifier_);
  } else if (command == "framework_version") {
    resolver.resolve(kFrameworkVersion);
  } else if (command == "supports_multiple_windows") {
    resolver.resolve(true);
  } else if (command == "bundle_type") {
    // The packaging format is not recorded in a Linux build.
    resolver.resolve(nullptr);
  } else if (command == "register_listener" || command == "remove_listener" ||
             command == "app_hide" || command == "app_show" ||
             command == "default_window_icon" || command == "exit" ||
             command == "fetch_data_store_identifiers" || command == "remove_data_store" ||
             command == "set_app_theme" || command == "set_dock_visibility") {
    // These known commands are rejected with not_supported_text instead of falling through, so the
    // page gets a reason rather than an unknown-command failure.
    resolver.reject(not_supported_text(name(), command));
  } else {
    // Unknown names are left for the caller to handle.
    return false;
  }
  return true;
}

}  // namespace velna::framework
