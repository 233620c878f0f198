#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <future>

#include "stand_in_engine/engine_sandbox.h"

namespace velna::shell {
namespace {

using testing::EngineSandbox;
using testing::eventually;

TEST(DispatcherTask, EngineCommandIsAcknowledgedAtOnceAndSettledByItsTask) {
  EngineSandbox sandbox;
  // The installed engine holds its first start-up answer until the test writes "go".
  const auto pack = sandbox.install_pack(
      "cuda", Json::parse(R"({"startup":[{"wait_for_file":"go","reply":{"ok":true,"engine":"ready"}}]})"));

  std::promise<framework::CommandResult> settled;
  auto result = settled.get_future();
  framework::Resolver resolver([&settled](framework::CommandResult r) { settled.set_value(std::move(r)); });
  framework::InvokeRequest request{"engine_cmd",
                                   Json{{"msg", {{"cmd", "start"}, {"mode", "local"}}}},
                                   sandbox.app(), resolver};

  EXPECT_TRUE(command_dispatcher(std::move(request)));
  EXPECT_FALSE(resolver.settled()) << "acknowledged before the body could finish";

  // The body runs: the engine was started and is being asked whether it is ready.
  ASSERT_TRUE(eventually([&] { return !EngineSandbox::requests(pack).empty(); }));
  EXPECT_FALSE(resolver.settled());

  testing::write_file(pack / "go", "");
  auto reply = result.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["engine_kind"], "local-cuda");
  EXPECT_EQ((*reply)["request"], Json({{"cmd", "start"}, {"id", 1}, {"mode", "local"}}));
}

}  // namespace
}  // namespace velna::shell
