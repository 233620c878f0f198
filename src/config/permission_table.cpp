/*
 * Builds the command permission table from a fixed catalogue of plugin namespaces and one
 * capability. permission_manifests turns each namespace's commands into allow- and deny-
 * permissions plus a default set. expand follows a capability's references through sets, possibly
 * across namespaces, down to single permissions. resolve_permission_table then files each allowed
 * or denied command under its plugin and command name, with one grant per execution context and
 * numbered scopes where the capability attaches them.
 */
#include "config/permission_table.h"

#include <set>
#include <stdexcept>
#include <string_view>

#include "platform/cat.h"

namespace velna::config {
namespace {

using framework::CommandGrant;
using framework::CommandKey;
using framework::CommandScope;
using framework::ExecutionContext;
using framework::Permission;
using framework::PermissionManifest;
using framework::PermissionSet;
using framework::PermissionTable;
using Names = std::vector<std::string_view>;

// One namespace as published: every command it has, and its default set. A default set
// member is either a command of this namespace (stands for its "allow-" permission) or,
// for the namespaces that say so, a permission reference written out in full.
struct NamespaceData {
  // The manifest key, and the namespace that bare default members resolve in; command keys use it
  // with a leading "core:" dropped.
  std::string_view name;
  // Each command gets both an "allow-" and a "deny-" permission, whether or not it is in the
  // default set.
  Names commands;
  Names default_allows;   // commands whose "allow-" permission is in the default set
  Names default_members;  // further members, as written ("core:path:default", "allow-open-url")
};

// The framework's core plugins. The default sets list their members in the published order.
const std::vector<NamespaceData>& namespaces() {
  // Built on first call and shared afterwards. The "core" entry has no commands of its own; its
  // default set only names the other core namespaces' default sets, which "core:default" reaches
  // through expand. The "opener" entry writes its default members out in full.
  static const std::vector<NamespaceData> data = {
      {"core", {}, {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
        "fetch_data_store_identifiers", "framework_version", "identifier", "name",
        "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
        "set_dock_visibility", "supports_multiple_windows", "version"},
       {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows"},
       {}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {"listen", "unlisten", "emit", "emit_to"},
       {}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"new", "from_bytes", "from_path", "rgba", "size"},
       {}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"},
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"},
       {}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"},
       {}},
      {"core:resources", {"close"}, {"close"}, {}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
        "webview_position", "webview_show", "webview_size"},
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {}},
      {"core:window",
       {"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
        "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
        "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom",
        "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
        "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
        "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
        "set_enabled", "set_focus", "set_focusable", "set_fullscreen",
        "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events", "set_max_size",
        "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon",
        "set_position", "set_progress_bar", "set_resizable", "set_shadow",
        "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar",
        "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show",
        "start_dragging", "start_resize_dragging", "theme", "title", "toggle_maximize",
        "unmaximize", "unminimize"},
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
        "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
        "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
        "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
        "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"},
       {}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       {},
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"process", {"exit", "restart"}, {"exit", "restart"}, {}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"check", "download", "install", "download_and_install"},
       {}},
  };
  return data;
}

// "open_url" -> "open-url": the identifier form of a command's name.
std::string dashed(std::string_view command) {
  // Only underscores change; dashes and any other characters are kept as they are.
  std::string text(command);
  for (char& c : text) {
    if (c == '_') c = '-';
  }
  return text;
}

Json url_scope(std::string_view pattern) { return Json{{"url", pattern}}; }

// The opener's permission that admits no command but widens its scope to the usual schemes.
Permission opener_default_urls() {
  // Its allow and deny lists stay empty, so resolve_permission_table files no command under it; it
  // only carries the four scope patterns.
  Permission permission;
  permission.identifier = "allow-default-urls";
  permission.scope_allow = std::vector<Json>{url_scope("mailto:*"), url_scope("tel:*"),
                                             url_scope("http://*"), url_scope("https://*")};
  return permission;
}

// "core:path:default" -> {"core:path", "default"}; "allow-version" in namespace ns -> {ns, ...}.
std::pair<std::string, std::string> split_reference(std::string_view reference,
                                                    std::string_view current_namespace) {
  // The last colon splits, so "core:path:default" gives namespace "core:path" and identifier
  // "default". A reference without a colon, such as "allow-version", stays in the current
  // namespace, which is empty for a capability's top-level references.
  const auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {std::string(current_namespace), std::string(reference)};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

// "core:app" -> "app"; "opener" -> "opener".
std::string plugin_of(std::string_view namespace_name) {
  // Only the "core:" prefix is dropped, so the exit commands of "core:app" and "process" become
  // the distinct keys {"app","exit"} and {"process","exit"}.
  constexpr std::string_view core = "core:";
  if (namespace_name.starts_with(core)) return std::string(namespace_name.substr(core.size()));
  return std::string(namespace_name);
}

struct ResolvedPermission {
  std::string namespace_name;
  // Points into the manifests map passed to expand; it is read only inside
  // resolve_permission_table's loop, before that map is moved into the table.
  const Permission* permission;
};

// Expands a reference into the permissions it stands for, sets expanded recursively in order.
void expand(const std::map<std::string, PermissionManifest>& manifests, std::string_view reference,
            std::string_view current_namespace, std::vector<ResolvedPermission>& out,
            int depth = 0) {
  // A reference reached at depth 17 throws, so sets that name each other in a cycle end in an
  // error instead of endless recursion.
  if (depth > 16) throw std::runtime_error(cat("permission set nesting too deep at ", reference));
  auto [ns, identifier] = split_reference(reference, current_namespace);
  auto manifest = manifests.find(ns);
  if (manifest == manifests.end()) {
    throw std::runtime_error(cat("unknown permission namespace ", ns, " in ", reference));
  }
  const PermissionSet* set = nullptr;
  // "default" means the default set only when the namespace has one; otherwise it is looked up
  // like any other name, first among named sets, then among permissions.
  if (identifier == "default" && manifest->second.default_set) {
    set = &*manifest->second.default_set;
  } else if (auto found = manifest->second.permission_sets.find(identifier);
             found != manifest->second.permission_sets.end()) {
    set = &found->second;
  }
  if (set) {
    // Members expand depth-first, in order, with this set's namespace as current. Trace:
    // "core:default" (depth 0) leads to "core:path:default" (1), then to "allow-resolve-directory"
    // (2), which is pushed as core:path's permission.
    for (const auto& member : set->permissions) expand(manifests, member, ns, out, depth + 1);
    return;
  }
  auto permission = manifest->second.permissions.find(identifier);
  if (permission == manifest->second.permissions.end()) {
    // A name that is neither a set nor a permission throws, as does an unknown namespace above;
    // entries already pushed for earlier members stay in out.
    throw std::runtime_error(cat("unknown permission ", ns, ":", identifier));
  }
  out.push_back({ns, &permission->second});
}

}  // namespace

// Rebuilt on every call: each namespace becomes a manifest keyed by its full name, such as
// "core:app".
std::map<std::string, PermissionManifest> permission_manifests() {
  std::map<std::string, PermissionManifest> manifests;
  for (const auto& data : namespaces()) {
    PermissionManifest manifest;
    PermissionSet default_set{"default", "", {}};
    for (auto command : data.commands) {
      Permission allow;
      // For example, "set_app_theme" gives "allow-set-app-theme", which allows set_app_theme, and
      // "deny-set-app-theme", which denies it; the command names inside the lists keep their
      // underscores.
      allow.identifier = "allow-" + dashed(command);
      allow.allow = {std::string(command)};
      Permission deny;
      deny.identifier = "deny-" + dashed(command);
      deny.deny = {std::string(command)};
      manifest.permissions.emplace(allow.identifier, allow);
      manifest.permissions.emplace(deny.identifier, deny);
    }
    if (data.name == "opener") {
      manifest.permissions.emplace("allow-default-urls", opener_default_urls());
    }
    // Default allows come first and written-out members after, each group in the catalogue's
    // order.
    for (auto command : data.default_allows) {
      default_set.permissions.push_back("allow-" + dashed(command));
    }
    for (auto member : data.default_members) default_set.permissions.emplace_back(member);
    manifest.default_set = std::move(default_set);
    manifests.emplace(std::string(data.name), std::move(manifest));
  }
  return manifests;
}

Capability default_capability(const std::string& site) {
  Capability capability;
  capability.identifier = "default";
  capability.windows = {"main"};
  // The local context has an empty pattern, which resolve_permission_table does not check; the two
  // remote patterns must pass valid_url_pattern.
  capability.contexts = {
      ExecutionContext{true, ""},
      ExecutionContext{false, "https://" + site + "/*"},
      ExecutionContext{false, "https://www." + site + "/*"},
  };
  // Only the opener entry brings scope patterns, so it alone gets a command scope; the other three
  // resolve with no scope.
  capability.permissions = {
      {"core:default", std::nullopt, std::nullopt},
      {"opener:allow-open-url", std::vector<Json>{url_scope("https://*"), url_scope("mailto:*")},
       std::nullopt},
      {"process:allow-restart", std::nullopt, std::nullopt},
      {"updater:default", std::nullopt, std::nullopt},
  };
  return capability;
}

PermissionTable resolve_permission_table(std::map<std::string, PermissionManifest> manifests,
                                         const Capability& capability) {
  // Every remote pattern is checked before anything is built, so a bad one throws and no partial
  // table is returned.
  for (const auto& context : capability.contexts) {
    if (!context.local && !framework::valid_url_pattern(context.url_pattern)) {
      throw std::runtime_error("invalid URL pattern " + context.url_pattern);
    }
  }
  PermissionTable table;
  // One grant per context, each with the capability's windows, its webviews and the given scope;
  // the three default contexts give three grants.
  auto grants_for = [&](std::optional<int> scope_id) {
    std::vector<CommandGrant> grants;
    for (const auto& context : capability.contexts) {
      grants.push_back(CommandGrant{context, capability.windows, capability.webviews, scope_id});
    }
    return grants;
  };
  auto add = [](std::vector<CommandGrant>& to, const std::vector<CommandGrant>& grants) {
    to.insert(to.end(), grants.begin(), grants.end());
  };

  for (const auto& entry : capability.permissions) {
    std::optional<int> scope_id;
    if (entry.scope_allow || entry.scope_deny) {
      // Scope ids count from 1 in the order that scoped entries appear: the first gets 0 + 1 = 1,
      // the next 2. Unscoped entries take no id, so the ids have no gaps.
      scope_id = static_cast<int>(table.command_scopes.size()) + 1;
      table.command_scopes.emplace(
          *scope_id, CommandScope{entry.scope_allow.value_or(std::vector<Json>{}),
                                  entry.scope_deny.value_or(std::vector<Json>{})});
    }
    std::vector<ResolvedPermission> resolved;
    // Top-level references start in the empty namespace, so each must name its namespace, as
    // "updater:default" does.
    expand(manifests, entry.reference, "", resolved);
    const auto grants = grants_for(scope_id);
    for (const auto& [ns, permission] : resolved) {
      const std::string plugin = plugin_of(ns);
      for (const auto& command : permission->allow) {
        // operator[] creates the key on first use, and grants from several entries for one command
        // are appended. Trace: "opener:allow-open-url" resolves to one permission allowing
        // open_url, so {"opener","open_url"} gains three grants with scope id 1.
        add(table.allowed_commands[CommandKey{plugin, command}], grants);
      }
      for (const auto& command : permission->deny) {
        // Only "deny-" permissions fill deny lists; they land in a separate map under the same
        // kind of key.
        add(table.denied_commands[CommandKey{plugin, command}], grants);
      }
    }
  }
  // Unscoped grants, one per context, built from the same contexts once the loop is done.
  table.program_command_grants = grants_for(std::nullopt);
  table.manifests = std::move(manifests);
  return table;
}

PermissionTable build_permission_table(const std::string& site) {
  // The manifests are rebuilt on each call and passed by value, so every table owns its own copy.
  return resolve_permission_table(permission_manifests(), default_capability(site));
}

}  // namespace velna::config
