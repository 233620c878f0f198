/*
 * Parses SemVer text by splitting off the build metadata at the first '+', then the pre-release at
 * the first '-', then reading the three numeric fields. Parsed versions are ordered by major,
 * minor, patch and then pre-release, and build metadata is ignored. The helpers validate
 * identifiers and compare pre-releases on string_view slices of the input.
 */
#include "framework/semver.h"

#include <algorithm>
#include <charconv>

namespace velna::framework {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_character(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool parse_number(std::string_view part, std::uint64_t& out) {
  // Empty fields and leading zeros are refused ("01"), while a lone "0" passes; from_chars also
  // fails on a value that overflows std::uint64_t.
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  if (!std::ranges::all_of(part, is_digit)) return false;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && end == part.data() + part.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty. In a pre-release a numeric identifier
// has no leading zero, since it is compared as a number.
bool valid_identifiers(std::string_view text, bool pre_release) {
  // Each pass takes one dot-separated part, so "a..b" or a trailing dot yields an empty part and
  // fails.
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || !std::ranges::all_of(part, is_identifier_character)) return false;
    // Only all-digit pre-release parts are held to no leading zero: "01" fails, while "0a" and a
    // build part "001" pass.
    if (pre_release && part.size() > 1 && part[0] == '0' && std::ranges::all_of(part, is_digit)) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    text = text.substr(dot + 1);
  }
}

// Compares dot-separated pre-release identifiers: numbers by value and below words; a version
// without a pre-release is above one with it.
int compare_pre_release(std::string_view a, std::string_view b) {
  // An empty side has no pre-release and ranks higher: ("", "alpha") gives 1, and ("alpha", "")
  // gives -1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  auto next = [](std::string_view& text) {
    const auto dot = text.find('.');
    auto part = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    return part;
  };
  auto numeric = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  while (!a.empty() && !b.empty()) {
    auto x = next(a), y = next(b);
    if (numeric(x) && numeric(y)) {
      // Without leading zeros, a shorter number is smaller, and numbers of equal length compare as
      // text in numeric order: "9" < "10" by length, "12" < "19" by text.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    } else if (numeric(x) != numeric(y)) {
      // A numeric identifier ranks below an alphanumeric one: "1" < "alpha".
      return numeric(x) ? -1 : 1;
    }
    // Other identifiers compare by character code, so "Beta" < "alpha".
    if (x != y) return x < y ? -1 : 1;
  }
  // When all shared identifiers are equal, the one with fewer ranks lower: "alpha" < "alpha.1".
  return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer version;
  // The build is split off first, so a '-' inside the build ("1.0.0+a-b") does not start a
  // pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = text.substr(plus + 1);
    if (!valid_identifiers(version.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The first '-' left must start the pre-release, since the numeric fields hold none; later
  // dashes stay inside it: "1.0.0-rc-1" gives "rc-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = text.substr(dash + 1);
    if (!valid_identifiers(version.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto dot1 = text.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const auto dot2 = text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, dot1), version.major) ||
      !parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1), version.minor) ||
      !parse_number(text.substr(dot2 + 1), version.patch)) {
    return std::nullopt;
  }
  return version;
}

std::string SemVer::to_string() const {
  std::string text =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // Fields are stored exactly as parsed and numbers have no leading zeros, so a parsed version
  // prints back as the text it came from.
  if (!pre_release.empty()) text += "-" + pre_release;
  if (!build.empty()) text += "+" + build;
  return text;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = SemVer::parse(a), y = SemVer::parse(b);
  // Either side failing to parse gives nothing; "1.0.0+a" against "1.0.0+b" gives 0, since build
  // metadata is never compared.
  if (!x || !y) return std::nullopt;
  if (x->major != y->major) return x->major < y->major ? -1 : 1;
  if (x->minor != y->minor) return x->minor < y->minor ? -1 : 1;
  if (x->patch != y->patch) return x->patch < y->patch ? -1 : 1;
  return compare_pre_release(x->pre_release, y->pre_release);
}

}  // namespace velna::framework
