/*
 * Checks the strict JSON parser and the readers built on it. parse gives a Value that keeps object
 * members as an ordered list of key and value pairs, repeated keys included, and gives each number
 * a kind from how it was written. The scalar readers accept one exact kind. record_fields maps an
 * object by key, or an array by position, onto a fixed list of Field entries and returns slots
 * that point into the parsed Value. The error texts follow one fixed style, such as "invalid type:
 * ..., expected ...".
 */
#include "platform/strict_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <list>

#include "platform/json_reader.h"

namespace velna::platform::strict_json {
namespace {

using Kind = Value::Kind;

TEST(StrictJson, KeepsRepeatedKeysInOrderAndHowNumbersWereWritten) {
  // 1 is unsigned, -0 signed, 1.0 floating, and 2^64 floating because no 64-bit integer holds it.
  auto value = parse(R"({"b":1,"a":-0,"b":1.0,"c":18446744073709551616,"d":[null,true,"x"]})");
  ASSERT_TRUE(value.has_value()) << value.error();
  ASSERT_EQ(value->kind, Kind::object);
  // Five members, not four: the second "b" is kept as its own member after "a".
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
  using namespace std::string_literals;
  // kJsonDepthLimit nested objects with 0 innermost: exactly at the limit, so one more enclosing
  // object goes past it.
  const std::string deep_object = [] {
    std::string text;
    for (std::size_t i = 0; i < kJsonDepthLimit; ++i) text += "{\"x\":";
    return text + "0" + std::string(kJsonDepthLimit, '}');
  }();
  const struct {
    std::string text;
    std::string error;  // a part of the error text; empty: the text reads
  } cases[] = {
      {"", "unexpected end of the text"},
      {"\xEF\xBB\xBF{}", "a byte-order mark is not allowed"},
      {"{} x", "invalid literal"},
      {"{}{}", "expected the end of the text"},
      {"{\"a\":1,}", "expected a key"},
      {"[1,]", "expected a value"},
      {"{'a':1}", "invalid literal"},
      {"\"\xC0\xAF\"", "ill-formed UTF-8"},
      {"\"\\ud800\"", "surrogate"},
      {"// c\n{}", "invalid literal"},
      {"{} \f", "invalid literal"},
      {"NaN", "invalid literal"},
      {"{\"schema\":1}\0 trailing garbage \xff\xfe"s, "a NUL byte is not allowed (at byte 12)"},
      {"{\"schema\":\"a\0\"}"s, "a NUL byte is not allowed"},
      {std::string(kJsonDepthLimit + 1, '[') + std::string(kJsonDepthLimit + 1, ']'),
       "nesting deeper than 256 levels at line 1, column 257"},
      {"{\"a\":" + deep_object + "}", "nesting deeper than 256 levels"},
      {std::string(1'000'000, '['), "nesting deeper than 256 levels"},
      {" \t\r\n{} \t\r\n", ""},
      {std::string(kJsonDepthLimit, '[') + std::string(kJsonDepthLimit, ']'), ""},
      {deep_object, ""},
      {"[1e400,-1e400,1" + std::string(400, '0') + "]", ""},
  };
  // The NUL row reports byte 12 because {"schema":1} is twelve bytes, and the NUL error is given
  // even though ill-formed UTF-8 follows it.
  for (const auto& c : cases) {
    auto value = parse(c.text);
    if (c.error.empty()) {
      // The text is cut to 40 characters in messages, since some rows are a million bytes.
      EXPECT_TRUE(value.has_value()) << c.text.substr(0, 40) << ": " << value.error();
    } else {
      ASSERT_FALSE(value.has_value()) << c.text.substr(0, 40);
      EXPECT_NE(value.error().find(c.error), std::string::npos) << value.error();
    }
  }
}

TEST(StrictJson, NumbersOutOfRangeAreSkippedUnderUnknownKeysAndRefusedByFields) {
  // A 1 followed by 400 zeros overflows like 1e400, so all three read as infinite floating
  // numbers.
  auto value = parse("[1e400,-1e400,1" + std::string(400, '0') + "]");
  ASSERT_TRUE(value.has_value()) << value.error();
  for (const Value& item : value->items) {
    EXPECT_EQ(item.kind, Kind::floating);
    EXPECT_TRUE(std::isinf(item.floating));
  }
  // The second member marks a field that may be absent: a must be given, b need not be.
  constexpr Field fields[] = {{"a"}, {"b", true}};
  const struct {
    std::string text;
    std::string error;  // empty: the record reads with a == 7
  } cases[] = {
      {R"({"a":7,"x":1e400})", ""},
      {R"({"x":-1e400,"a":7,"x":1e400})", ""},
      {R"({"x":[1e400,{"y":1e999999}],"a":7})", ""},
      {R"({"a":1e400})", "invalid type: floating point, expected u64"},
      {R"({"a":7,"b":1e400})", "invalid type: floating point, expected u64"},
      {R"([1e400])", "invalid type: floating point, expected u64"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    // Keys other than a and b are skipped whatever their values, so infinity under x, even nested,
    // is not an error. A bare array maps by position, so its 1e400 lands in a.
    auto slots = record_fields(*parsed, "struct T", fields);
    ASSERT_TRUE(slots.has_value()) << c.text << ": " << slots.error();
    const auto a = read_u64(*(*slots)[0]);
    // An absent b counts as 0, so only a b that is given is read.
    const auto b = is_absent((*slots)[1]) ? std::expected<std::uint64_t, std::string>(0)
                                          : read_u64(*(*slots)[1]);
    // a's error is taken before b's, and an empty text means both read.
    EXPECT_EQ(!a ? a.error() : !b ? b.error() : "", c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(a, 7u) << c.text;
    }
  }
}

TEST(StrictJson, ScalarReadersTakeExactTypes) {
  auto read_u32_text = [](const std::string& text) { return read_u32(*parse(text)); };
  auto read_u64_text = [](const std::string& text) { return read_u64(*parse(text)); };
  // 4294967295 is the largest 32-bit value; one more is refused rather than cut down.
  EXPECT_EQ(read_u32_text("4294967295"), 4294967295u);
  EXPECT_FALSE(read_u32_text("4294967296"));
  EXPECT_EQ(read_u64_text("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(read_u64_text("0"), 0u);
  // Only an integer written without sign, point or exponent and within 64 bits reads: -0, 1.0 and
  // 1e0 are refused though their values are whole.
  for (const char* text : {"18446744073709551616", "1.0", "1e0", "-0", "-1", "\"1\"", "null",
                           "true", "[1]"}) {
    EXPECT_FALSE(read_u64_text(text)) << text;
  }
  EXPECT_EQ(read_string(*parse(R"("a\nb\u00e9")")), "a\nb\u00e9");
  EXPECT_FALSE(read_string(*parse("1")));
  // Type errors name the kind found and the type asked for.
  EXPECT_EQ(read_u64_text("\"1\"").error(), "invalid type: string, expected u64");
}

TEST(StrictJson, RecordFieldsFromObjectsAndArrays) {
  constexpr Field fields[] = {{"a"}, {"b"}, {"c", true}, {"d", true}};
  // The slots point into the parsed value, which must outlive them.
  std::list<Value> parsed;
  auto slots_of = [&](const std::string& text) {
    parsed.push_back(*parse(text));
    return record_fields(parsed.back(), "struct T", fields);
  };
  // x is unknown, so its repeat is allowed; c given as null counts as absent yet has a slot.
  auto object = slots_of(R"({"x":1,"b":2,"a":1,"x":[],"c":null})");
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ((*object)[0]->unsigned_integer, 1u);
  EXPECT_EQ((*object)[1]->unsigned_integer, 2u);
  EXPECT_TRUE(is_absent((*object)[2]));
  EXPECT_NE((*object)[2], nullptr);  // given as null
  EXPECT_EQ((*object)[3], nullptr);  // not given

  // Array elements map by position: the third goes to c, and d is left without a slot.
  auto array = slots_of("[1,2,3]");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ((*array)[2]->unsigned_integer, 3u);
  EXPECT_EQ((*array)[3], nullptr);

  // A repeat of a known field is an error, even when the first was null, as with c below.
  EXPECT_EQ(slots_of(R"({"a":1,"b":2,"a":1})").error(), "duplicate field `a`");
  EXPECT_EQ(slots_of(R"({"a":1,"c":null,"b":2,"c":3})").error(), "duplicate field `c`");
  EXPECT_EQ(slots_of(R"({"a":1})").error(), "missing field `b`");
  // Keys match case by case: "A" does not fill a.
  EXPECT_EQ(slots_of(R"({"A":1,"b":2})").error(), "missing field `a`");
  // An array must have between the number of required fields, 2, and the number of all fields, 4,
  // elements.
  EXPECT_EQ(slots_of("[1]").error(), "invalid length 1, expected struct T with 2 to 4 elements");
  EXPECT_FALSE(slots_of("[1,2,3,4,5]"));
  EXPECT_EQ(slots_of("\"x\"").error(), "invalid type: string, expected struct T");
}

}  // namespace
}  // namespace velna::platform::strict_json
