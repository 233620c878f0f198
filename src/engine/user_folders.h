// The per-user folders (voice models, engine packs) and the installed pack named by
// "current.json". Plain blocking calls without state or locks: every call asks the path
// resolver again, creates the folder again when it is missing and reads the file again.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/paths.h"

namespace velna::engine {

using framework::AppHandle;

// The active pack as "current.json" names it.
struct Installed {
  std::string variant;
  std::string version;
  std::string dir;  // the pack's folder directly inside engines_dir
  friend bool operator==(const Installed&, const Installed&) = default;
};

// The installed pack's engine as engine_call starts it.
struct InstalledEngine {
  std::filesystem::path exe;  // engines_dir / dir / "velna-engine.exe"
  std::string kind;           // "local-" + variant
};

// app data dir + "models", created with its parents. "unknown path" when the base folder
// cannot be had, else the I/O error's text.
std::expected<std::filesystem::path, std::string> models_dir(const framework::PathResolver& paths);
std::expected<std::filesystem::path, std::string> models_dir(const AppHandle& app);

// app local data dir + "engines", created with its parents; failures as models_dir.
std::expected<std::filesystem::path, std::string> engines_dir(const framework::PathResolver& paths);
std::expected<std::filesystem::path, std::string> engines_dir(const AppHandle& app);

// Reads the text of "current.json": one JSON value with only JSON white space around it and
// no byte-order mark; either an object holding "variant", "version" and "dir" exactly once
// each as strings (other keys skipped), or an array of exactly three strings. The failure text
// names the expected shape as "struct Installed".
std::expected<Installed, std::string> read_installed(std::string_view text);

// 1 to 64 ASCII letters, digits, ".", "-" and "_", not beginning with ".".
bool is_pack_folder_name(std::string_view dir);

// The installed pack, or nothing when "current.json" cannot be read or accepted, its dir
// breaks the folder-name rule, or that folder holds neither a file "velna-engine.exe" nor a
// file "velna-engine". Never fails.
std::optional<Installed> read_current(const std::filesystem::path& engines_dir);

// The installed pack's "velna-engine.exe" (which must be a file) and kind, or nothing.
std::optional<InstalledEngine> resolve_installed_engine(const AppHandle& app);

}  // namespace velna::engine
