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
