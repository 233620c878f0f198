// Small text helpers shared by the subsystems.
#pragma once
#include <string_view>

namespace velna::platform {

// Removes leading and trailing characters with the Unicode White_Space property
// (ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). The input must be valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

// True when text is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace velna::platform
