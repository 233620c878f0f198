// Semantic versions as the update manifest and the configuration carry them, and their order.
#include <cstdint>
#include <string_view>

#include "../fuzz_support.h"
#include "framework/semver.h"

namespace {

using velna::fuzz::require;

bool identifier_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated, none empty, of [0-9A-Za-z-]; numeric pre-release identifiers without a
// leading zero.
void require_identifiers(std::string_view text, bool pre_release) {
  if (text.empty()) return;
  for (;;) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    require(!part.empty(), "an empty identifier");
    bool numeric = true;
    for (char c : part) {
      require(identifier_character(c), "a character outside the identifiers");
      numeric = numeric && c >= '0' && c <= '9';
    }
    if (pre_release) require(!numeric || part == "0" || part[0] != '0', "a leading zero");
    if (dot == std::string_view::npos) return;
    text = text.substr(dot + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velna::framework::SemVer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto version = SemVer::parse(text)) {
    // A strict reading leaves nothing out: the text is exactly its version's text.
    require(version->to_string() == text, "a version that does not print as read");
    require_identifiers(version->pre_release, true);
    require_identifiers(version->build, false);
  }

  // Two versions split at the first line break: their order is one order.
  const auto split = text.find('\n');
  if (split == std::string_view::npos) return 0;
  const std::string_view a = text.substr(0, split), b = text.substr(split + 1);
  const auto ab = velna::framework::compare_versions(a, b);
  const auto ba = velna::framework::compare_versions(b, a);
  require(ab.has_value() == ba.has_value(), "a pair compared one way only");
  if (ab) {
    require(*ab == -*ba, "an order that is not antisymmetric");
    require(velna::framework::compare_versions(a, a) == 0, "a version unequal to itself");
  }
  return 0;
}
