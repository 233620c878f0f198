/*
 * Assembles the compiled-in settings into the framework Context. Site, start page and API base
 * come from build values and are cached in function-local statics on first call. The updater
 * settings and the permission table derive from them. build_app_context adds the embedded icon and
 * the parsed version, and throws if the start page or the version does not parse.
 */
#include "config/app_config.h"

#include <stdexcept>

#include "build_values.h"
#include "config/permission_table.h"
#include "framework/icon.h"
#include "platform/embedded.h"

VELNA_DECLARE_EMBEDDED(velna_icon_ico)

namespace velna::config {

const std::string& site() {
  // Built on first call and shared afterwards; start_url reads it, so both keep the same site for
  // the whole run.
  static const std::string value = build::site;
  return value;
}

const std::string& start_url() {
  static const std::string value = "https://" + site() + "/start";
  return value;
}

const std::string& api_base() {
  static const std::string value = build::api_base;
  return value;
}

Json updater_config() {
  Json updater = Json::object();
  updater["endpoints"] =
      Json::array({api_base() + "/releases/windows/latest.json?current={{current_version}}"});
  updater["pubkey"] = build::pubkey;
  updater["windows"] = Json{{"installMode", "passive"}};
  return updater;
}

std::optional<framework::Icon> load_default_window_icon(int width, int height) {
  // Zero or negative sizes fall back to 32, so (0, 0) asks for a 32x32 image.
  if (width <= 0) width = 32;
  if (height <= 0) height = 32;
  return framework::decode_icon(velna_icon_ico_text(), width, height);
}

framework::Context build_app_context(std::map<std::string, std::string> assets) {
  framework::Context context;
  auto& config = context.config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kIdentifier;
  config.capabilities = {"default"};
  auto frontend = framework::Url::parse(start_url());
  if (!frontend) throw std::runtime_error("start_url does not parse: " + frontend.error());
  config.frontend_url = *frontend;
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.ico"};
  config.license_file = "installer/license.txt";
  config.plugins["updater"] = updater_config();

  context.assets = std::move(assets);
  // The window system reports no icon size here; the fallback size applies.
  context.default_window_icon = load_default_window_icon(0, 0);

  auto version = framework::SemVer::parse(kVersion);
  if (!version) throw std::runtime_error("version does not parse");
  context.package_info = {kProductName, *version, "", "", "velna-desktop"};

  context.permission_table = build_permission_table(site());
  return context;
}

}  // namespace velna::config
