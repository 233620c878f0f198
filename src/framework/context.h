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
#include "framework/semver.h"
#include "framework/url.h"

namespace velna::framework {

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
