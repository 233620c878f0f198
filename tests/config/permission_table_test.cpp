// The resolved permission table, checked against the published tables written out as data.
#include "config/permission_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/app_config.h"

namespace velna::config {
namespace {

using framework::CheckedOrigin;
using framework::CommandKey;

// The granted commands per plugin, as published.
const std::map<std::string, std::set<std::string>> kGranted = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "framework_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
      "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"opener", {"open_url"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"process", {"restart"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
      "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
      "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
};

// Namespace -> {commands, permissions, default set size}.
struct NamespaceCounts {
  // Distinct commands named in any allow or deny list of the namespace's permissions.
  std::size_t commands;
  // Each command has one allow and one deny permission, so this is usually twice commands; opener
  // has 7 from 3 commands because of its extra allow-default-urls.
  std::size_t permissions;
  // Size of the namespace's "default" set; core has no permissions of its own but 9 default
  // members, the first of them being core:path's default set.
  std::size_t default_members;
};
// Summed over all 13 namespaces this gives 174 commands and 349 permissions: 2 × 174 plus opener's
// one scope-only permission.
const std::map<std::string, NamespaceCounts> kCounts = {
    {"core", {0, 0, 9}},           {"core:app", {16, 32, 8}},    {"core:event", {4, 8, 4}},
    {"core:image", {5, 10, 5}},    {"core:menu", {22, 44, 22}},  {"core:path", {8, 16, 8}},
    {"core:resources", {1, 2, 1}}, {"core:tray", {12, 24, 12}},  {"core:webview", {18, 36, 4}},
    {"core:window", {79, 158, 28}}, {"opener", {3, 7, 3}},       {"process", {2, 4, 2}},
    {"updater", {4, 8, 4}},
};

// Host and port the table is built for; every remote grant pattern below is derived from it.
const std::string kSite = "localhost:8443";

class PermissionTableTest : public ::testing::Test {
 protected:
  // Built again for each test, so a test that changes its table cannot affect another.
  framework::PermissionTable table = build_permission_table(kSite);
};

// Takes the union of allow and deny lists, and the set drops duplicates, so allow-x and deny-x
// together count x once.
std::set<std::string> commands_of(const framework::PermissionManifest& manifest) {
  std::set<std::string> commands;
  for (const auto& [id, permission] : manifest.permissions) {
    commands.insert(permission.allow.begin(), permission.allow.end());
    commands.insert(permission.deny.begin(), permission.deny.end());
  }
  return commands;
}

TEST_F(PermissionTableTest, ManifestsHaveThePublishedCounts) {
  ASSERT_EQ(table.manifests.size(), 13u);
  std::size_t commands = 0, permissions = 0;
  // Fails if a manifest name is missing from kCounts; with the size check above, the names must be
  // exactly kCounts' 13 keys.
  for (const auto& [name, manifest] : table.manifests) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(kCounts.contains(name));
    const auto& expected = kCounts.at(name);
    EXPECT_EQ(commands_of(manifest).size(), expected.commands);
    EXPECT_EQ(manifest.permissions.size(), expected.permissions);
    ASSERT_TRUE(manifest.default_set);
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    EXPECT_EQ(manifest.default_set->permissions.size(), expected.default_members);
    EXPECT_TRUE(manifest.permission_sets.empty());
    EXPECT_FALSE(manifest.global_scope_schema);
    for (const auto& [id, permission] : manifest.permissions) {
      EXPECT_EQ(permission.identifier, id);
      EXPECT_FALSE(permission.description);
      EXPECT_FALSE(permission.platforms);
      EXPECT_FALSE(permission.version);
      EXPECT_FALSE(permission.scope_deny);
    }
    // A command named in two namespaces would be counted once for each, which the totals 174 and
    // 349 rely on.
    commands += commands_of(manifest).size();
    permissions += manifest.permissions.size();
  }
  EXPECT_EQ(commands, 174u);
  EXPECT_EQ(permissions, 349u);
}

TEST_F(PermissionTableTest, EveryCommandHasAllowAndDenyPermissions) {
  for (const auto& [name, manifest] : table.manifests) {
    for (const auto& command : commands_of(manifest)) {
      std::string dashed = command;
      // The permission names use dashes where the command uses underscores: "remove_at" is found
      // as "allow-remove-at" and "deny-remove-at".
      std::ranges::replace(dashed, '_', '-');
      SCOPED_TRACE(name + " " + command);
      ASSERT_TRUE(manifest.permissions.contains("allow-" + dashed));
      ASSERT_TRUE(manifest.permissions.contains("deny-" + dashed));
      EXPECT_EQ(manifest.permissions.at("allow-" + dashed).allow, std::vector{command});
      // An allow permission must deny nothing; the deny permission's allow list is not checked.
      EXPECT_TRUE(manifest.permissions.at("allow-" + dashed).deny.empty());
      EXPECT_EQ(manifest.permissions.at("deny-" + dashed).deny, std::vector{command});
    }
  }
}

TEST_F(PermissionTableTest, OpenerDefaultUrlsWidensTheScopeOnly) {
  const auto& opener = table.manifests.at("opener");
  // This permission grants no command, only scope entries; the scope the capability attaches to
  // open_url (checked below) is narrower, with https and mailto only.
  const auto& urls = opener.permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allow.empty());
  EXPECT_TRUE(urls.deny.empty());
  ASSERT_TRUE(urls.scope_allow);
  EXPECT_EQ(Json(*urls.scope_allow),
            Json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_EQ(opener.default_set->permissions,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir",
                                      "allow-default-urls"}));
  EXPECT_EQ(table.manifests.at("core").default_set->permissions.front(), "core:path:default");
}

TEST_F(PermissionTableTest, AllowedCommandsAreTheGrantedList) {
  std::map<std::string, std::set<std::string>> granted;
  // Flattens the grants into plugin → commands; plugins appear without the "core:" prefix.
  for (const auto& [key, grants] : table.allowed_commands) granted[key.plugin].insert(key.command);
  EXPECT_EQ(granted, kGranted);
  // 98 is the sum of kGranted's list sizes: 8 + 4 + 5 + 22 + 1 + 8 + 1 + 1 + 12 + 4 + 4 + 28.
  EXPECT_EQ(table.allowed_commands.size(), 98u);
  EXPECT_TRUE(table.denied_commands.empty());
  EXPECT_TRUE(table.global_scopes.empty());
}

TEST_F(PermissionTableTest, EveryGrantIsLocalSiteAndWwwSiteInMain) {
  for (const auto& [key, grants] : table.allowed_commands) {
    SCOPED_TRACE(key.plugin + "." + key.command);
    ASSERT_EQ(grants.size(), 3u);
    EXPECT_TRUE(grants[0].context.local);
    EXPECT_EQ(grants[1].context, (framework::ExecutionContext{false, "https://localhost:8443/*"}));
    EXPECT_EQ(grants[2].context,
              (framework::ExecutionContext{false, "https://www.localhost:8443/*"}));
    // Only opener.open_url carries a scope, with id 1; every other grant has none.
    const bool scoped = key == CommandKey{"opener", "open_url"};
    for (const auto& grant : grants) {
      EXPECT_EQ(grant.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_EQ(grant.scope_id, scoped ? std::optional<int>(1) : std::nullopt);
    }
  }
  ASSERT_EQ(table.command_scopes.size(), 1u);
  // Scope 1 admits only https and mailto addresses, the same two prefixes open_external accepts
  // before calling the opener.
  EXPECT_EQ(Json(table.command_scopes.at(1).allow),
            Json::parse(R"([{"url":"https://*"},{"url":"mailto:*"}])"));
  EXPECT_TRUE(table.command_scopes.at(1).deny.empty());
}

TEST_F(PermissionTableTest, ProgramCommandsGetTheCapabilitysContexts) {
  // The program's own commands get the same three contexts as the plugin grants, in the same
  // order.
  ASSERT_EQ(table.program_command_grants.size(), 3u);
  EXPECT_TRUE(table.program_command_grants[0].context.local);
  EXPECT_EQ(table.program_command_grants[1].context.url_pattern, "https://localhost:8443/*");
  EXPECT_EQ(table.program_command_grants[2].context.url_pattern, "https://www.localhost:8443/*");
}

TEST_F(PermissionTableTest, CheckerAdmitsTheSiteAndRefusesOthers) {
  struct Case {
    std::string command;  // plugin.command
    std::string window;
    std::string url;
    bool local;
    bool admitted;
  };
  const Case cases[] = {
      {"updater.check", "main", "https://localhost:8443/start", false, true},
      {"process.restart", "main", "https://localhost:8443/start", false, true},
      {"event.listen", "main", "https://www.localhost:8443/a/b?c#d", false, true},
      {"app.version", "main", "https://localhost:8443/", true, true},
      {"app.version", "main", "about:blank", true, true},  // local pages fit the local grant
      {"process.exit", "main", "https://localhost:8443/start", false, false},
      {"window.close", "main", "https://localhost:8443/start", false, false},
      {"window.hide", "main", "https://localhost:8443/start", false, false},
      {"window.create", "main", "https://localhost:8443/start", false, false},
      {"webview.create_webview_window", "main", "https://localhost:8443/", false, false},
      {"opener.open_path", "main", "https://localhost:8443/start", false, false},
      {"app.version", "other", "https://localhost:8443/start", false, false},
      {"app.version", "main", "https://127.0.0.1:8443/start", false, false},
      {"opener.open_url", "main", "https://evil.example/start", false, false},
      {"app.version", "main", "https://other.localhost:8443/start", false, false},
      {"app.version", "main", "https://www.www.localhost:8443/start", false, false},
      {"app.version", "main", "http://localhost:8443/start", false, false},
      {"app.version", "main", "https://localhost:8444/start", false, false},
      {"app.version", "main", "https://localhost/start", false, false},
      {"app.version", "main", "https://localhost:8443.evil.example/", false, false},
      {"app.version", "main", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.window + " " + c.url);
    // Every case has a dot, so the split always gives a plugin and a command.
    const auto dot = c.command.find('.');
    const CommandKey key{c.command.substr(0, dot), c.command.substr(dot + 1)};
    auto scopes = framework::check_command(table, key, CheckedOrigin{c.window, c.url, c.local});
    // A refusal is an empty result, and only its presence is compared here, not the scopes it
    // carries.
    EXPECT_EQ(scopes.has_value(), c.admitted);
  }
}

TEST_F(PermissionTableTest, OpenUrlReceivesScopeOne) {
  auto scopes = framework::check_command(
      table, {"opener", "open_url"}, CheckedOrigin{"main", "https://localhost:8443/x", false});
  ASSERT_TRUE(scopes);
  ASSERT_EQ(scopes->size(), 1u);  // the remote grant; the page is not local here
  EXPECT_EQ(Json((*scopes)[0].allow), Json::parse(R"([{"url":"https://*"},{"url":"mailto:*"}])"));
}

TEST_F(PermissionTableTest, DeniedCommandsWinOverAllowed) {
  // A capability that allows and denies the same command refuses it.
  auto capability = default_capability(kSite);
  // Naming both permissions for process.exit puts the command in both the allowed and the denied
  // tables, as the two sizes below show, and the check must still refuse it.
  capability.permissions = {{"process:allow-exit", std::nullopt, std::nullopt},
                            {"process:deny-exit", std::nullopt, std::nullopt}};
  auto resolved = resolve_permission_table(permission_manifests(), capability);
  EXPECT_EQ(resolved.allowed_commands.size(), 1u);
  EXPECT_EQ(resolved.denied_commands.size(), 1u);
  EXPECT_FALSE(framework::check_command(resolved, {"process", "exit"},
                                        CheckedOrigin{"main", "https://localhost:8443/", false}));
}

TEST_F(PermissionTableTest, UnresolvableReferencesFailTheBuild) {
  // Covers an unknown namespace, an unknown permission in a known namespace and an unknown
  // permission in core:app; each must throw rather than be skipped.
  for (const char* reference : {"nothing:default", "process:allow-everything", "core:app:none"}) {
    auto capability = default_capability(kSite);
    capability.permissions = {{reference, std::nullopt, std::nullopt}};
    EXPECT_THROW(resolve_permission_table(permission_manifests(), capability), std::runtime_error)
        << reference;
  }
  auto capability = default_capability(kSite);
  // A context whose pattern is not a URL pattern also fails the resolution.
  capability.contexts.push_back({false, "no pattern"});
  EXPECT_THROW(resolve_permission_table(permission_manifests(), capability), std::runtime_error);
}

TEST(AppContextTest, CarriesTheTableForTheConfiguredSite) {
  auto context = build_app_context({});
  EXPECT_EQ(context.permission_table.allowed_commands.size(), 98u);
  // Index 1 is the site grant of whichever command sorts first, built from the configured site()
  // rather than the fixture's kSite.
  EXPECT_EQ(context.permission_table.allowed_commands.begin()->second[1].context.url_pattern,
            "https://" + site() + "/*");
}

}  // namespace
}  // namespace velna::config
