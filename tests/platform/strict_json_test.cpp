#include "platform/strict_json.h"

#include <gtest/gtest.h>

namespace velna::platform::strict_json {
namespace {

using Kind = Value::Kind;

TEST(StrictJson, KeepsRepeatedKeysInOrderAndHowNumbersWereWritten) {
  auto value = parse(R"({"b":1,"a":-0,"b":1.0,"c":18446744073709551616,"d":[null,true,"x"]})");
  ASSERT_TRUE(value.has_value()) << value.error();
  ASSERT_EQ(value->kind, Kind::object);
  ASSERT_EQ(value->members.size(), 5u);
  EXPECT_EQ(value->members[0].first, "b");
  EXPECT_EQ(value->members[0].second.kind, Kind::unsigned_integer);
  EXPECT_EQ(value->members[1].second.kind, Kind::signed_integer);
  EXPECT_EQ(value->members[2].first, "b");
  EXPECT_EQ(value->members[2].second.kind, Kind::floating);
  EXPECT_EQ(value->members[3].second.kind, Kind::floating);  // too large for 64 bits
  const Value& list = value->members[4].second;
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.items[0].kind, Kind::null);
  EXPECT_TRUE(list.items[1].boolean);
  EXPECT_EQ(list.items[2].string, "x");
}

TEST(StrictJson, RefusesWhatIsNotExactlyOneJsonText) {
  const std::string refused[] = {
      "", "\xEF\xBB\xBF{}", "{} x", "{}{}", "{\"a\":1,}", "[1,]", "{'a':1}", "\"\xC0\xAF\"",
      "\"\\ud800\"", "// c\n{}", "{} \f", "NaN",
      std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
  };
  for (const auto& text : refused) EXPECT_FALSE(parse(text).has_value()) << text;
  EXPECT_TRUE(parse(" \t\r\n{} \t\r\n").has_value());
  EXPECT_TRUE(parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')).has_value());
}

TEST(StrictJson, ScalarReadersTakeExactTypes) {
  auto read_u32_text = [](const std::string& text) { return read_u32(*parse(text)); };
  auto read_u64_text = [](const std::string& text) { return read_u64(*parse(text)); };
  EXPECT_EQ(read_u32_text("4294967295"), 4294967295u);
  EXPECT_FALSE(read_u32_text("4294967296"));
  EXPECT_EQ(read_u64_text("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(read_u64_text("0"), 0u);
  for (const char* text : {"18446744073709551616", "1.0", "1e0", "-0", "-1", "\"1\"", "null",
                           "true", "[1]"}) {
    EXPECT_FALSE(read_u64_text(text)) << text;
  }
  EXPECT_EQ(read_string(*parse(R"("a\nb\u00e9")")), "a\nb\u00e9");
  EXPECT_FALSE(read_string(*parse("1")));
  EXPECT_EQ(read_u64_text("\"1\"").error(), "invalid type: string, expected u64");
}

TEST(StrictJson, RecordFieldsFromObjectsAndArrays) {
  constexpr Field fields[] = {{"a"}, {"b"}, {"c", true}, {"d", true}};
  auto slots_of = [&](const std::string& text) {
    return record_fields(*parse(text), "struct T", fields);
  };
  auto object = slots_of(R"({"x":1,"b":2,"a":1,"x":[],"c":null})");
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ((*object)[0]->unsigned_integer, 1u);
  EXPECT_EQ((*object)[1]->unsigned_integer, 2u);
  EXPECT_TRUE(is_absent((*object)[2]));
  EXPECT_NE((*object)[2], nullptr);  // given as null
  EXPECT_EQ((*object)[3], nullptr);  // not given

  auto array = slots_of("[1,2,3]");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ((*array)[2]->unsigned_integer, 3u);
  EXPECT_EQ((*array)[3], nullptr);

  EXPECT_EQ(slots_of(R"({"a":1,"b":2,"a":1})").error(), "duplicate field `a`");
  EXPECT_EQ(slots_of(R"({"a":1,"c":null,"b":2,"c":3})").error(), "duplicate field `c`");
  EXPECT_EQ(slots_of(R"({"a":1})").error(), "missing field `b`");
  EXPECT_EQ(slots_of(R"({"A":1,"b":2})").error(), "missing field `a`");
  EXPECT_EQ(slots_of("[1]").error(), "invalid length 1, expected struct T with 2 to 4 elements");
  EXPECT_FALSE(slots_of("[1,2,3,4,5]"));
  EXPECT_EQ(slots_of("\"x\"").error(), "invalid type: string, expected struct T");
}

}  // namespace
}  // namespace velna::platform::strict_json
