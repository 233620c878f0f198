/*
 * Checks the outside-JSON reader against one shared table of texts, then checks the values it
 * builds, the events it gives a handler, and the depth check for values already in memory. Each
 * table row pairs a text with a fragment of the expected error. The loop test counts a row as
 * refused when its fragment is non-empty or its name starts with "n ", so "n " rows with an empty
 * fragment only have to fail. Deep inputs are built as flat strings or in a loop, so building them
 * never recurses, however deep they are.
 */
#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velna::platform {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Gives depth levels of arrays with an empty one innermost: a depth of 3 gives "[[[]]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Gives depth levels of objects, each under the key "a", with 1 innermost: a depth of 2 gives
// {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(depth, '}');
}

// A value nested depth arrays deep, built without recursion.
json nested_value(std::size_t depth) {
  json root = json::array();
  json* at = &root;
  // The loop starts at 1 because root is already the first level, so a depth of 3 adds two arrays
  // and gives [[[]]]; a depth of 0 or 1 gives one empty array.
  for (std::size_t i = 1; i < depth; ++i) {
    at->push_back(json::array());
    // Each later push goes into the array just added and never into one already passed, so no
    // later growth moves the element this pointer refers to.
    at = &at->back();
  }
  return root;
}

// One row of the table. Byte offsets in the NUL messages count from 0: {"ok":true} takes eleven
// bytes, so the NUL after it is reported at byte 11.
struct Case {
  std::string name;
  std::string text;
  std::string error;  // a part of the error text; empty: the text reads
};

// The cases every reader of outside JSON shares.
const Case kCases[] = {
    // A NUL byte anywhere, whatever follows it.
    {"NUL after the value", "{\"ok\":true}\0 junk"s, "a NUL byte is not allowed (at byte 11)"},
    {"NUL right after the value", "[1]\0"s, "NUL byte"},
    {"NUL inside a string", "[\"a\0b\"]"s, "a NUL byte is not allowed (at byte 3)"},
    {"NUL before the value", "\0{}"s, "NUL byte"},
    {"NUL between elements", "[1,\0 2]"s, "NUL byte"},
    {"escaped NUL in a string", R"(["a\u0000b"])", ""},
    // Nesting.
    {"arrays at the limit", nested_arrays(kJsonDepthLimit), ""},
    {"objects at the limit", nested_objects(kJsonDepthLimit), ""},
    {"arrays one past the limit", nested_arrays(kJsonDepthLimit + 1),
     "nesting deeper than 256 levels at line 1, column 257"},
    {"objects one past the limit", nested_objects(kJsonDepthLimit + 1), "nesting deeper than 256 levels"},
    {"mixed one past the limit", "{\"a\":" + nested_arrays(kJsonDepthLimit) + "}", "nesting deeper than 256 levels"},
    {"a million levels closed", nested_arrays(1'000'000), "nesting deeper than 256 levels"},
    {"a million levels open", std::string(1'000'000, '['), "nesting deeper than 256 levels"},
    {"a million objects open", [] {
       // A million object openings, each with an empty key and none closed; the expected error is
       // the depth error, not an end-of-text error.
       std::string t;
       for (int i = 0; i < 1'000'000; ++i) t += "{\"\":";
       return t;
     }(), "nesting deeper than 256 levels"},
    {"wide is not deep", "[" + [] {
       // This builds 100,001 empty arrays side by side in one outer array. However many there are,
       // the text is only two levels deep, so width must not count toward the limit.
       std::string t = "[]";
       for (int i = 0; i < 100'000; ++i) t += ",[]";
       return t;
     }() + "]", ""},
    // JSON texts that must read.
    {"y empty array", "[]", ""},
    {"y empty object", "{}", ""},
    {"y scalars at the top", "-0", ""},
    {"y numbers", "[0,-1,1.5,-1.5e3,1E+2,1e-2,18446744073709551615,18446744073709551616]", ""},
    {"y escapes", R"(["\"\\\/\b\f\n\r\t\u00e9\ud834\udd1e"])", ""},
    {"y UTF-8", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]", ""},
    {"y white space around", " \t\r\n{ \"a\" : [ 1 , 2 ] } \t\r\n", ""},
    {"y repeated key", R"({"a":1,"a":2})", ""},
    {"y empty key", R"({"":0})", ""},
    // JSON texts that must not read.
    {"n empty text", "", "unexpected end of the text, expected a value at line 1"},
    {"n only blanks", " \n", "unexpected end"},
    {"n byte-order mark", "\xEF\xBB\xBF{}", "a byte-order mark is not allowed"},
    {"n trailing text", "{} x", "invalid literal"},
    {"n two values", "{}{}", "expected the end of the text"},
    {"n form feed after", "{} \f", ""},
    {"n comment", "// c\n{}", ""},
    {"n block comment", "/**/[]", ""},
    {"n trailing comma in array", "[1,]", ""},
    {"n trailing comma in object", R"({"a":1,})", "expected a key"},
    {"n leading comma", "[,1]", ""},
    {"n missing comma", "[1 2]", "expected ',' or ']'"},
    {"n missing colon", R"({"a" 1})", "expected ':'"},
    {"n number key", "{1:1}", "expected a key"},
    {"n single quotes", "{'a':1}", ""},
    {"n colon in array", R"(["a":1])", ""},
    {"n unclosed array", "[1", "unexpected end of the text"},
    {"n unclosed object", R"({"a":1)", "unexpected end of the text"},
    {"n close only", "]", ""},
    {"n mismatched close", "[}", ""},
    {"n leading zero", "[01]", ""},
    {"n minus alone", "[-]", ""},
    {"n plus sign", "[+1]", ""},
    {"n point without digits", "[1.]", ""},
    {"n point first", "[.1]", ""},
    {"n hexadecimal", "[0x1]", ""},
    {"n NaN", "[NaN]", ""},
    {"n Infinity", "[Infinity]", ""},
    {"n capital literal", "[True]", ""},
    {"n cut literal", "[nul]", ""},
    {"n unknown escape", R"(["\x"])", ""},
    {"n lone surrogate", R"(["\ud800"])", ""},
    {"n overlong UTF-8", "[\"\xC0\xAF\"]", ""},
    {"n byte FF", "[\"\xFF\"]", ""},
    {"n UTF-16 surrogate in UTF-8", "[\"\xED\xA0\x80\"]", ""},
    {"n raw control character", "[\"a\x01\"]", ""},
    {"n raw tab in a string", "[\"a\tb\"]", ""},
    {"n raw line feed in a string", "[\"a\nb\"]", ""},
    {"n unclosed string", "[\"a", ""},
    {"n number out of range", "[1e400]", "number out of range: 1e400"},
    {"n negative number out of range", R"({"a":-1e400})", "number out of range: -1e400"},
};

TEST(ReadJson, OneRuleForEveryOutsideText) {
  for (const auto& c : kCases) {
    auto value = read_json(c.text);
    const bool refused = !c.error.empty() || c.name.starts_with("n ");
    if (!refused) {
      // The message is streamed only when the assertion fails, so error() is only asked of a read
      // that failed.
      ASSERT_TRUE(value.has_value()) << c.name << ": " << value.error();
      // What was read writes back as JSON that reads to the same value.
      auto again = read_json(value->dump());
      ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error();
      EXPECT_EQ(*again, *value) << c.name;
      continue;
    }
    ASSERT_FALSE(value.has_value()) << c.name;
    // An empty fragment is found at position 0 of any message, so for "n " rows with no fragment
    // this only checks that the read failed.
    EXPECT_NE(value.error().find(c.error), std::string::npos) << c.name << ": " << value.error();
  }
}

TEST(ReadJson, ValuesAreTheTextsOwn) {
  EXPECT_EQ(*read_json(R"(["a\u0000b"])"), json::array({"a\0b"s}));
  // The expected object is built with its keys in another order than the text, and still compares
  // equal.
  EXPECT_EQ(*read_json(R"({"b":1,"a":[true,null,-2,2.5,"\u00e9"]})"),
            (json{{"a", {true, nullptr, -2, 2.5, "\u00e9"}}, {"b", 1}}));
  // With a repeated key, the last value is the one kept.
  EXPECT_EQ(*read_json(R"({"a":1,"a":2})"), (json{{"a", 2}}));
  // 2^64 - 1 still fits an unsigned integer; one more is read as a floating number instead of
  // being refused.
  EXPECT_TRUE(read_json("18446744073709551615")->is_number_unsigned());
  EXPECT_TRUE(read_json("18446744073709551616")->is_number_float());
  EXPECT_TRUE(read_json("-1")->is_number_integer());
  // The error ends with the position of the bad token. Lines and columns count from 1, and the x
  // stands after one space on the third line, hence column 2.
  const auto error = read_json("[1,\n2,\n x]").error();
  EXPECT_TRUE(error.starts_with("invalid literal; last read: '")) << error;
  EXPECT_TRUE(error.ends_with("x' at line 3, column 2")) << error;
}

// Counts events and refuses a chosen one, to see what a handler is given.
class Recorder : public JsonSax {
 public:
  // Every event in the order the reader gave it, as short text.
  std::vector<std::string> events;
  // The event text at which note answers false; left empty it matches nothing, since every event
  // text is non-empty.
  std::string refuse;

  bool null() override { return note("null"); }
  bool boolean(bool v) override { return note(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return note("int " + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return note("uint " + std::to_string(v)); }
  // Out-of-range numbers arrive as infinity together with their text as written, so both are
  // recorded.
  bool number_float(number_float_t v, const string_t& text) override {
    return note(std::string(std::isinf(v) ? "inf " : "float ") + text);
  }
  bool string(string_t& v) override { return note("string " + v); }
  bool binary(binary_t&) override { return note("binary"); }
  bool start_object(std::size_t) override { return note("{"); }
  bool key(string_t& k) override { return note("key " + k); }
  bool end_object() override { return note("}"); }
  bool start_array(std::size_t) override { return note("["); }
  bool end_array() override { return note("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return note("parse_error");
  }

 private:
  // Records the event and answers false only for the refused one, which tells the reader to stop.
  bool note(std::string event) {
    events.push_back(event);
    return event != refuse;
  }
};

TEST(ReadJsonEvents, EveryValueInTextOrderAndOutOfRangeNumbersAsInfinity) {
  Recorder recorder;
  // The repeated key x is reported twice, 1e400 comes as infinity, and -1 and 2 come through
  // different callbacks by sign.
  ASSERT_TRUE(read_json_events(R"({"x":1e400,"a":[-1,2,0.5,"s",null,false],"x":{}})", recorder));
  const std::vector<std::string> expected = {
      "{", "key x", "inf 1e400", "key a", "[", "int -1", "uint 2", "float 0.5", "string s",
      "null", "false", "]", "key x", "{", "}", "}"};
  EXPECT_EQ(recorder.events, expected);

  Recorder stops;
  stops.refuse = "key a";
  // Refusing "key a" must end the read with kJsonReadStopped and no later event, not with a text
  // error.
  auto read = read_json_events(R"({"x":1,"a":2})", stops);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), kJsonReadStopped);
  EXPECT_EQ(stops.events.back(), "key a") << "nothing after the refused event";

  Recorder faulty;
  // The text breaks after "2,", yet no "parse_error" entry appears: the handler's parse_error is
  // not given the fault, which comes back only as the read's error.
  EXPECT_FALSE(read_json_events("[1,2,", faulty));
  EXPECT_EQ(faulty.events, (std::vector<std::string>{"[", "uint 1", "uint 2"}))
      << "a fault of the text is not an event";
}

TEST(JsonDepthLimit, HeldValuesAreMeasuredWithoutRecursion) {
  // The object cases show that an object counts as a level. Under a, kJsonDepthLimit - 1 arrays
  // make exactly the limit; under b, kJsonDepthLimit arrays go one past it.
  const struct {
    json value;
    bool too_deep;
  } cases[] = {
      {json(1), false},
      {json::array(), false},
      {nested_value(kJsonDepthLimit), false},
      {nested_value(kJsonDepthLimit + 1), true},
      {nested_value(1'000'000), true},
      {json{{"a", nested_value(kJsonDepthLimit - 1)}}, false},
      {json{{"a", 1}, {"b", nested_value(kJsonDepthLimit)}}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The index names the failing case.
    EXPECT_EQ(exceeds_json_depth_limit(cases[i].value), cases[i].too_deep) << i;
  }
  // This is the same text the depth errors for read texts begin with, so held values and texts
  // report alike.
  EXPECT_EQ(json_depth_error(), "nesting deeper than 256 levels");
}

}  // namespace
}  // namespace velna::platform
