// A broken last_engine_state stays broken for the rest of the run; its own test program with
// this one case, since the state cannot be repaired for other tests.
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/engine_commands.h"
#include "stand_in_engine/engine_sandbox.h"

namespace velna::engine {
namespace {

using testing::EngineSandbox;
using testing::run_task;

TEST(BrokenStateCache, IsTreatedAsEmptyAndNeverWritten) {
  EngineSandbox sandbox;
  const auto resource = sandbox.put_resource_engine(
      Json::parse(R"({"responses":[{"reply":{"ok":true,"running":true}}]})"));
  try {
    auto guard = last_engine_state.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(last_engine_state.is_broken());

  // A fresh answer still reaches the page.
  Json answer = run_task(engine_state(sandbox.app(), sandbox.options));
  EXPECT_EQ(answer["running"], true);
  // The broken cache reads as "not running": a start for the installed kind replaces the
  // resource engine although the last answer said running.
  sandbox.install_pack("cuda");
  auto reply = run_task(engine_cmd(sandbox.app(), {{"cmd", "start"}, {"mode", "local"}}, sandbox.options));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["engine_kind"], "local-cuda");

  // While an exchange holds the slot, the busy answer is the loading form.
  auto held = engine_slot.lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(run_task(engine_state(sandbox.app(), sandbox.options)), loading_state());
}

}  // namespace
}  // namespace velna::engine
