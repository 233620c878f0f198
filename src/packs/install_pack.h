// Installs one engine pack: downloads its parts into the download folder (reusing parts that
// an earlier install completed, checking every downloaded part's size and SHA-256 while it
// streams in), unpacks them into a staging folder, self-tests the engine, moves the staging
// folder into place, makes it current in "current.json", tells the engine control that the
// pack changed and removes what is no longer needed.
//
// Folders in engines_dir: "download/<variant>-<version>/<part file>" (with "<name>.tmp" while
// a part downloads), "<variant>-<version>.staging" while unpacking and testing, then
// "<variant>-<version>". A failed or cut-off install leaves its download and staging folders
// for the next one to reuse or replace.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/runtime.h"
#include "packs/engine_pack.h"
#include "packs/engine_selftest.h"

namespace velna::packs {

// Attempts per part, and the unit of the waits between them: 3 s, 6 s and 9 s before the
// second, third and fourth attempt.
inline constexpr int kPartAttempts = 4;
inline constexpr std::chrono::seconds kPartRetryUnit{3};
// Connecting to the release server may take this long.
inline constexpr std::chrono::seconds kPartConnectTimeout{20};
// A part transfer that delivers no data for this long fails like a broken connection, so that
// a stalled server cannot keep an install (and with it every later install) waiting forever.
inline constexpr std::chrono::seconds kPartStallTimeout{60};

// What tests change; the program uses the defaults.
struct InstallOptions {
  std::chrono::milliseconds retry_unit = kPartRetryUnit;
  std::chrono::seconds stall_timeout = kPartStallTimeout;
  SelftestLimits selftest;
  // The wait between attempts; the runtime's timer unless a test records the waits.
  std::function<framework::runtime::Task<void>(std::chrono::milliseconds)> sleep;
};

// The name a part downloads under: the extension of its last component replaced by "tmp"
// ("engine.pack.001" -> "engine.pack.tmp", "pack01" -> "pack01.tmp").
std::filesystem::path temporary_part_path(const std::filesystem::path& part_path);

// Installs pack; nothing on success, else the error text. Runs inside an async task; the
// caller makes sure that no other install runs (begin_install).
framework::runtime::Task<std::expected<void, std::string>> install_pack(
    framework::AppHandle app, Pack pack, InstallOptions options = {});

}  // namespace velna::packs
