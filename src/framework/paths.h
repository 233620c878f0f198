// The path resolver: the per-user folders of the application, following the XDG base
// directories ($XDG_DATA_HOME, else ~/.local/share) with the application identifier as the
// last component. Roaming and local data are the same folder on Linux. Nothing is created.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace velna::framework {

class PathResolver {
 public:
  explicit PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}

  // Each fails with "unknown path" when the base folder cannot be had.
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const;
  std::expected<std::filesystem::path, std::string> app_log_dir() const;  // local data + "logs"
  // $XDG_CACHE_HOME, else ~/.cache, + the identifier.
  std::expected<std::filesystem::path, std::string> app_cache_dir() const;
  // The folder of the running executable.
  std::expected<std::filesystem::path, std::string> resource_dir() const;

 private:
  std::string identifier_;
};

// The folder that holds the running executable, or "unknown path".
std::expected<std::filesystem::path, std::string> executable_dir();

}  // namespace velna::framework
