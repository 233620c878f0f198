#include "platform/base64.h"

#include <gtest/gtest.h>

namespace velna::platform {
namespace {

TEST(Base64, DecodesOnlyTheStrictStandardForm) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},          // padding missing
      {"Zg=", std::nullopt},         // padding short
      {"Zg===", std::nullopt},       // padding too long
      {"Zh==", std::nullopt},        // leftover bits not zero
      {"Zm9=", std::nullopt},        // leftover bits not zero
      {"Z===", std::nullopt},        // a lone character cannot carry a byte
      {"Zg==Zg==", std::nullopt},    // padding in the middle
      {"Zm9v\n", std::nullopt},      // line break
      {"Zm9v\r\nYmFy", std::nullopt},
      {" Zm9v", std::nullopt},       // blank
      {"Zm9v YmFy", std::nullopt},
      {"-_-_", std::nullopt},        // URL-safe alphabet
      {"\xEF\xBB\xBFZm9v", std::nullopt},  // byte-order mark
      {std::string("Zm9v\0", 5), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_base64(c.text), c.bytes) << '"' << c.text << '"';
  }
}

// Each byte value in each kind of position: the 64 characters are read wherever they may stand
// (with zero leftover bits in a last character), "=" only as padding, every other byte never.
TEST(Base64, AcceptsOnlyTheAlphabetAndPaddingInEveryPosition) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  struct Position {
    std::string text;
    std::size_t at;
    // Bits of the character's value that must be zero; nullopt: no character may stand there.
    std::optional<int> zero_bits;
  };
  const Position positions[] = {
      {"Zm9vYmFy", 0, 0},    // first character of a group
      {"Zm9vYmFy", 5, 0},    // second
      {"Zm9vYmFy", 6, 0},    // third
      {"Zm9vYmFy", 7, 0},    // fourth
      {"Zm9vZm8=", 4, 0},    // first of a group padded once
      {"Zm9vZm8=", 6, 0x3},  // last before one "="
      {"Zm9vZm8=", 7, 0},    // in place of the one "=": a whole group
      {"Zm9vZg==", 5, 0xF},  // last before two "="
      {"Zm9vZg==", 6, 0x3},  // in place of the first "=": padded once
      {"Zm9vZg==", 7, std::nullopt},  // a character after "=" never
  };
  for (const auto& p : positions) {
    for (int value = 0; value < 256; ++value) {
      const char c = static_cast<char>(value);
      std::string text = p.text;
      text[p.at] = c;
      const auto index = kAlphabet.find(c);
      bool expected;
      if (c == '=') {
        expected = p.text[p.at] == '=';
      } else {
        expected = index != std::string_view::npos && p.zero_bits &&
                   (static_cast<int>(index) & *p.zero_bits) == 0;
      }
      const auto bytes = decode_base64(text);
      EXPECT_EQ(bytes.has_value(), expected) << p.text << " at " << p.at << ": byte " << value;
      if (bytes) {
        EXPECT_EQ(encode_base64(*bytes), text) << "byte " << value;
      }
    }
  }
}

TEST(Base64, HighBytesAreNotSlashes) {
  // libsodium alone reads "\xc3\xa9" (an "é") in place of "//" as the same bytes.
  ASSERT_EQ(decode_base64("ab//"), std::string("\x69\xbf\xff", 3));
  EXPECT_EQ(decode_base64("ab\xc3\xa9"), std::nullopt);
}

TEST(Base64, EncodingRoundTrips) {
  for (std::string bytes : {"", "f", "fo", "foo", "\x00\xff\x10 binary"}) {
    const std::string text = encode_base64(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(decode_base64(text), bytes);
  }
  EXPECT_EQ(encode_base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(encode_base64("f"), "Zg==");
}

}  // namespace
}  // namespace velna::platform
