// UTF-8 helpers for text that comes from outside: lossy decoding of bytes and the Unicode
// White_Space property.
#pragma once
#include <string>
#include <string_view>

namespace velna::platform {

// The bytes as valid UTF-8: every maximal ill-formed subsequence becomes one U+FFFD (the
// Unicode Standard's recommended practice, as browsers do it). Valid input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t c);

// Byte offset of the first White_Space character of valid UTF-8 text, or npos.
std::size_t find_unicode_white_space(std::string_view text);

}  // namespace velna::platform
