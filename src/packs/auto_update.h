// The engine update check at start: some time after start it tidies the engines folder and,
// when a pack is installed and the release server now offers another one for this machine
// first, runs an install in the background (the same run the page starts). It reports nothing
// itself; an install it starts reports through the install status.
#pragma once
#include <chrono>

#include "framework/app.h"
#include "framework/runtime.h"
#include "packs/install_pack.h"

namespace velna::packs {

// How long after start the update check waits.
inline constexpr auto kAutoUpdateDelay = std::chrono::seconds(30);

// What tests change; the program uses the defaults.
struct AutoUpdateOptions {
  std::chrono::milliseconds delay = kAutoUpdateDelay;
  InstallOptions install;
};

framework::runtime::Task<void> auto_update_engine(framework::AppHandle app);
framework::runtime::Task<void> auto_update_engine(framework::AppHandle app,
                                                  AutoUpdateOptions options);

// The tidy-up of the update check: with no pack installed every folder in engines_dir but
// "download" goes, else every folder but "download" and the installed pack's. Skipped while
// an install may be running, so that its staging and pack folders stay.
void tidy_engines_dir(const std::filesystem::path& engines_dir,
                      const std::optional<std::string>& installed_dir);

}  // namespace velna::packs
