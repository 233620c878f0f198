// Semantic versions (SemVer 2.0) as the configuration and the update manifest carry them, and
// their order. Pure functions, thread-safe; a unit of its own so that readers of outside input
// can use it without the rest of the framework.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Semantic-version order: negative, zero or positive as a is older, equal or newer than b;
// nothing when either does not parse. Build metadata does not count.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace velna::framework
