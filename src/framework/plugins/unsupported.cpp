/*
 * Rejects each command listed, as allowed or denied, in the permission manifest of this plugin's
 * namespace with a "not supported" text. initialize fills the command set; before it, or without a
 * manifest, the set is empty. invoke returns false for any other command, leaving the answer to
 * the framework.
 */
#include "framework/plugins/unsupported.h"

#include "platform/cat.h"

namespace velna::framework {

std::string not_supported_text(std::string_view plugin, std::string_view command) {
  return cat(plugin, ".", command, " is not supported on this platform");
}

std::expected<void, std::string> UnsupportedPlugin::initialize(const Context& context) {
  auto manifest = context.permission_table.manifests.find("core:" + name_);
  if (manifest == context.permission_table.manifests.end()) return {};
  for (const auto& [id, permission] : manifest->second.permissions) {
    commands_.insert(permission.allow.begin(), permission.allow.end());
    commands_.insert(permission.deny.begin(), permission.deny.end());
  }
  return {};
}

bool UnsupportedPlugin::invoke(PluginCall& call) {
  if (!commands_.contains(call.request.command)) return false;
  call.request.resolver.reject(not_supported_text(name_, call.request.command));
  return true;
}

}  // namespace velna::framework
