#include "platform/text.h"

#include <gtest/gtest.h>

namespace velna::platform {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequence) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\u00e9\u20ac\U0001F600", "\u00e9\u20ac\U0001F600"},
      {"a\xff" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},                 // overlong lead: two single bytes
      {"\xE2\x82", R},                     // cut sequence at the end: one replacement
      {"\xE2\x82" "x", R + "x"},
      {"\xF0\x9F\x98", R},                 // three of four bytes
      {"\xED\xA0\x80", R + R + R},         // surrogate: the second byte is out of range
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80\x80", R + R},                 // lone continuation bytes
      {"\xE2\x28\xA1", R + "(" + R},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(Utf8WhiteSpace, FindsTheFirstWhiteSpaceCharacter) {
  EXPECT_EQ(find_unicode_white_space("12288 MiB"), 5u);
  EXPECT_EQ(find_unicode_white_space("12\u00A0288"), 2u);
  EXPECT_EQ(find_unicode_white_space("\u00e9\u3000x"), 2u);
  EXPECT_EQ(find_unicode_white_space("\u00e9\u200Bx"), std::string_view::npos);  // zero width
  EXPECT_EQ(find_unicode_white_space(""), std::string_view::npos);
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                     0x205F, 0x3000}) {
    EXPECT_TRUE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x200B, 0xFEFF, 0x180E}) {
    EXPECT_FALSE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace velna::platform
