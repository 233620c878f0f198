/*
 * Tests engine_request and request_line directly on an EngineChannel built over the pipes of a
 * scripted engine process, with no slot or engine choice involved. The reader scans output lines
 * for one that parses as a JSON object, skipping log text, scalars, arrays and lines it refuses.
 * It gives up after a line limit, and lines it has not consumed stay in the channel for the next
 * exchange. Other cases pin the texts for end of stream, write failure and a missed deadline, and
 * the compact, key-sorted form of request lines.
 */
#include "engine/engine_protocol.h"

#include <gtest/gtest.h>

#include "platform/json_reader.h"
#include "stand_in_engine/engine_sandbox.h"

namespace velna::engine {
namespace {

using testing::EngineSandbox;
namespace fs = std::filesystem;

// The stand-in started directly, with its two pipes as the channel.
struct Engine {
  platform::ChildProcess child;
  EngineChannel channel;
};

// Writes the scripted engine into the folder and starts it with piped standard input and output.
// Both pipe ends move into the channel; a failed start throws, which ends the test.
Engine start(const fs::path& folder, const Json& script) {
  EngineSandbox::put_stand_in(folder, script);
  platform::ChildOptions options;
  options.program = folder / "velna-engine.exe";
  options.working_dir = folder;
  options.stdin_from = platform::Stdio::pipe();
  options.stdout_to = platform::Stdio::pipe();
  auto child = platform::ChildProcess::start(options);
  if (!child) throw std::runtime_error(child.error());
  auto input = child->take_stdin();
  auto output = child->take_stdout();
  // The pipes are taken from child before it is moved into the result.
  return Engine{std::move(*child), EngineChannel{std::move(input), LineReader(std::move(output))}};
}

// One response entry per exchange, each writing raw output.
Json outputs(std::initializer_list<std::string> texts) {
  Json responses = Json::array();
  // Each text becomes one exchange's raw output, so the Nth request makes the engine print the Nth
  // text.
  for (const auto& text : texts) responses.push_back({{"out", text}});
  return Json{{"responses", responses}};
}

std::string junk_lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "log line " + std::to_string(i) + "\n";
  return text;
}

const Json kPing = {{"cmd", "ping"}};

using namespace std::string_literals;

// Example: arrays(2) is [[]], and objects(2) is {"a":{"a":1}}.
std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

// The value of arrays(depth), built without recursion.
Json nested_arrays(std::size_t depth) {
  // Example: depth 1 leaves the root as [] and depth 2 gives [[]], matching arrays(depth) for any
  // depth of 1 or more.
  Json root = Json::array();
  Json* at = &root;
  for (std::size_t i = 1; i < depth; ++i) {
    at->push_back(Json::array());
    at = &at->back();
  }
  return root;
}

TEST(EngineRequest, FindsTheReplyAmongOtherLines) {
  EngineSandbox sandbox;
  struct Case {
    std::string name;
    std::string out;
    Json reply;
  };
  const std::string long_text(20000, 'x');
  // The cases show which lines are skipped: blank lines, arrays, scalars, a line holding more than
  // one object, and NUL bytes. Unicode white space around an object is trimmed, but a zero-width
  // space or byte-order mark is not, so those lines are skipped too. Nesting one past
  // kJsonDepthLimit and a number out of range are skipped as well, and a 200th line is still read.
  const Case cases[] = {
      {"log, blank, array, object", "starting up\n\n[1,2]\n{\"ok\":true}\n", {{"ok", true}}},
      {"two objects on one line", "{\"a\":1} {\"b\":2}\n{\"c\":3}\n", {{"c", 3}}},
      {"object then text", "{\"a\":1} x\n{\"c\":3}\n", {{"c", 3}}},
      {"scalars", "\"text\"\n3\ntrue\nnull\n{}\n", Json::object()},
      {"carriage return", "{\"ok\":true}\r\n", {{"ok", true}}},
      {"no-break spaces", "\u00A0{\"ok\":1}\u00A0\n", {{"ok", 1}}},
      {"other unicode white space", "\u3000\u2028 {\"ok\":2}\u2029\u0085\u202F\n", {{"ok", 2}}},
      {"zero-width space is not white space", "\u200B{\"a\":1}\n{\"b\":2}\n", {{"b", 2}}},
      {"byte-order mark is not white space", "\xEF\xBB\xBF{\"a\":1}\n{\"b\":2}\n", {{"b", 2}}},
      {"line longer than the buffer", "{\"long\":\"" + long_text + "\"}\n", {{"long", long_text}}},
      {"nested object", "{\"a\":{\"b\":[1,{\"c\":null}]}}\n", {{"a", {{"b", {1, {{"c", nullptr}}}}}}}},
      {"200th line is the object", junk_lines(196) + "log\n\n[1]\n{\"at\":200}\n", {{"at", 200}}},
      // Lines the outside-JSON reader refuses are lines without an object.
      {"NUL after the object", "{\"ok\":true}\0 junk\n{\"next\":1}\n"s, {{"next", 1}}},
      {"NUL before the line feed", "{\"ok\":true}\0\n{\"next\":2}\n"s, {{"next", 2}}},
      {"NUL inside a string", "{\"a\":\"x\0y\"}\n{\"next\":3}\n"s, {{"next", 3}}},
      {"100,000 levels of arrays", "{\"a\":" + arrays(100'000) + "}\n{\"ok\":true}\n", {{"ok", true}}},
      {"100,000 levels of objects", objects(100'000) + "\n{\"ok\":true}\n", {{"ok", true}}},
      {"100,000 levels left open", std::string(100'000, '{') + "\n{\"ok\":true}\n", {{"ok", true}}},
      {"nesting at the limit", "{\"a\":" + arrays(platform::kJsonDepthLimit - 1) + "}\n",
       {{"a", nested_arrays(platform::kJsonDepthLimit - 1)}}},
      {"nesting one past the limit", "{\"a\":" + arrays(platform::kJsonDepthLimit) + "}\n{\"ok\":true}\n",
       {{"ok", true}}},
      {"number out of range", "{\"a\":1e400}\n{\"ok\":true}\n", {{"ok", true}}},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder, which also holds that engine's request log.
    auto engine = start(sandbox.root() / std::to_string(index++), outputs({c.out}));
    auto reply = engine_request(engine.channel, kPing);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    EXPECT_EQ(*reply, c.reply) << c.name;
  }
}

TEST(EngineRequest, LineLimitLeavesTheObjectForTheNextExchange) {
  EngineSandbox sandbox;
  // 198 junk lines, a blank line and [1] fill the 200-line window, so the first request fails. The
  // two object lines stay buffered and answer the next two requests, so the engine's third
  // response goes unread.
  auto engine = start(sandbox.root() / "e", outputs({junk_lines(198) + "\n[1]\n{\"late\":1}\n{\"later\":2}\n",
                                                     "{\"third\":3}\n"}));
  auto first = engine_request(engine.channel, kPing);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "engine_bad_reply");
  auto second = engine_request(engine.channel, kPing);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, Json({{"late", 1}}));
  auto third = engine_request(engine.channel, kPing);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, Json({{"later", 2}})) << "the second answer of the first request";
}

TEST(EngineRequest, TwoRepliesForOneRequestServeTheNextRequest) {
  EngineSandbox sandbox;
  // Replies are not matched by id. The first exchange's extra line answers the second request, and
  // the second response then answers the third.
  auto engine = start(sandbox.root() / "e",
                      outputs({"{\"id\":1,\"n\":1}\n{\"id\":99,\"n\":2}\n", "{\"id\":1,\"n\":3}\n"}));
  EXPECT_EQ(engine_request(engine.channel, kPing).value()["n"], 1);
  EXPECT_EQ(engine_request(engine.channel, kPing).value()["n"], 2);
  EXPECT_EQ(engine_request(engine.channel, kPing).value()["n"], 3);
}

TEST(EngineRequest, InvalidUtf8EndsTheExchangeAndConsumesOnlyThatLine) {
  EngineSandbox sandbox;
  auto engine = start(sandbox.root() / "e",
                      // log\xff\n{"a":1}\n, then {"b":2}\n
                      Json::parse(R"({"responses":[{"out_hex":"6c6f67ff0a7b2261223a317d0a"},
                                                   {"out":"{\"b\":2}\n"}]})"));
  // Only the bad line is consumed. The object line after it stays in the channel and answers the
  // next request.
  auto first = engine_request(engine.channel, kPing);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "stream did not contain valid UTF-8");
  auto second = engine_request(engine.channel, kPing);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, Json({{"a", 1}}));
}

TEST(EngineRequest, EndOfStream) {
  EngineSandbox sandbox;
  // An object without a final line feed is still the reply; then the stream has ended.
  auto unterminated = start(sandbox.root() / "a",
                            Json::parse(R"({"responses":[{"out":"log\n{\"last\":true}","close_stdout":true}]})"));
  auto reply = engine_request(unterminated.channel, kPing);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json({{"last", true}}));
  // Once the output has closed, the next exchange fails with engine_stopped.
  EXPECT_EQ(engine_request(unterminated.channel, kPing).error(), "engine_stopped");

  auto silent = start(sandbox.root() / "b", Json::parse(R"({"responses":[{"exit":0}]})"));
  EXPECT_EQ(engine_request(silent.channel, kPing).error(), "engine_stopped");

  // Output that ends inside an unfinished array is reported as engine_stopped, not as a parse
  // error.
  auto mid_exchange = start(sandbox.root() / "c", Json::parse(R"({"responses":[{"out":"partial log\n[1,","exit":0}]})"));
  EXPECT_EQ(engine_request(mid_exchange.channel, kPing).error(), "engine_stopped");
}

TEST(EngineRequest, WriteFailureIsTheOsErrorText) {
  EngineSandbox sandbox;
  // The engine exits at start and is waited for, so writing the request fails and the OS error
  // text is returned unchanged.
  auto engine = start(sandbox.root() / "e", Json{{"exit_at_start", 0}});
  ASSERT_TRUE(engine.child.wait());
  auto reply = engine_request(engine.channel, kPing);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Broken pipe (os error 32)");
}

TEST(EngineRequest, RequestLinesAreCompactSortedAndSingleLine) {
  EngineSandbox sandbox;
  auto engine = start(sandbox.root() / "e", Json::object());
  // The request line is compact, with keys sorted and control characters escaped, non-ASCII
  // written as UTF-8 and a line feed at the end. The engine logs the line without its line feed.
  Json msg = {{"zeta", "\u00e9\u4e2d"}, {"cmd", "start"}, {"id", 1},
              {"nested", {{"b", 1}, {"a", "line\nbreak\ttab\r\x01\"\\"}}}, {"mode", "local"}};
  const std::string expected =
      "{\"cmd\":\"start\",\"id\":1,\"mode\":\"local\",\"nested\":{\"a\":\"line\\nbreak\\ttab\\r\\u0001\\\"\\\\\","
      "\"b\":1},\"zeta\":\"\u00e9\u4e2d\"}";
  EXPECT_EQ(request_line(msg), expected + "\n");
  EXPECT_EQ(request_line(Json{{"id", 0}, {"cmd", "state"}}), "{\"cmd\":\"state\",\"id\":0}\n");

  auto reply = engine_request(engine.channel, msg);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["request"], msg);
  EXPECT_EQ(EngineSandbox::requests(sandbox.root() / "e"), std::vector<std::string>{expected});
}

TEST(EngineRequest, DeadlineGivesUpOnASilentEngine) {
  EngineSandbox sandbox;
  // After one log line the engine hangs, and the deadline ends the wait with engine_timeout. The
  // test then kills and reaps the engine itself.
  auto engine = start(sandbox.root() / "e", Json::parse(R"({"responses":[{"out":"log\n","hang":true}]})"));
  auto reply = engine_request(engine.channel, kPing,
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "engine_timeout");
  ASSERT_TRUE(engine.child.kill());
  ASSERT_TRUE(engine.child.wait());
}

}  // namespace
}  // namespace velna::engine
