/*
 * Tests engine_state and engine_cmd, each run to completion through run_task against an
 * EngineSandbox whose scripted engine logs every request line it reads and every start. Each
 * fixture test clears the shared engine state before and after it, because last_engine_state and
 * the engine slot belong to the whole process. Otherwise a cached reply or a held engine would
 * carry into the next test. The cases pin the fixed loading and failure JSON forms and show when a
 * fresh state reply is cached. They also show that a state request made while a start holds the
 * slot answers from the cache marked busy, and that over-deep messages are refused before any
 * engine starts.
 */
#include "engine/engine_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/json_reader.h"
#include "stand_in_engine/engine_sandbox.h"

namespace velna::engine {
namespace {

using testing::EngineSandbox;
using testing::eventually;
using testing::run_task;
using testing::write_file;
namespace fs = std::filesystem;

// Copies the cached state out under last_engine_state's lock. The result is an empty optional both
// when the lock yields nothing and when the cache holds nothing, so tests can compare it straight
// with an expected Json or test it as a boolean.
std::optional<Json> cached() {
  auto guard = last_engine_state.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

class EngineCommands : public ::testing::Test {
 protected:
  // Both sides reset, since the cache and the slot are globals and every test in this program
  // shares them.
  void SetUp() override { testing::reset_engine_state(); }
  void TearDown() override { testing::reset_engine_state(); }

  // engine_state answers with a plain Json form rather than a CommandResult, so a failure here
  // shows up as a failed_state(...) value, not as an error.
  Json state() { return run_task(engine_state(sandbox.app(), sandbox.options)); }
  CommandResult cmd(Json msg) { return run_task(engine_cmd(sandbox.app(), std::move(msg), sandbox.options)); }

  EngineSandbox sandbox;
};

// The exact dump strings pin key order and the null fields. Only the exact text
// engine_not_installed maps to the not_installed form. A trailing space, a prefix or an empty text
// all fall to the generic error form, which carries the text unchanged.
TEST(EngineStateForms, LoadingAndFailureForms) {
  EXPECT_EQ(loading_state().dump(),
            R"({"audio_connector":"missing","busy":true,"device_id":"","engine":"loading","error":null,"latency_ms":null,"running":false})");
  struct Case {
    std::string error;
    std::string answer;
  };
  const Case cases[] = {
      {"engine_not_installed",
       R"({"audio_connector":"missing","device_id":"","engine":"not_installed","error":null,"latency_ms":null,"running":false})"},
      {"engine_stopped",
       R"({"audio_connector":"missing","device_id":"","engine":"error","error":"engine_stopped","latency_ms":null,"running":false})"},
      {"engine_not_installed ",
       R"({"audio_connector":"missing","device_id":"","engine":"error","error":"engine_not_installed ","latency_ms":null,"running":false})"},
      {"x engine_not_installed",
       R"({"audio_connector":"missing","device_id":"","engine":"error","error":"x engine_not_installed","latency_ms":null,"running":false})"},
      {"", R"({"audio_connector":"missing","device_id":"","engine":"error","error":"","latency_ms":null,"running":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(failed_state(c.error).dump(), c.answer) << c.error;
}

// With no engine anywhere, the state request yields the not-installed form without caching it, and
// a command fails with the same error text.
TEST_F(EngineCommands, NothingInstalledGivesTheNotInstalledFormAndCachesNothing) {
  EXPECT_EQ(state(), failed_state("engine_not_installed"));
  EXPECT_FALSE(cached());
  EXPECT_EQ(cmd({{"cmd", "inputs"}}).error(), "engine_not_installed");
}

TEST_F(EngineCommands, FreshAnswerIsStoredAndBusyAnswersComeFromIt) {
  const Json sent = {{"ok", true}, {"engine", "ready"}, {"running", false}, {"busy", false}};
  // The engine has one scripted reply. The answer gains local_ai and engine_kind local-bundled
  // before it is returned and cached. The request log shows only id 1 and no id-0 start-up query.
  const fs::path resource = sandbox.put_resource_engine({{"responses", Json::array({Json{{"reply", sent}}})}});
  const Json expected = {{"ok", true},      {"engine", "ready"}, {"running", false},
                         {"busy", false},   {"local_ai", true},  {"engine_kind", "local-bundled"}};
  EXPECT_EQ(state(), expected) << "a fresh answer shows what the engine sent";
  EXPECT_EQ(cached(), expected);
  EXPECT_EQ(EngineSandbox::requests(resource), std::vector<std::string>{R"({"cmd":"state","id":1})"})
      << "a state request starts the engine without a start-up wait";

  // engine_cmd with a state message answers but leaves the cache alone.
  auto through_cmd = cmd({{"cmd", "state"}});
  ASSERT_TRUE(through_cmd) << through_cmd.error();
  // The scripted engine echoes the request it read, so this shows that the message went out with
  // id 1.
  EXPECT_EQ((*through_cmd)["request"], Json({{"cmd", "state"}, {"id", 1}}));
  EXPECT_EQ(cached(), expected);
}

// A start blocked in its start-up wait, with the engine waiting for the file go to exist, keeps
// the slot. A state request then answers from the cache: loading_state when it is empty, else the
// cached reply with busy set to true.
TEST_F(EngineCommands, BusyWhileAStartHoldsTheSlotInItsStartupWait) {
  const fs::path resource = sandbox.put_resource_engine(
      Json::parse(R"({"startup":[{"wait_for_file":"go","reply":{"ok":true,"engine":"ready"}}]})"));
  // The start runs on another thread so this thread can ask for state while the start is blocked.
  auto start = std::async(std::launch::async, [&] { return cmd({{"cmd", "start"}}); });
  // The engine has read its first start-up query and waits for "go": the start holds the slot.
  ASSERT_TRUE(eventually([&] { return !EngineSandbox::requests(resource).empty(); }));

  EXPECT_EQ(state(), loading_state()) << "nothing cached yet";
  const Json stored = {{"engine", "ready"}, {"running", false}, {"busy", false}, {"device_id", "mic"}};
  testing::set_cached_state(stored);
  Json busy = stored;
  busy["busy"] = true;
  EXPECT_EQ(state(), busy);
  EXPECT_EQ(cached(), stored) << "the busy answer is a copy";
  EXPECT_EQ(start.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "both answers came while the start was still waiting";

  // Creating go releases the engine. The start then completes, and the log shows the id-0 start-up
  // query followed by the start with id 1.
  write_file(resource / "go", "");
  auto started = start.get();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(EngineSandbox::requests(resource),
            (std::vector<std::string>{R"({"cmd":"state","id":0})", R"({"cmd":"start","id":1})"}));
}

// Three failing state exchanges in turn: an explicit error text, then ok false without an error
// (engine_error), then closed output (engine_stopped). None of them replaces the earlier cache.
TEST_F(EngineCommands, FailedStateRequestsGiveTheFailureFormAndKeepTheCache) {
  const Json previous = {{"engine", "ready"}, {"running", false}};
  testing::set_cached_state(previous);
  sandbox.put_resource_engine(Json::parse(R"({"responses":[{"reply":{"ok":false,"error":"no_device"}},
                                                           {"reply":{"ok":false,"engine":"ready"}},
                                                           {"close_stdout":true}]})"));
  EXPECT_EQ(state(), failed_state("no_device"));
  EXPECT_EQ(state(), failed_state("engine_error"));
  EXPECT_EQ(state(), failed_state("engine_stopped"));
  EXPECT_EQ(cached(), previous);
}

// A page message whose "args" nest depth levels (the message itself is one more).
Json message_with_depth(std::size_t depth) {
  // The message object is level 1 and args is level 2, and the loop adds depth - 2 inner arrays.
  // Example: depth 3 runs the loop once and gives args as [[]].
  Json msg = {{"cmd", "calibrate"}, {"args", Json::array()}};
  Json* at = &msg["args"];
  for (std::size_t level = 2; level < depth; ++level) {
    at->push_back(Json::array());
    at = &at->back();
  }
  return msg;
}

TEST_F(EngineCommands, MessagesNestedPastTheLimitNeverReachTheEngine) {
  const fs::path resource = sandbox.put_resource_engine(
      Json::parse(R"({"responses":[{"reply":{"ok":true}},{"reply":{"ok":true}}]})"));
  const std::string too_deep = "engine_bad_request: nesting deeper than 256 levels";
  // 100,000 levels and one level past kJsonDepthLimit are both refused with the same text. This
  // happens before any engine is started or any request line is written.
  for (const std::size_t depth : {std::size_t{100'000}, platform::kJsonDepthLimit + 1}) {
    auto refused = cmd(message_with_depth(depth));
    ASSERT_FALSE(refused) << depth;
    EXPECT_EQ(refused.error(), too_deep) << depth;
  }
  EXPECT_TRUE(EngineSandbox::starts(resource).empty()) << "no engine was started for them";
  EXPECT_TRUE(EngineSandbox::requests(resource).empty());

  // At the limit the message goes through, written whole.
  auto at_limit = cmd(message_with_depth(platform::kJsonDepthLimit));
  ASSERT_TRUE(at_limit) << at_limit.error();
  // The logged line equals the whole message dumped with id 1, so nothing was cut from the deep
  // arguments.
  Json sent = message_with_depth(platform::kJsonDepthLimit);
  sent["id"] = 1;
  EXPECT_EQ(EngineSandbox::requests(resource), std::vector<std::string>{sent.dump()});
}

}  // namespace
}  // namespace velna::engine
