// The permission table: which plugin commands the studio's pages may call in the window
// "main". It is resolved at start-up from the published permission manifests of the 13
// plugin namespaces and the program's one capability, "default".
//
// Plugin commands are keyed by the plugin's name and the command's name; the page invokes
// them as "plugin.command" ("opener.open_url", "app.version", "event.listen"). A core
// namespace "core:app" belongs to the plugin "app".
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/acl.h"

namespace velna::config {

// One permission the capability takes, by reference ("core:default", "process:allow-restart"),
// with the scope given together with it, if any.
struct CapabilityPermission {
  std::string reference;
  std::optional<std::vector<Json>> scope_allow;
  std::optional<std::vector<Json>> scope_deny;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // wildcard patterns over window labels
  std::vector<std::string> webviews;
  std::vector<framework::ExecutionContext> contexts;  // in the order grants are made
  std::vector<CapabilityPermission> permissions;
};

// The published permissions of the 13 namespaces, keyed by namespace name.
std::map<std::string, framework::PermissionManifest> permission_manifests();

// The capability "default" for the studio's site (host with an optional port): local pages,
// then "https://" + site + "/*", then the same with "www." before the host; window "main".
Capability default_capability(const std::string& site);

// Resolves capability against manifests: sets are expanded, each allowed command gets one
// grant per context, scopes are numbered from 1. Throws std::runtime_error when a reference
// or a pattern does not resolve (the values given always do).
framework::PermissionTable resolve_permission_table(
    std::map<std::string, framework::PermissionManifest> manifests, const Capability& capability);

// The whole table for the studio's site (host[:port]). The capability's grants are also
// recorded for the program's own commands (see PermissionTable::program_command_grants).
framework::PermissionTable build_permission_table(const std::string& site);

}  // namespace velna::config
