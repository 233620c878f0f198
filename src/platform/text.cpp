/*
 * UTF-8 validation, lossy repair, and Unicode white-space search and trimming for text from
 * outside. The two byte checks work independently: decode_utf8_lossy uses the lead_of table to
 * copy each complete well-formed sequence or emit one replacement per ill-formed run, while
 * is_valid_utf8 decodes each sequence in full and checks its value. find_unicode_white_space and
 * trim_unicode_white_space decode through decode_at, which checks nothing, so their input must
 * already be valid; trimming also walks backward with previous_start.
 */
#include "platform/text.h"

#include <cstdint>
#include <optional>

namespace velna::platform {
namespace {

// Appended once for each ill-formed subsequence found by decode_utf8_lossy.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence a lead byte starts, and the range its second byte must
// fall in (the narrower ranges exclude overlongs, surrogates and values above U+10FFFF).
struct Lead {
  int length;  // 0: not a lead byte
  unsigned char second_min;
  unsigned char second_max;
};

Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  // E0 needs A0..BF because E0 80..9F would encode below U+0800; ED stops at 9F because ED A0..BF
  // would be surrogates. F0 and F4 likewise bound overlongs and values above U+10FFFF.
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Decodes one code point starting at text[i] in valid UTF-8; sets length.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) { length = 1; return b0; }
  if (b0 < 0xE0) { length = 2; return ((b0 & 0x1F) << 6) | (text[i + 1] & 0x3F); }
  if (b0 < 0xF0) {
    length = 3;
    return ((b0 & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
  }
  length = 4;
  return ((b0 & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) |
         (text[i + 3] & 0x3F);
}

// Start of the code point that ends just before position end.
std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range U+2000..U+200A cannot be written as case labels, so it is tested here.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t find_unicode_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    if (is_unicode_white_space(decode_at(text, i, length))) return i;
    i += length;
  }
  return std::string_view::npos;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    // How many bytes from i belong to a well-formed prefix of a sequence.
    std::size_t good = lead.length == 0 ? 0 : 1;
    // Stops at the first byte outside its allowed range or at the end of input. For E0 A0 41, good
    // reaches 2, so E0 A0 become one replacement and 41 is then copied as ASCII.
    while (good > 0 && good < static_cast<std::size_t>(lead.length) && i + good < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + good]);
      const bool fits = good == 1 ? next >= lead.second_min && next <= lead.second_max
                                  : next >= 0x80 && next <= 0xBF;
      if (!fits) break;
      ++good;
    }
    if (lead.length > 0 && good == static_cast<std::size_t>(lead.length)) {
      out.append(bytes.substr(i, good));
      i += good;
    } else {
      out.append(kReplacement);
      // A byte that cannot start a sequence is a subsequence of its own, so C0 AF yields two
      // replacements. A broken prefix is consumed whole.
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_unicode_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  // end > begin keeps the backward walk from crossing what the forward walk stripped. Text that is
  // all white space ends with begin == end and an empty view.
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    std::size_t length = 0;
    if (!is_unicode_white_space(decode_at(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char b0 = *p;
    if (b0 < 0x80) { ++p; continue; }
    int extra = 0;
    char32_t min = 0;
    char32_t c = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) { extra = 1; min = 0x80; c = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { extra = 2; min = 0x800; c = b0 & 0x0F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { extra = 3; min = 0x10000; c = b0 & 0x07; }
    else return false;
    // There must be extra bytes after the lead. E2 82 at the end of the text fails here before any
    // continuation byte is read.
    if (end - p <= extra) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[k] & 0x3F);
    }
    // Catches what the lead check alone lets through: E0 80 80 decodes to 0, below min 0x800; ED
    // A0 80 gives surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace velna::platform
