/*
 * Lossy UTF-8 repair and the Unicode White_Space search. decode_utf8_lossy copies each complete
 * well-formed sequence as it stands and emits one replacement for each maximal ill-formed run,
 * using lead_of for the allowed lead and second-byte ranges. find_unicode_white_space decodes
 * without checking, so its input must already be valid.
 */
#include "platform/utf8.h"

namespace velna::platform {
namespace {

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
  // E0 80..9F and F0 80..8F would be overlong, ED A0..BF would be surrogates, and F4 90 or higher
  // would exceed U+10FFFF; hence the narrower second-byte ranges.
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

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
    // At the end of input the walk stops early, so a truncated sequence such as F0 9F at the end
    // becomes one replacement covering both bytes.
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
      // A non-lead byte consumes one position, while a broken prefix consumes all its good bytes;
      // F1 80 41 gives one replacement and then 41.
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t find_unicode_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t c;
    std::size_t length;
    if (b0 < 0x80) {
      c = b0;
      length = 1;
    } else if (b0 < 0xE0) {
      c = ((b0 & 0x1F) << 6) | (text[i + 1] & 0x3F);
      length = 2;
    } else if (b0 < 0xF0) {
      c = ((b0 & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      length = 3;
    } else {
      length = 4;
      c = ((b0 & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) |
          (text[i + 3] & 0x3F);
    }
    if (is_unicode_white_space(c)) return i;
    i += length;
  }
  return std::string_view::npos;
}

}  // namespace velna::platform
