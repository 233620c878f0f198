// Text helpers for input from outside: UTF-8 checks and decoding, Unicode white space.
#pragma once
#include <string>
#include <string_view>

namespace velna::platform {

// Removes leading and trailing characters with the Unicode White_Space property
// (ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). The input must be valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Byte offset of the first White_Space character of valid UTF-8 text, or npos.
std::size_t find_unicode_white_space(std::string_view text);

// The bytes as valid UTF-8: every maximal ill-formed subsequence becomes one U+FFFD (the
// Unicode Standard's recommended practice, as browsers do it). Valid input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// True when text is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace velna::platform
