// The bridge's intake of a message's text: the key decides before anything is parsed, and a
// keyed message is parsed with a depth limit and without NUL bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "framework/bridge_intake.h"
#include "platform/json_reader.h"

namespace velna::framework {
namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

std::string keyed(std::string_view rest) {
  return R"({"key":")" + std::string(kKey) + R"(")" + std::string(rest);
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(BridgeIntakeTest, MessagesAreReadOnlyWithTheKeyFirst) {
  const std::string page = R"(,"page":"https://localhost/start")";
  struct Case {
    const char* name;
    std::string text;
    bool read;
  } cases[] = {
      {"call", keyed(page + R"(,"doc":7,"cmd":"system_info","args":{"a":1}})"), true},
      {"announcement", keyed(page + R"(,"doc":7})"), true},
      {"key not first", R"({"page":"https://localhost/","key":")" + std::string(kKey) +
                            R"(","cmd":"system_info"})", false},
      {"other key", R"({"key":"0123456789abcdef0123456789abcdee","page":"p","cmd":"x"})", false},
      {"key as a prefix of a longer one", R"({"key":")" + std::string(kKey) + R"(0","page":"p"})",
       false},
      {"blank before the key", R"( {"key":")" + std::string(kKey) + R"(","page":"p"})", false},
      {"repeated key member", keyed(page + R"(,"key":"other","cmd":"x"})"), false},
      {"no page", keyed(R"(,"cmd":"system_info"})"), false},
      {"command not a string", keyed(page + R"(,"cmd":5})"), false},
      {"not JSON after the key", keyed(",,,"), false},
      {"trailing text", keyed(page + R"(,"cmd":"x"} {})"), false},
      {"NUL inside a string", keyed(page + std::string(R"(,"cmd":"x","args":{"a":"b)") +
                                    std::string(1, '\0') + R"("}})"),
       false},
      {"NUL after the object", keyed(page + R"(,"cmd":"x"})") + std::string(1, '\0'), false},
      {"lone surrogate escape", keyed(page + R"(,"cmd":"x","args":{"t":"\ud800"}})"), false},
      {"nesting at the limit",
       keyed(page + R"(,"cmd":"x","args":)" + nested(platform::kJsonDepthLimit - 1) + "}"), true},
      {"nesting past the limit",
       keyed(page + R"(,"cmd":"x","args":)" + nested(platform::kJsonDepthLimit) + "}"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_bridge_message(c.text, kKey).has_value(), c.read) << c.name;
  }
}

TEST(BridgeIntakeTest, AReadCallKeepsItsParts) {
  auto read = read_bridge_message(
      keyed(R"(,"page":"https://localhost/a","doc":9007199254740991,"cmd":"engine_cmd","args":{"msg":{"cmd":"stop"}}})"),
      kKey);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->page, "https://localhost/a");
  EXPECT_EQ(read->document, 9007199254740991u);
  EXPECT_EQ(read->cmd, "engine_cmd");
  EXPECT_EQ(read->args, (Json{{"msg", {{"cmd", "stop"}}}}));
  EXPECT_FALSE(read->announcement);

  auto null_args = read_bridge_message(keyed(R"(,"page":"p","cmd":"x","args":null})"), kKey);
  ASSERT_TRUE(null_args);
  EXPECT_EQ(null_args->args, Json::object());
  auto announcement = read_bridge_message(keyed(R"(,"page":"p","doc":3})"), kKey);
  ASSERT_TRUE(announcement);
  EXPECT_TRUE(announcement->announcement);
  EXPECT_EQ(announcement->document, 3u);
}

// The head decides admission, so it must never read the arguments: even arguments that do not
// read at all leave the head intact, while the members before them are held to the same
// rules as a whole message.
TEST(BridgeIntakeTest, TheHeadIsReadUpToTheArgumentsOnly) {
  const std::string page = R"(,"page":"https://localhost/start","doc":7)";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> cmd;  // of a head that reads
    bool read;
  } cases[] = {
      {"call", keyed(page + R"(,"cmd":"system_info","args":{"a":1}})"), "system_info", true},
      {"unreadable arguments", keyed(page + R"(,"cmd":"x","args":[[[,,,)"), "x", true},
      {"arguments past the depth limit",
       keyed(page + R"(,"cmd":"x","args":)" + nested(platform::kJsonDepthLimit + 10) + "}"), "x",
       true},
      // The reader's rule holds for the whole text: a NUL is found without reading anything.
      {"NUL inside the arguments",
       keyed(page + R"(,"cmd":"x","args":")" + std::string(1, '\0') + R"("})"), std::nullopt,
       false},
      {"announcement", keyed(page + "}"), std::nullopt, true},
      {"announcement with trailing text", keyed(page + "} x"), std::nullopt, false},
      {"arguments without a command", keyed(page + R"(,"args":{}})"), std::nullopt, false},
      {"no page", keyed(R"(,"doc":7,"cmd":"x","args":{}})"), std::nullopt, false},
      {"repeated key before the arguments", keyed(page + R"(,"key":"k","cmd":"x","args":{}})"),
       std::nullopt, false},
      {"repeated command", keyed(page + R"(,"cmd":"x","cmd":"y","args":{}})"), std::nullopt, false},
      {"page not a string", keyed(R"(,"page":{"a":1},"cmd":"x","args":{}})"), std::nullopt, false},
      {"document not a number", keyed(R"(,"page":"p","doc":"7","cmd":"x","args":{}})"),
       std::nullopt, false},
      {"NUL inside the head", keyed(R"(,"page":"p)" + std::string(1, '\0') + R"(","cmd":"x"})"),
       std::nullopt, false},
      {"other key", R"({"key":"0123456789abcdef0123456789abcdee","page":"p","cmd":"x","args":{}})",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto head = read_bridge_head(c.text, kKey);
    ASSERT_EQ(head.has_value(), c.read) << c.name;
    if (!head) continue;
    EXPECT_EQ(head->page, "https://localhost/start") << c.name;
    EXPECT_EQ(head->document, 7u) << c.name;
    EXPECT_EQ(head->cmd, c.cmd) << c.name;
  }
}

// The bridge writes key, page, document and command itself and appends the page's argument
// text as it came, as the last member: whatever that text holds, a message that reads carries
// the members the bridge wrote, and the arguments are one JSON value ending the message.
TEST(BridgeIntakeTest, ArgumentTextCannotChangeTheMembersBeforeIt) {
  const std::string envelope = keyed(R"(,"page":"https://localhost/start","doc":7,"cmd":"system_info","args":)");
  struct Case {
    const char* args_text;
    std::optional<Json> args;  // of a message that reads
  } cases[] = {
      {R"({"a":1})", Json{{"a", 1}}},
      {"[1,2]", Json::array({1, 2})},
      {"null", Json::object()},
      {R"("text")", Json("text")},
      {R"({"a":1},"page":"https://evil.example/")", std::nullopt},
      {R"({"a":1},"key":"0123456789abcdef0123456789abcdef")", std::nullopt},
      {R"(1,"doc":8)", std::nullopt},
      {R"({}},"cmd":"other")", std::nullopt},
      {R"({}} {"key":"0123456789abcdef0123456789abcdef","page":"x")", std::nullopt},
      // A "page" inside the arguments is theirs.
      {R"({"a":"}","page":"x"})", Json{{"a", "}"}, {"page", "x"}}},
      {"", std::nullopt},
      {"1 2", std::nullopt},
      {R"({"a":)", std::nullopt},
      {"1e999", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = envelope + c.args_text + "}";
    const auto read = read_bridge_message(text, kKey);
    ASSERT_EQ(read.has_value(), c.args.has_value()) << c.args_text;
    if (!read) continue;
    EXPECT_EQ(read->page, "https://localhost/start") << c.args_text;
    EXPECT_EQ(read->document, 7u) << c.args_text;
    EXPECT_EQ(read->cmd, "system_info") << c.args_text;
    EXPECT_EQ(read->args, *c.args) << c.args_text;
  }
}

// Admission is asked once per call, on the head the message carries; a refused call comes back
// refused, with its arguments unread however they look, and an admitted one with them.
TEST(BridgeIntakeTest, AdmissionDecidesBeforeTheArgumentsAreRead) {
  const std::string page = R"(,"page":"https://localhost/start","doc":7)";
  struct Case {
    const char* name;
    std::string text;
    bool admit;
    int asked;   // how often admission was asked
    bool read;   // the message comes back
    bool refused;
  } cases[] = {
      {"admitted call", keyed(page + R"(,"cmd":"x","args":{"a":1}})"), true, 1, true, false},
      {"refused call", keyed(page + R"(,"cmd":"x","args":{"a":1}})"), false, 1, true, true},
      {"refused call, arguments that do not read", keyed(page + R"(,"cmd":"x","args":[[[,,,)"),
       false, 1, true, true},
      {"refused call, arguments past the depth limit",
       keyed(page + R"(,"cmd":"x","args":)" + nested(platform::kJsonDepthLimit + 10) + "}"),
       false, 1, true, true},
      {"admitted call, arguments that do not read", keyed(page + R"(,"cmd":"x","args":[[[,,,)"),
       true, 1, false, false},
      {"call without arguments, admitted", keyed(page + R"(,"cmd":"x"})"), true, 1, true, false},
      {"call without arguments, refused", keyed(page + R"(,"cmd":"x"})"), false, 1, true, true},
      {"call without arguments that does not read", keyed(page + R"(,"cmd":"x"} x)"), true, 0,
       false, false},
      {"announcement", keyed(page + "}"), true, 0, true, false},
      {"head that does not read", keyed(R"(,"page":"p","page":"q","cmd":"x","args":{}})"), true,
       0, false, false},
      {"arguments without a command", keyed(page + R"(,"args":{}})"), true, 0, false, false},
  };
  for (const auto& c : cases) {
    int asked = 0;
    const auto read = read_bridge_message(c.text, kKey, [&](const BridgeHead& head) {
      ++asked;
      EXPECT_EQ(head.page, "https://localhost/start") << c.name;
      EXPECT_EQ(head.document, 7u) << c.name;
      EXPECT_EQ(head.cmd, "x") << c.name;
      return c.admit;
    });
    EXPECT_EQ(asked, c.asked) << c.name;
    ASSERT_EQ(read.has_value(), c.read) << c.name;
    if (!read) continue;
    EXPECT_EQ(read->refused, c.refused) << c.name;
    if (read->refused) {
      EXPECT_EQ(read->args, Json::object()) << c.name;
    }
  }
}

TEST(BridgeIntakeTest, AnEmptyKeyAdmitsNothing) {
  EXPECT_FALSE(read_bridge_message(R"({"key":"","page":"p","cmd":"x"})", ""));
}

// The flood a foreign frame can send: no key, the largest size, built to be costly to parse.
// Dropping one must not depend on its size; a generous bound keeps this from timing anything.
TEST(BridgeIntakeTest, KeylessMessagesAreDroppedWithoutReadingThem) {
  const std::string flood(kMaxBridgeMessageBytes - 1, '[');
  const std::string deep_keyed = keyed(R"(,"page":"p","cmd":"x","args":)" +
                                       std::string(kMaxBridgeMessageBytes / 2, '['));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(read_bridge_message(flood, kKey));
  const auto keyless = std::chrono::steady_clock::now() - start;
  EXPECT_LT(keyless, std::chrono::seconds(1));
  // A keyed but hostile body is refused at the depth limit, not read to its end as a tree.
  EXPECT_FALSE(read_bridge_message(deep_keyed, kKey));
  EXPECT_FALSE(read_bridge_message(std::string(kMaxBridgeMessageBytes + 1, ' '), kKey));
}

TEST(BridgeIntakeTest, BodiesParseWithinTheDepthLimitOnly) {
  EXPECT_EQ(parse_bridge_body(R"({"a":[1,2,{"b":null}]})"), Json::parse(R"({"a":[1,2,{"b":null}]})"));
  EXPECT_TRUE(parse_bridge_body(nested(platform::kJsonDepthLimit)));
  EXPECT_FALSE(parse_bridge_body(nested(platform::kJsonDepthLimit + 1)));
  EXPECT_FALSE(parse_bridge_body(std::string("{}\0", 3)));
  EXPECT_FALSE(parse_bridge_body(""));
}

}  // namespace
}  // namespace velna::framework
