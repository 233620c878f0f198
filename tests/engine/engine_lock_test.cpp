// A broken engine_slot stays broken for the rest of the run; its own test program with this
// one case, since the state cannot be repaired for other tests.
#include <gtest/gtest.h>

#include "engine/engine_commands.h"
#include "stand_in_engine/engine_sandbox.h"

namespace velna::engine {
namespace {

using testing::EngineSandbox;
using testing::run_task;

TEST(BrokenEngineSlot, EveryLaterRequestIsRefusedAndStateAnswersBusy) {
  EngineSandbox sandbox;
  const auto resource = sandbox.put_resource_engine();
  auto cmd = [&](Json msg) {
    return run_task(engine_cmd(sandbox.app(), std::move(msg), sandbox.options));
  };
  auto state = [&] { return run_task(engine_state(sandbox.app(), sandbox.options)); };

  Json fresh = state();
  ASSERT_EQ(fresh.value("ok", false), true) << fresh;
  ASSERT_FALSE(engine_slot.is_broken());

  // A text that is not UTF-8 cannot be written as JSON: the exchange ends by an exception while
  // it holds engine_slot, and the job's failure text reaches the caller.
  auto failed = cmd({{"cmd", "voice"}, {"name", "\xff"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("job ")) << failed.error();
  EXPECT_NE(failed.error().find(" failed with message \"[json.exception.type_error.316]"),
            std::string::npos)
      << failed.error();
  EXPECT_TRUE(engine_slot.is_broken());

  EXPECT_EQ(cmd({{"cmd", "inputs"}}).error(), "engine_lock");
  EXPECT_EQ(cmd({{"cmd", "start"}, {"mode", "local"}}).error(), "engine_lock");
  Json busy = fresh;
  busy["busy"] = true;
  EXPECT_EQ(state(), busy) << "the cached reply, marked busy";
  EXPECT_EQ(EngineSandbox::requests(resource).size(), 1u) << "the engine is never spoken to again";

  if (auto cache = last_engine_state.lock()) (*cache)->reset();
  EXPECT_EQ(state(), loading_state());

  // The program keeps running: other work on the runtime still completes.
  auto other = run_task(framework::runtime::blocking([] { return 42; }));
  EXPECT_EQ(other, 42);
}

}  // namespace
}  // namespace velna::engine
