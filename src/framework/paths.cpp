/*
 * Derives the application's per-user folders from the environment. xdg_home takes the XDG variable
 * when it is absolute, else $HOME plus a fallback, else fails with "unknown path"; each
 * PathResolver method then appends its own components to that base. The only file system access is
 * reading the /proc/self/exe link for executable_dir.
 */
#include "framework/paths.h"

#include <cstdlib>

namespace velna::framework {
namespace {

constexpr const char* kUnknownPath = "unknown path";

// $variable, else fallback under the home folder.
std::expected<std::filesystem::path, std::string> xdg_home(const char* variable,
                                                           const std::filesystem::path& fallback) {
  // A relative XDG path is invalid by the XDG rules and is ignored.
  if (const char* xdg = std::getenv(variable); xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  // HOME must be absolute too; e.g. with HOME=/home/u and XDG_DATA_HOME unset the base is
  // /home/u/.local/share.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / fallback;
  }
  return std::unexpected(kUnknownPath);
}

std::expected<std::filesystem::path, std::string> data_home() {
  return xdg_home("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

}  // namespace

std::expected<std::filesystem::path, std::string> PathResolver::app_data_dir() const {
  auto base = data_home();
  // A failed base is returned unchanged, so callers see "unknown path".
  if (!base) return base;
  // E.g. identifier `ident` under /home/u/.local/share gives /home/u/.local/share/ident.
  return *base / identifier_;
}

std::expected<std::filesystem::path, std::string> PathResolver::app_local_data_dir() const {
  return app_data_dir();
}

std::expected<std::filesystem::path, std::string> PathResolver::app_log_dir() const {
  auto base = app_local_data_dir();
  if (!base) return base;
  // Built on app_local_data_dir, so it is the data folder plus "logs", e.g.
  // /home/u/.local/share/ident/logs.
  return *base / "logs";
}

std::expected<std::filesystem::path, std::string> PathResolver::app_cache_dir() const {
  auto base = xdg_home("XDG_CACHE_HOME", ".cache");
  if (!base) return base;
  return *base / identifier_;
}

std::expected<std::filesystem::path, std::string> PathResolver::resource_dir() const {
  return executable_dir();
}

std::expected<std::filesystem::path, std::string> executable_dir() {
  std::error_code ec;
  // /proc/self/exe is the Linux link to the running binary; without procfs reading it fails and
  // "unknown path" is returned.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(kUnknownPath);
  return exe.parent_path();
}

}  // namespace velna::framework
