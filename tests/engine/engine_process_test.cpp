/*
 * Tests engine_call, which chooses an engine, starts, keeps or replaces the process held in the
 * global engine_slot, and sends one message through it. Each case works in an EngineSandbox that
 * places scripted engines in the resource folder, the program folder or an installed pack, and
 * that reads back each engine's start pids and request lines. The flags local_engine_wanted and
 * engine_pack_changed, together with the cached state's running value, decide whether a held
 * engine is kept. The tests set them, make one call to start an engine, then call again and
 * inspect the processes and request logs. A replaced engine is polled with the id-0 state query
 * before the message; an engine that is kept, or started by a plain message, gets the message
 * directly with id 1.
 */
#include "engine/engine_process.h"

#include <gtest/gtest.h>

#include "stand_in_engine/engine_sandbox.h"

namespace velna::engine {
namespace {

using testing::EngineSandbox;
using testing::eventually;
using testing::process_state;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// The state query with id 0 that a start-up wait repeats until the engine reports ready or error,
// or until the poll limit is reached.
const std::string kStartupQuery = R"({"cmd":"state","id":0})";

class EngineCall : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_engine_state(); }
  void TearDown() override { testing::reset_engine_state(); }

  CommandResult call(const Json& msg) { return engine_call(sandbox_->app(), msg, sandbox_->options); }
  EngineSandbox& sandbox() { return *sandbox_; }
  // Clears the globals before building the new sandbox, so no engine from an earlier row stays
  // held once its folders are replaced. The table tests call this once per row.
  void renew_sandbox() {
    testing::reset_engine_state();
    sandbox_ = std::make_unique<EngineSandbox>();
  }
  // True only when the lock succeeds and the slot holds no engine; a failed lock reads as not
  // empty.
  static bool slot_empty() {
    auto slot = engine_slot.lock();
    return slot && !(**slot).has_value();
  }
  // Kind of the held engine, or an empty text when the lock fails or nothing is held.
  static std::string held_kind() {
    auto slot = engine_slot.lock();
    return slot && **slot ? (**slot)->kind : "";
  }

  // Held by pointer so renew_sandbox can swap in a fresh sandbox in the middle of a test.
  std::unique_ptr<EngineSandbox> sandbox_ = std::make_unique<EngineSandbox>();
};

// Each row first starts one engine with an inputs call: the installed cuda pack when
// hold_installed is set, else the resource engine. It then caches running and sends msg. The rows
// show that a running engine is kept. An idle resource engine gives way to the pack only on a
// local start when a pack exists. An idle installed engine is swapped back to the resource engine
// unless the message is a local start. quick_bench counts as a local start, and the mode is
// matched case by case, so LOCAL is not local.
TEST_F(EngineCall, KindRuleTableDrivesRealStartsAndStops) {
  struct Row {
    std::string name;
    bool cached_running;
    bool hold_installed;  // else the resource engine is held
    bool pack_installed;
    Json msg;
    bool replaced;
    std::string answered_by;  // the reply's engine_kind
  };
  const Json local_start = {{"cmd", "start"}, {"mode", "local"}};
  const Json cloud_start = {{"cmd", "start"}, {"mode", "cloud"}};
  const Json bare_start = {{"cmd", "start"}};
  const Json quick_bench = {{"cmd", "quick_bench"}, {"seconds", 3}};
  const Row rows[] = {
      {"running keeps the resource engine", true, false, true, local_start, false, "local-bundled"},
      {"running keeps the installed engine", true, true, true, cloud_start, false, "local-cuda"},
      {"resource engine, no wish", false, false, true, cloud_start, false, "local-bundled"},
      {"installed engine, wish", false, true, true, local_start, false, "local-cuda"},
      {"resource engine, wish, pack", false, false, true, local_start, true, "local-cuda"},
      {"resource engine, wish, no pack", false, false, false, local_start, false, "local-bundled"},
      {"installed engine, no wish", false, true, true, cloud_start, true, "local-bundled"},
      {"installed engine, start without mode", false, true, true, bare_start, true, "local-bundled"},
      {"installed engine, mode in other case", false, true, true,
       Json{{"cmd", "start"}, {"mode", "LOCAL"}}, true, "local-bundled"},
      {"quick_bench is a local start", false, false, true, quick_bench, true, "local-cuda"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    renew_sandbox();
    const fs::path resource = sandbox().put_resource_engine();
    const fs::path pack = row.pack_installed ? sandbox().install_pack("cuda") : fs::path();
    // Every row with hold_installed also sets pack_installed, so held is never an empty path.
    const fs::path held = row.hold_installed ? pack : resource;

    // The stored wish decides which engine the first inputs call starts.
    local_engine_wanted.store(row.hold_installed);
    auto first = call({{"cmd", "inputs"}});
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ((*first)["engine_kind"], row.hold_installed ? "local-cuda" : "local-bundled");
    // The pid logged by the held engine's first start, used later to tell whether that process is
    // gone.
    const pid_t held_pid = EngineSandbox::starts(held).at(0);
    // Set after the first call so the row's running value is what the keep-or-replace choice
    // reads.
    testing::set_cached_state({{"engine", "ready"}, {"running", row.cached_running}});

    auto reply = call(row.msg);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["engine_kind"], row.answered_by);
    if (row.replaced) {
      // An empty process state means the pid no longer exists, so the engine was stopped and also
      // waited for, not left as a zombie.
      EXPECT_EQ(process_state(held_pid), "") << "stopped and reaped";
      // The other engine of the pair is the one that was started afresh.
      const fs::path fresh = held == pack ? resource : pack;
      const auto requests = EngineSandbox::requests(fresh);
      ASSERT_GE(requests.size(), 2u);
      // A replacement is polled with the start-up query before the message, so at least two lines
      // are logged.
      EXPECT_EQ(requests.front(), kStartupQuery) << "a fresh engine is awaited";
    } else {
      EXPECT_NE(process_state(held_pid), "");
      EXPECT_EQ(EngineSandbox::starts(held).size(), 1u);
      const auto requests = EngineSandbox::requests(held);
      // A kept engine logged the first inputs call and this message, each with id 1, and no
      // start-up query.
      ASSERT_EQ(requests.size(), 2u) << "no start-up wait for a kept engine";
      EXPECT_EQ(Json::parse(requests.back())["id"], 1);
    }
  }
}

// Only a cpu pack exists and there is no resource engine. The plain start, which drops the local
// wish, still restarts the installed pack, answering local-cpu, because no resource engine can be
// found.
TEST_F(EngineCall, OtherKindFallsBackToTheInstalledEngineWithoutAResourceEngine) {
  const fs::path pack = sandbox().install_pack("cpu");
  local_engine_wanted.store(true);
  ASSERT_TRUE(call({{"cmd", "inputs"}}));
  auto reply = call({{"cmd", "start"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["engine_kind"], "local-cpu");
  EXPECT_EQ(EngineSandbox::starts(pack).size(), 2u) << "stopped and started again";
  const auto requests = EngineSandbox::requests(pack);
  // Both messages carry id 1 whichever process gets them. The restarted engine shows the start-up
  // query first.
  EXPECT_EQ(requests, (std::vector<std::string>{R"({"cmd":"inputs","id":1})", kStartupQuery,
                                                R"({"cmd":"start","id":1})"}));
  // The start without a local mode clears the wish even though the same pack ended up serving it.
  EXPECT_FALSE(local_engine_wanted.load());
}

TEST_F(EngineCall, AnyMessageStartsAnEngineWithoutAStartupWait) {
  const fs::path resource = sandbox().put_resource_engine();
  // With nothing held, a stop message alone starts the engine and is sent at once with no start-up
  // query. The page's id 7 is overwritten with 1.
  auto reply = call({{"cmd", "stop"}, {"id", 7}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["request"], Json({{"cmd", "stop"}, {"id", 1}})) << "the page's id is replaced";
  EXPECT_EQ(EngineSandbox::requests(resource), std::vector<std::string>{R"({"cmd":"stop","id":1})"});
  // The slot records the resource engine's kind as bundled, while replies report local-bundled.
  EXPECT_EQ(held_kind(), "bundled");

  // The last wish stands for an engine started by any message.
  testing::reset_engine_state();
  const fs::path pack = sandbox().install_pack("cuda");
  // The wish set before the call selects the cuda pack even for an outputs message.
  local_engine_wanted.store(true);
  auto local = call({{"cmd", "outputs"}});
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ((*local)["engine_kind"], "local-cuda");
  EXPECT_EQ(EngineSandbox::requests(pack), std::vector<std::string>{R"({"cmd":"outputs","id":1})"});
}

TEST_F(EngineCall, StartsWithItsEnvironmentFolderAndLog) {
  // The engine runs in the canonical resource folder. Its environment names the models and log
  // folders and asks for unbuffered Python output. The models folder is created, and standard
  // error goes to the engine log. That log is truncated at start, so the older, longer text leaves
  // no tail behind.
  const fs::path resource = sandbox().put_resource_engine({{"stderr", "first start\n"}});
  write_file(sandbox().engine_log(), "old log of an earlier run, longer than the new one\n");
  auto reply = call({{"cmd", "inputs"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["cwd"], fs::canonical(resource).string());
  const Json env = (*reply)["env"];
  EXPECT_EQ(env["VELNA_MODELS_DIR"], sandbox().models().string());
  EXPECT_EQ(env["VELNA_LOG_DIR"], sandbox().logs().string());
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
  EXPECT_TRUE(fs::is_directory(sandbox().models()));
  EXPECT_EQ(read_file(sandbox().engine_log()), "first start\n");

  // The log is recreated empty at each start.
  EngineSandbox::write_script(resource, {{"stderr", "second\n"}});
  // Raising engine_pack_changed makes the next call replace the held engine, which starts it a
  // second time and truncates the log again.
  engine_pack_changed.store(true);
  ASSERT_TRUE(call({{"cmd", "inputs"}}));
  EXPECT_EQ(EngineSandbox::starts(resource).size(), 2u);
  EXPECT_EQ(read_file(sandbox().engine_log()), "second\n");
}

// A directory in place of the executable counts as not installed. The call fails before the log is
// touched, lowers engine_pack_changed, keeps the local wish and leaves the slot empty.
TEST_F(EngineCall, NotInstalledLeavesTheOldLogUntouched) {
  write_file(sandbox().engine_log(), "old log\n");
  engine_pack_changed.store(true);
  fs::create_directories(sandbox().resource_engine_dir() / "velna-engine.exe");  // not a file
  auto reply = call({{"cmd", "start"}, {"mode", "local"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "engine_not_installed");
  EXPECT_EQ(read_file(sandbox().engine_log()), "old log\n");
  EXPECT_FALSE(engine_pack_changed.load());
  EXPECT_TRUE(local_engine_wanted.load()) << "the wish is kept when the call fails";
  EXPECT_TRUE(slot_empty());

  // A pack folder with only "velna-engine" is never started.
  write_file(sandbox().engines() / "cpu-1.0.0" / "velna-engine", "engine");
  // Makes that folder the current cpu pack; without velna-engine.exe in it the lookup still finds
  // no engine.
  sandbox().write_current("cpu", "cpu-1.0.0");
  EXPECT_EQ(call({{"cmd", "inputs"}}).error(), "engine_not_installed");
}

TEST_F(EngineCall, ResourceEngineIsLookedForInTheResourceFolderThenTheProgramFolder) {
  // The program folder's engine subfolder serves when the resource folder has no engine. Once both
  // exist the resource folder wins, and the program copy is not started again.
  const fs::path in_program = EngineSandbox::put_stand_in(sandbox().program() / "engine");
  ASSERT_TRUE(call({{"cmd", "inputs"}}));
  EXPECT_EQ(EngineSandbox::starts(in_program).size(), 1u);

  testing::reset_engine_state();
  const fs::path in_resources = sandbox().put_resource_engine();
  ASSERT_TRUE(call({{"cmd", "inputs"}}));
  EXPECT_EQ(EngineSandbox::starts(in_resources).size(), 1u);
  EXPECT_EQ(EngineSandbox::starts(in_program).size(), 1u);

  // Without the program's own path neither folder is searched: the installed pack serves.
  testing::reset_engine_state();
  const fs::path pack = sandbox().install_pack("cpu");
  // A failing program_dir lookup skips both folder searches, leaving the installed cpu pack as the
  // engine that answers.
  sandbox().options.program_dir = [](const AppHandle&) -> std::expected<fs::path, std::string> {
    return std::unexpected("unknown path");
  };
  auto reply = call({{"cmd", "inputs"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["engine_kind"], "local-cpu");
}

// The log is truncated before the models folder is made. A plain file in the folder's place
// therefore ends the start with the OS error text and an empty log, and nothing is held.
TEST_F(EngineCall, FailingModelsFolderEndsTheStartAfterTheLogWasEmptied) {
  sandbox().put_resource_engine();
  write_file(sandbox().engine_log(), "old log\n");
  write_file(sandbox().models(), "a file where the folder should be");
  auto reply = call({{"cmd", "inputs"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(sandbox().engine_log()), "");
  EXPECT_TRUE(slot_empty());
}

// The pack flag forces a replacement only while the cached state is not running. A running engine
// goes on serving and the flag stays raised for a later call.
TEST_F(EngineCall, PackChangeReplacesAnIdleEngineOnly) {
  const fs::path resource = sandbox().put_resource_engine({{"ignore_eof", true}});
  sandbox().options.stop_checks = 3;
  ASSERT_TRUE(call({{"cmd", "inputs"}}));
  const pid_t first = EngineSandbox::starts(resource).at(0);

  // Running: the old engine serves and the flag stays raised.
  sandbox().install_pack("cuda");
  engine_pack_changed.store(true);
  testing::set_cached_state({{"running", true}});
  ASSERT_TRUE(call({{"cmd", "inputs"}}));
  EXPECT_EQ(EngineSandbox::starts(resource).size(), 1u);
  EXPECT_TRUE(engine_pack_changed.load());

  // Idle: stopped (this engine ignores the end of its input, so it is killed) and started
  // afresh, the resource engine included.
  testing::set_cached_state({{"running", false}});
  auto reply = call({{"cmd", "inputs"}});
  ASSERT_TRUE(reply) << reply.error();
  // Still local-bundled, since no local wish is set in this test, so the cuda pack installed
  // meanwhile is not chosen.
  EXPECT_EQ((*reply)["engine_kind"], "local-bundled");
  EXPECT_EQ(process_state(first), "");
  EXPECT_EQ(EngineSandbox::starts(resource).size(), 2u);
  EXPECT_FALSE(engine_pack_changed.load());
}

// The engine exits after its one reply. At the next call an exit check reaps it, starts a new
// engine and runs the start-up query before the message.
TEST_F(EngineCall, EngineThatExitsBetweenCallsIsReplaced) {
  const fs::path resource =
      sandbox().put_resource_engine(Json::parse(R"({"responses":[{"reply":{"ok":true},"exit":0}]})"));
  ASSERT_TRUE(call({{"cmd", "inputs"}}));
  const pid_t first = EngineSandbox::starts(resource).at(0);
  // Z is the zombie state: the engine has exited but has not yet been waited for.
  ASSERT_TRUE(eventually([&] { return process_state(first) == "Z"; }));

  auto reply = call({{"cmd", "start"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(EngineSandbox::starts(resource).size(), 2u);
  EXPECT_EQ(process_state(first), "") << "reaped by the exit check";
  const auto requests = EngineSandbox::requests(resource);
  EXPECT_EQ(requests, (std::vector<std::string>{R"({"cmd":"inputs","id":1})", kStartupQuery,
                                                R"({"cmd":"start","id":1})"}));
}

// quick_bench starts the engine with a start-up wait, and startup_polls caps the state queries at
// 4. Only the exact texts ready and error end the wait early; after the last poll the message is
// sent even though the engine still reports loading.
TEST_F(EngineCall, StartupWait) {
  struct Case {
    std::string name;
    Json startup;
    std::size_t queries;
  };
  const Case cases[] = {
      {"ready at once", Json::parse(R"([{"reply":{"engine":"ready"}}])"), 1},
      {"error ends the wait", Json::parse(R"([{"reply":{"engine":"error"}}])"), 1},
      {"slow readiness",
       Json::parse(R"([{"reply":{"ok":true,"engine":"loading"}},{"reply":{"ok":true,"engine":"loading"}},
                       {"reply":{"engine":"ready"}}])"),
       3},
      {"never ready: all polls, then the message",
       Json::parse(R"([{"reply":{"ok":true,"engine":"loading"}}])"), 4},
      {"other values do not end the wait",
       Json::parse(R"([{"reply":{"engine":"READY"}},{"reply":{"engine":null}},{"reply":{"engine":"ready"}}])"),
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew_sandbox();
    sandbox().options.startup_polls = 4;
    const fs::path resource = sandbox().put_resource_engine({{"startup", c.startup}});
    auto reply = call({{"cmd", "quick_bench"}});
    ASSERT_TRUE(reply) << reply.error();
    // Example: slow readiness expects three start-up queries and then quick_bench with id 1.
    std::vector<std::string> expected(c.queries, kStartupQuery);
    expected.push_back(R"({"cmd":"quick_bench","id":1})");
    EXPECT_EQ(EngineSandbox::requests(resource), expected);
  }
}

// The engine answers loading once, then exits on the second query. The call fails with
// engine_stopped, the slot is emptied and the start message is never written.
TEST_F(EngineCall, EngineThatExitsDuringTheStartupWait) {
  const fs::path resource = sandbox().put_resource_engine(
      Json::parse(R"({"startup":[{"reply":{"engine":"loading"}},{"exit":0}]})"));
  auto reply = call({{"cmd", "start"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "engine_stopped");
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(EngineSandbox::requests(resource),
            (std::vector<std::string>{kStartupQuery, kStartupQuery})) << "the message was never sent";
}

TEST_F(EngineCall, ForwardedFailures) {
  std::string junk;
  for (int i = 0; i < 200; ++i) junk += "noise\n";
  // The first exchange writes more noise lines than the reply search reads, giving
  // engine_bad_reply. The second ends with the reader's UTF-8 error text. Both keep the engine, so
  // the queued ok reply answers the third call. The closed output on the fourth drops the engine.
  const fs::path resource = sandbox().put_resource_engine(
      {{"responses", Json::array({Json{{"out", junk}}, Json::parse(R"({"out_hex":"ff0a"})"),
                                  Json::parse(R"({"reply":{"ok":true}})"),
                                  Json::parse(R"({"close_stdout":true})")})}});
  EXPECT_EQ(call({{"cmd", "inputs"}}).error(), "engine_bad_reply");
  EXPECT_EQ(call({{"cmd", "inputs"}}).error(), "stream did not contain valid UTF-8");
  EXPECT_TRUE(call({{"cmd", "inputs"}})) << "the engine was kept";
  EXPECT_EQ(EngineSandbox::starts(resource).size(), 1u);

  EXPECT_EQ(call({{"cmd", "inputs"}}).error(), "engine_stopped");
  EXPECT_TRUE(slot_empty()) << "dropped";
  const pid_t first = EngineSandbox::starts(resource).at(0);
  // Dropped, not killed: it sees the end of its input and ends by itself.
  EXPECT_TRUE(eventually([&] { return process_state(first) == ""; }));

  // An empty script gives the next engine plain replies, so this checks only that a dropped engine
  // is started again.
  EngineSandbox::write_script(resource, Json::object());
  EXPECT_TRUE(call({{"cmd", "inputs"}}));
  EXPECT_EQ(EngineSandbox::starts(resource).size(), 2u);
}

// Each row is one exchange with the same resource engine, and only the current pack pointer
// changes between rows. The rows show these rules. A reply with ok true gets engine_kind when it
// is missing or null, and local_ai is set to true, except that a boolean false is kept when no
// pack is current. When a pack is current, false becomes true and local_pack_ready is added. Any
// ok that is not boolean true fails with the error field if it is a text, else with engine_error.
TEST_F(EngineCall, ReplyCompletion) {
  struct Row {
    std::string name;
    bool pack_installed;
    Json reply;
    CommandResult expected;
  };
  const Row bundled_rows[] = {
      {"only ok, pack", true, {{"ok", true}},
       Json{{"ok", true}, {"local_ai", true}, {"engine_kind", "local-bundled"}}},
      {"local_ai false, pack", true, {{"ok", true}, {"local_ai", false}},
       Json{{"ok", true}, {"local_ai", true}, {"local_pack_ready", true}, {"engine_kind", "local-bundled"}}},
      {"local_ai false, no pack", false, {{"ok", true}, {"local_ai", false}},
       Json{{"ok", true}, {"local_ai", false}, {"engine_kind", "local-bundled"}}},
      {"local_ai a text", false, {{"ok", true}, {"local_ai", "no"}},
       Json{{"ok", true}, {"local_ai", true}, {"engine_kind", "local-bundled"}}},
      {"own engine_kind kept", true, {{"ok", true}, {"engine_kind", "other"}, {"local_ai", true}},
       Json{{"ok", true}, {"local_ai", true}, {"engine_kind", "other"}}},
      {"null engine_kind filled", false, {{"ok", true}, {"engine_kind", nullptr}},
       Json{{"ok", true}, {"local_ai", true}, {"engine_kind", "local-bundled"}}},
      {"ok false without error", false, {{"ok", false}}, std::unexpected("engine_error")},
      {"empty error text", false, {{"ok", false}, {"error", ""}}, std::unexpected("")},
      {"error text", false, {{"ok", false}, {"error", "no_device"}}, std::unexpected("no_device")},
      {"error not a text", false, {{"ok", false}, {"error", 5}}, std::unexpected("engine_error")},
      {"ok a text", false, {{"ok", "true"}}, std::unexpected("engine_error")},
      {"ok missing", false, {{"error", "late"}}, std::unexpected("late")},
  };
  Json responses = Json::array();
  for (const auto& row : bundled_rows) responses.push_back(Json{{"reply", row.reply}});
  sandbox().put_resource_engine({{"responses", responses}});
  // The pack folder holds an engine, but rows only point current at it or remove that pointer, so
  // the resource engine answers every row.
  EngineSandbox::put_stand_in(sandbox().engines() / "cpu-1.0.0");
  for (const auto& row : bundled_rows) {
    if (row.pack_installed) {
      sandbox().write_current("cpu", "cpu-1.0.0");
    } else {
      sandbox().remove_current();
    }
    EXPECT_EQ(call({{"cmd", "inputs"}}), row.expected) << row.name;
  }

  testing::reset_engine_state();
  // For the installed engine the kind is forced to local-cuda even over the engine's own text, and
  // local_ai false is kept as false.
  sandbox().install_pack("cuda", Json::parse(R"({"responses":[{"reply":{"ok":true,"engine_kind":"other"}},
                                                               {"reply":{"ok":true,"local_ai":false}}]})"));
  local_engine_wanted.store(true);
  EXPECT_EQ(call({{"cmd", "inputs"}}),
            CommandResult(Json{{"ok", true}, {"local_ai", true}, {"engine_kind", "local-cuda"}}));
  EXPECT_EQ(call({{"cmd", "inputs"}}),
            CommandResult(Json{{"ok", true}, {"local_ai", false}, {"engine_kind", "local-cuda"}}));
}

TEST_F(EngineCall, MessageThatIsNotAnObjectIsRefused) {
  const fs::path resource = sandbox().put_resource_engine();
  // Null, array, text, number and boolean messages are all refused. No starts.log appears, so no
  // engine was started for them.
  for (const Json& msg : {Json(nullptr), Json::array({1}), Json("start"), Json(3), Json(true)}) {
    EXPECT_EQ(call(msg).error(), "engine_bad_request") << msg;
  }
  EXPECT_FALSE(fs::exists(resource / "starts.log"));
  EXPECT_TRUE(call({{"cmd", "inputs"}}));
}

TEST_F(EngineCall, HungEngineIsGivenUpOnlyForStateRequests) {
  // The engine sleeps before its first reply and during calibrate, longer than state_reply_limit
  // each time, yet both succeed. Only the later state request, to a hung engine, fails with
  // engine_timeout; the engine is then stopped and the slot emptied.
  sandbox().options.state_reply_limit = std::chrono::milliseconds(300);
  sandbox().options.stop_checks = 3;
  const fs::path resource = sandbox().put_resource_engine(
      Json::parse(R"({"startup_sleep_ms":600,
                      "responses":[{"reply":{"ok":true,"engine":"ready"}},
                                   {"sleep_ms":600,"reply":{"ok":true,"median_f0":1}},
                                   {"hang":true}]})"));

  // A fresh engine may take its time to answer its first request.
  auto first = call({{"cmd", "state"}});
  ASSERT_TRUE(first) << first.error();
  // Long work is never cut short.
  auto calibrated = call({{"cmd", "calibrate"}});
  ASSERT_TRUE(calibrated) << calibrated.error();
  EXPECT_EQ((*calibrated)["median_f0"], 1);

  const pid_t hung = EngineSandbox::starts(resource).at(0);
  EXPECT_EQ(call({{"cmd", "state"}}).error(), "engine_timeout");
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(process_state(hung), "") << "stopped, not left running";

  EngineSandbox::write_script(resource, Json::object());
  EXPECT_TRUE(call({{"cmd", "state"}}));
  EXPECT_EQ(EngineSandbox::starts(resource).size(), 2u);
}

}  // namespace
}  // namespace velna::engine
