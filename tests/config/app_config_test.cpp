// The compiled-in configuration, as the framework and the program read it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "build_values.h"
#include "config/app_config.h"
#include "framework/app.h"
#include "framework/plugins/updater.h"
#include "reference_image.h"

namespace velna::config {
namespace {

// Reads the context built from an empty argument, as run does, and checks every identity and
// updater field it sets.
TEST(AppConfig, HoldsTheProgramsIdentityAndUpdaterSettings) {
  const framework::Context context = build_app_context({});
  const auto& config = context.config;
  EXPECT_EQ(config.product_name, "Velna");
  EXPECT_EQ(config.version, "0.1.6");
  EXPECT_EQ(config.identifier, "app.velna.desktop");
  EXPECT_TRUE(config.windows.empty());
  EXPECT_EQ(config.capabilities, std::vector<std::string>{"default"});
  EXPECT_FALSE(config.csp);
  EXPECT_FALSE(config.dev_url);
  // The frontend address is start_url, which is the build's site with "/start" appended.
  EXPECT_EQ(config.frontend_url.text, start_url());
  EXPECT_EQ(start_url(), "https://" + std::string(build::site) + "/start");
  EXPECT_EQ(config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.ico"}));
  EXPECT_EQ(config.license_file, "installer/license.txt");
  EXPECT_TRUE(context.assets.empty());

  ASSERT_EQ(config.plugins.size(), 1u);
  const Json& updater = config.plugins.at("updater");
  // Keys in byte order, exactly these three.
  EXPECT_EQ(updater.dump().substr(0, 14), R"({"endpoints":[)");
  EXPECT_EQ(updater["endpoints"],
            Json::array({api_base() + "/releases/windows/latest.json?current={{current_version}}"}));
  EXPECT_EQ(updater["windows"], (Json{{"installMode", "passive"}}));
  const std::string pubkey = updater["pubkey"];
  // The public key is 152 characters long and must match the value compiled into the build.
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_EQ(pubkey, build::pubkey);
  EXPECT_EQ(updater.size(), 3u);
}

TEST(AppConfig, PackageInfoAndIcon) {
  const framework::Context context = build_app_context({});
  const auto& package = context.package_info;
  EXPECT_EQ(package.name, "Velna");
  EXPECT_EQ(package.version.to_string(), "0.1.6");
  EXPECT_EQ(package.package_name, "velna-desktop");
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "");

  ASSERT_TRUE(context.default_window_icon);
  EXPECT_EQ(context.default_window_icon->width, 32);
  EXPECT_EQ(context.default_window_icon->height, 32);
  // The system reports no icon size here: the icon file's own 32x32 entry, pixel for pixel.
  const auto entry = test::imagemagick_rgba(VELNA_ICON_ICO, 2);
  // 32 × 32 pixels × 4 bytes (RGBA) = 4096 bytes; a shorter result means the reference could not
  // be read, which the message points to.
  ASSERT_EQ(entry.size(), 32u * 32u * 4u) << "ImageMagick's convert reads the reference";
  EXPECT_TRUE(context.default_window_icon->rgba == entry);
}

TEST(AppConfig, ApiBaseIsHttpsWithoutTrailingSlash) {
  EXPECT_TRUE(api_base().starts_with("https://"));
  EXPECT_FALSE(api_base().ends_with("/"));
}

TEST(AppConfig, PerUserFoldersEndInTheIdentifier) {
  // Points the per-user folders at a temporary place on systems that follow the XDG base directory
  // rules, so the build does not touch real user folders.
  setenv("XDG_DATA_HOME", "/tmp/velna-config-test", 1);
  auto app = framework::Builder().build(build_app_context({}));
  ASSERT_TRUE(app);
  EXPECT_EQ(app.value()->path().app_data_dir()->filename(), "app.velna.desktop");
  EXPECT_EQ(app.value()->path().app_local_data_dir()->filename(), "app.velna.desktop");
  // The log folder sits one level below a folder named by the identifier, so its parent is
  // checked.
  EXPECT_EQ(app.value()->path().app_log_dir()->parent_path().filename(), "app.velna.desktop");
}

TEST(AppConfig, TheUpdaterPluginReadsItsSettingsAtBuild) {
  auto updater = std::make_shared<framework::UpdaterPlugin>();
  auto app = framework::Builder().plugin(updater).build(build_app_context({}));
  ASSERT_TRUE(app);
  EXPECT_EQ(updater->pubkey(), build::pubkey);
  ASSERT_EQ(updater->endpoints().size(), 1u);

  // Settings the updater cannot read fail the build.
  framework::Context broken = build_app_context({});
  // With the key removed, the build fails with the plugin's own message, prefixed by "plugin
  // updater: ".
  broken.config.plugins["updater"].erase("pubkey");
  auto failed = framework::Builder()
                    .plugin(std::make_shared<framework::UpdaterPlugin>())
                    .build(std::move(broken));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "plugin updater: updater pubkey missing");
}

}  // namespace
}  // namespace velna::config
