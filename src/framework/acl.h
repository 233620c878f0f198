// The permission table that admits a page's plugin commands, and its checker.
// Plugin commands are named "plugin.command" (e.g. "opener.open_url", "app.version"); the
// page's bridge invokes them by that name. Every other name is one of the program's commands.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"

namespace velna::framework {

// Where a grant applies: the program's own content, or remote pages whose address matches a
// URL pattern ("https://host/*" style, "*" matching any run of characters).
struct ExecutionContext {
  bool local = false;
  std::string url_pattern;  // remote only

  friend bool operator==(const ExecutionContext&, const ExecutionContext&) = default;
};

struct CommandGrant {
  ExecutionContext context;
  std::vector<std::string> windows;   // wildcard patterns over window labels
  std::vector<std::string> webviews;  // wildcard patterns over webview labels
  std::optional<int> scope_id;
};

struct CommandScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<std::vector<Json>> scope_allow;
  std::optional<std::vector<Json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<unsigned> version;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<Json> global_scope_schema;
};

// Key of a command: the plugin's name and the command's name.
struct CommandKey {
  std::string plugin;
  std::string command;
  friend auto operator<=>(const CommandKey&, const CommandKey&) = default;
};

struct PermissionTable {
  std::map<std::string, PermissionManifest> manifests;
  std::map<CommandKey, std::vector<CommandGrant>> allowed_commands;
  std::map<CommandKey, std::vector<CommandGrant>> denied_commands;
  std::map<int, CommandScope> command_scopes;
  std::map<std::string, Json> global_scopes;
  // The capability's grants (contexts and windows) applied to the program's own commands,
  // which have no manifest: a page outside them is refused those commands as well.
  std::vector<CommandGrant> program_command_grants;
};

// Wildcard match where "*" stands for any run of characters ("/" included).
bool wildcard_match(std::string_view pattern, std::string_view text);

// Match of a page address against a remote context's URL pattern ("https://host[:port]/path*"):
// scheme, host and port exactly, the path by wildcard; query and fragment are not constrained.
bool url_pattern_match(std::string_view pattern, std::string_view url);

// Whether pattern has the form url_pattern_match reads: "scheme://authority/path".
bool valid_url_pattern(std::string_view pattern);

// The page a command came from, as the checker sees it.
struct CheckedOrigin {
  std::string window_label;
  std::string url;
  bool local = false;  // the framework counts the page as the program's own content
};

// Whether one grant admits the origin.
bool grant_admits(const CommandGrant& grant, const CheckedOrigin& origin);

// The checker: the scopes handed to the command when admitted, nothing when refused.
std::optional<std::vector<CommandScope>> check_command(const PermissionTable& table,
                                                       const CommandKey& key,
                                                       const CheckedOrigin& origin);

}  // namespace velna::framework
