// The compiled-in application context the framework is built from: configuration record,
// package information, web assets, default window icon and permission table.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/acl.h"
#include "framework/ico.h"
#include "framework/json.h"
#include "framework/url.h"

namespace velna::framework {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  // Strict SemVer 2.0: "MAJOR.MINOR.PATCH[-pre][+build]", numbers without leading zeros, the
  // pre-release and build made of non-empty dot-separated identifiers of [0-9A-Za-z-].
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct WindowConfig {
  std::string label;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;      // windows the framework opens by itself
  std::vector<std::string> capabilities;  // references by identifier
  std::optional<std::string> csp;
  Url frontend_url;
  std::optional<Url> dev_url;
  std::vector<std::string> bundle_icons;
  std::string license_file;
  std::map<std::string, Json> plugins;  // plugin name -> settings object
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Context {
  AppConfig config;
  PackageInfo package_info;
  std::map<std::string, std::string> assets;  // path -> bytes
  std::optional<Icon> default_window_icon;
  PermissionTable permission_table;
};

}  // namespace velna::framework
