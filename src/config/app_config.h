// The compiled-in configuration: the program's identity, start page, updater settings and
// permission table, assembled once at start-up into the framework's Context.
#pragma once
#include <map>
#include <string>

#include "framework/context.h"

namespace velna::config {

inline constexpr const char* kProductName = "Velna";
inline constexpr const char* kVersion = "0.1.6";
inline constexpr const char* kIdentifier = "app.velna.desktop";

// "https://" + the studio's site + "/start".
const std::string& start_url();
// The studio's site: host with an optional port.
const std::string& site();
// "https://" + the API server's host, without a trailing "/".
const std::string& api_base();

// The updater's settings object ("endpoints", "pubkey", "windows").
Json updater_config();

// Builds the whole Context; aborts (throws) only if a constant fails to parse.
framework::Context build_app_context(std::map<std::string, std::string> assets);

// The program's icon, decoded to RGBA at the given size, or nothing when it cannot be loaded.
std::optional<framework::Icon> load_default_window_icon(int width, int height);

}  // namespace velna::config
