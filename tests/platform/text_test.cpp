#include "platform/text.h"

#include <gtest/gtest.h>

namespace velna::platform {
namespace {

TEST(UnicodeTrim, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\n\v\fabc \r\n", "abc"},
      {"\u00A0abc\u00A0", "abc"},               // no-break space
      {"\u0085\u1680abc\u2028\u2029", "abc"},  // next line, ogham, line/paragraph separators
      {"\u2000\u200Aabc\u202F\u205F\u3000", "abc"},
      {"a b\u00A0c", "a b\u00A0c"},  // inner white space stays
      {"\u200Babc", "\u200Babc"},    // zero-width space is not White_Space
      {" \u00A0 ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.input), c.expected) << c.input;
  }
}

TEST(Utf8Check, AcceptsWellFormedAndRejectsTheRest) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\u00e9\u4e2d\U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));              // cut short
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace velna::platform
