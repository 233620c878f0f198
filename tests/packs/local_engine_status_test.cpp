// The command local_engine_status: its four keys in byte order, integers that stay integers,
// the progress before, during and after an install, and an unreachable release server.
#include "packs/local_engine_status.h"

#include <gtest/gtest.h>

#include "install_fixture.h"
#include "packs/install_task.h"

namespace velna::packs {
namespace {

using namespace test;
namespace runtime = framework::runtime;

class LocalEngineStatusTest : public ::testing::Test {
 protected:
  // Runs the command to its end; on failure it reports the error and returns an empty Json, so
  // later checks fail instead of crashing.
  Json status() {
    auto result = run_task(local_engine_status(world_.app()));
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Json();
  }

  InstallWorld world_;
  ReleaseServer server_;
};

TEST_F(LocalEngineStatusTest, ReportsInstalledGpuOfferAndNoProgressBeforeAnyInstall) {
  // The GPU line gives name, driver and VRAM in MB, which reappear as the gpu object's fields.
  world_.put_gpu("NVIDIA GeForce RTX 4070, 551.23, 12282");
  Pack cuda = make_pack(server_, world_.scratch(), "cuda", "2.0.0", "exit 0", 1);
  // Set before publish so the manifest carries a size that needs more than 32 bits; it comes back
  // as offer.disk_bytes.
  cuda.unpacked_size = 5000000000;  // beyond 32 bits
  const Pack cpu = make_pack(server_, world_.scratch(), "cpu", "1.0.0", "exit 0", 1);
  publish(server_, world_.scratch(), {cpu, cuda});
  world_.put_installed("cpu", "1.0.0");

  const Json result = status();
  // Keys appear in byte order; download_bytes is the packed size and disk_bytes the unpacked size,
  // both taken from the manifest.
  EXPECT_EQ(result.dump(),
            R"({"gpu":{"driver":"551.23","name":"NVIDIA GeForce RTX 4070","vram_mb":12282},)"
            R"("installed":{"variant":"cpu","version":"1.0.0"},)"
            R"("offer":{"disk_bytes":5000000000,"download_bytes":)" +
                std::to_string(cuda.size) +
                R"(,"variant":"cuda","version":"2.0.0"},"progress":null})");
  // These type checks ensure sizes and VRAM stay integers in the JSON and do not become floats.
  EXPECT_TRUE(result["offer"]["download_bytes"].is_number_unsigned());
  EXPECT_TRUE(result["offer"]["disk_bytes"].is_number_unsigned());
  EXPECT_TRUE(result["gpu"]["vram_mb"].is_number_integer());
}

// With no GPU, the offer is cpu even though cuda is published first. With nothing installed,
// installed is null, and with no run ever started, progress is null.
TEST_F(LocalEngineStatusTest, WithoutGpuOrPackTheirKeysAreNullAndTheOfferIsCpu) {
  const Pack cuda = make_pack(server_, world_.scratch(), "cuda", "2.0.0", "exit 0", 1);
  const Pack cpu = make_pack(server_, world_.scratch(), "cpu", "1.0.0", "exit 0", 1);
  publish(server_, world_.scratch(), {cuda, cpu});
  const Json result = status();
  EXPECT_EQ(result["gpu"], Json(nullptr));
  EXPECT_EQ(result["installed"], Json(nullptr));
  EXPECT_EQ(result["offer"]["variant"], "cpu");
  EXPECT_EQ(result["progress"], Json(nullptr));
}

TEST_F(LocalEngineStatusTest, APackFolderWithOnlyVelnaEngineCountsAsInstalled) {
  const Pack cpu = make_pack(server_, world_.scratch(), "cpu", "1.0.0", "exit 0", 1);
  publish(server_, world_.scratch(), {cpu});
  // The engine file without ".exe", in the folder that current.json names, is enough for the pack
  // to count as installed.
  write_script(world_.engines() / "cpu-0.9" / "velna-engine", "exit 0");
  write_file(world_.engines() / "current.json",
             R"({"variant": "cpu", "version": "0.9", "dir": "cpu-0.9"})");
  // installed reports only variant and version; the folder name from current.json is left out.
  EXPECT_EQ(status()["installed"], (Json{{"variant", "cpu"}, {"version", "0.9"}}));
}

// Without the release server only the offer is missing; the local facts are still reported and the
// command still succeeds.
TEST_F(LocalEngineStatusTest, AnUnreachableServerGivesNoOfferButEverythingElse) {
  world_.put_gpu();
  world_.put_installed("cuda", "1.0.0");
  server_.stop();
  const Json result = status();
  EXPECT_EQ(result["offer"], Json(nullptr));
  EXPECT_EQ(result["installed"]["variant"], "cuda");
  EXPECT_EQ(result["gpu"]["name"], "NVIDIA GeForce RTX 4070");
}

TEST_F(LocalEngineStatusTest, ProgressShowsThePhasesDuringAnInstallAndTheRecordAfter) {
  const Pack cpu = make_pack(server_, world_.scratch(), "cpu", "1.0.0", "exit 0", 2);
  publish(server_, world_.scratch(), {cpu});
  // Holding the second part parks the run just after the first part has finished.
  server_.hold(cpu.parts[1].file);
  InstallOptions options;
  options.selftest = {.polls = 200, .poll_interval = 10ms};
  // These options keep the real sleep; only the self-test polling is shortened.
  ASSERT_EQ(install_local_engine(world_.app(), options), framework::CommandResult(Json(nullptr)));
  ASSERT_TRUE(eventually([&] { return server_.holding_one(); }));

  const Json during = status()["progress"];
  EXPECT_EQ(during["active"], true);
  EXPECT_EQ(during["phase"], "downloading");
  EXPECT_EQ(during["variant"], "cpu");
  // During the second part, before is the full size of the first part and nothing of the current
  // part is counted yet.
  EXPECT_DOUBLE_EQ(during["pct"].get<double>(), install_progress_pct(cpu.parts[0].size, 0, cpu.size));
  // pct stays a float in the JSON even when its value is whole.
  EXPECT_TRUE(during["pct"].is_number_float());

  server_.release();
  ASSERT_TRUE(eventually([&] { return !install_status_snapshot()->active; }));
  // After the run the record stays visible as progress, now inactive and done.
  EXPECT_EQ(status()["progress"].dump(),
            R"({"active":false,"done_version":"1.0.0","error":null,"pct":100.0,"phase":"done","variant":"cpu"})");
  // A successful run also updates what is reported as installed.
  EXPECT_EQ(status()["installed"], (Json{{"variant", "cpu"}, {"version", "1.0.0"}}));
}

}  // namespace
}  // namespace velna::packs
