// The install run and the command install_local_engine against the release server on
// 127.0.0.1 with signed manifests; the GPU comes from a stand-in NVIDIA tool.
#include "packs/install_task.h"

#include <gtest/gtest.h>

#include "engine/user_folders.h"
#include "install_fixture.h"

namespace velna::packs {
namespace {

using namespace test;
namespace runtime = framework::runtime;
using framework::CommandResult;

class InstallTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Waits between retries finish at once, so retry back-offs cost no test time.
    options_.sleep = [](std::chrono::milliseconds) -> runtime::Task<void> { co_return; };
    // The installed engine's self-test is polled up to 200 times at 10 ms, so about two seconds at
    // most.
    options_.selftest = {.polls = 200, .poll_interval = 10ms};
  }
  // A run as the page starts it, waited for.
  void run_install() {
    // The task expects the record to be claimed already, as the command does before starting it;
    // run_task then drives the task to its end.
    ASSERT_TRUE(begin_install());
    run_task(install_engine_task(world_.app(), options_));
  }
  // Dereferences the snapshot, so it is only valid after begin_install has created a record.
  Json progress() { return install_status_json(*install_status_snapshot()); }

  // world_ holds the app and its folders, server_ serves the signed packs, and options_ is set up
  // in SetUp.
  InstallWorld world_;
  ReleaseServer server_;
  InstallOptions options_;
};

// With a GPU present cuda is tried first; its first part is never found, so the run falls back to
// cpu and ends done with cpu's version.
TEST_F(InstallTaskTest, CudaFailingWithNotFoundFallsBackToCpu) {
  world_.put_gpu();
  const Pack cuda = make_pack(server_, world_.scratch(), "cuda", "2.0.0", "exit 0", 2);
  const Pack cpu = make_pack(server_, world_.scratch(), "cpu", "2.0.1", "exit 0", 2);
  publish(server_, world_.scratch(), {cpu, cuda});
  // Four faults cover every attempt; the request count of 4 below shows each part is tried four
  // times before the candidate is given up.
  server_.fail(cuda.parts[0].file, {Fault::not_found, Fault::not_found, Fault::not_found, Fault::not_found});
  run_install();
  EXPECT_EQ(progress().dump(),
            R"({"active":false,"done_version":"2.0.1","error":null,"pct":100.0,"phase":"done","variant":"cpu"})");
  EXPECT_EQ(server_.requests(cuda.parts[0].file), 4);
  // current.json names the cpu pack and its folder "cpu-2.0.1" after the fallback.
  EXPECT_EQ(engine::read_current(world_.engines()), (engine::Installed{"cpu", "2.0.1", "cpu-2.0.1"}));
}

TEST_F(InstallTaskTest, DiskFullEndsTheRunWithoutTryingCpu) {
  // A small mounted file system becomes the data folder below, so unpacking the cuda pack runs out
  // of space.
  SmallTmpfs small("1m");
  VELNA_NEED_SMALL_TMPFS(small);
  world_.put_gpu();
  const Pack cuda = make_pack(server_, world_.scratch(), "cuda", "2.0.0", "exit 0", 1, 2 * 1024 * 1024);
  const Pack cpu = make_pack(server_, world_.scratch(), "cpu", "2.0.1", "exit 0", 1);
  publish(server_, world_.scratch(), {cuda, cpu});
  ::setenv("XDG_DATA_HOME", small.path().c_str(), 1);
  // Unlike a not-found, disk_full ends the whole run: the cpu part is never requested and the
  // error keeps cuda as its variant.
  run_install();
  const Json status = progress();
  EXPECT_EQ(status["phase"], "failed");
  EXPECT_EQ(status["error"], "disk_full");
  EXPECT_EQ(status["variant"], "cuda");
  EXPECT_EQ(server_.requests(cpu.parts[0].file), 0);
}

// When the first candidate equals the installed pack, the run is done with no download, so variant
// stays null and done_version is the installed version.
TEST_F(InstallTaskTest, AFirstCandidateEqualToTheInstalledPackIsDoneAtOnce) {
  const Pack cpu = make_pack(server_, world_.scratch(), "cpu", "1.0.0", "exit 0", 1);
  publish(server_, world_.scratch(), {cpu});
  world_.put_installed("cpu", "1.0.0");
  // A leftover folder that pruning would remove, used to show that nothing on disk is touched.
  write_file(world_.engines() / "cuda-0.1" / "x", "untouched");
  run_install();
  EXPECT_EQ(progress().dump(),
            R"({"active":false,"done_version":"1.0.0","error":null,"pct":100.0,"phase":"done","variant":null})");
  EXPECT_EQ(server_.requests(cpu.parts[0].file), 0);
  EXPECT_TRUE(fs::exists(world_.engines() / "cuda-0.1" / "x")) << "no folder is touched";
}

TEST_F(InstallTaskTest, AFailedCudaThenTheInstalledCpuEndsAsDone) {
  world_.put_gpu();
  // The cuda pack's engine exits 1, so its self-test fails and the run moves to cpu.
  const Pack cuda = make_pack(server_, world_.scratch(), "cuda", "2.0.0", "exit 1", 1);
  const Pack cpu = make_pack(server_, world_.scratch(), "cpu", "1.0.0", "exit 0", 1);
  publish(server_, world_.scratch(), {cuda, cpu});
  // cpu 1.0.0 is already installed, so the second candidate ends done at once without downloading.
  world_.put_installed("cpu", "1.0.0");
  run_install();
  const Json status = progress();
  EXPECT_EQ(status["phase"], "done");
  EXPECT_EQ(status["done_version"], "1.0.0");
  EXPECT_EQ(status["variant"], "cuda") << "the last pack whose download started";
}

// cuda fails its self-test and cpu's part is never found; the final error and variant are those of
// the last candidate tried.
TEST_F(InstallTaskTest, TwoFailingCandidatesEndWithTheLastError) {
  world_.put_gpu();
  const Pack cuda = make_pack(server_, world_.scratch(), "cuda", "2.0.0", "exit 1", 1);
  const Pack cpu = make_pack(server_, world_.scratch(), "cpu", "2.0.0", "exit 0", 1);
  publish(server_, world_.scratch(), {cuda, cpu});
  server_.fail(cpu.parts[0].file, {Fault::not_found, Fault::not_found, Fault::not_found, Fault::not_found});
  run_install();
  EXPECT_EQ(progress()["error"], "engine_download_404");
  EXPECT_EQ(progress()["variant"], "cpu");
}

// The manifest is fetched before the GPU is probed, so a manifest failure leaves the probe marker
// file uncreated.
TEST_F(InstallTaskTest, AManifestErrorEndsTheRunBeforeTheGpuIsProbed) {
  // A stand-in tool that leaves a trace when it runs.
  write_script(world_.scratch() / "windows" / "System32" / "nvidia-smi.exe",
               "touch " + shell_quote((world_.scratch() / "probed").string()));
  ::setenv("SystemRoot", (world_.scratch() / "windows").c_str(), 1);
  // With the server stopped, the manifest fetch fails as "engine_server_unreachable".
  server_.stop();
  run_install();
  EXPECT_EQ(progress()["phase"], "failed");
  EXPECT_EQ(progress()["error"], "engine_server_unreachable");
  EXPECT_FALSE(fs::exists(world_.scratch() / "probed"));
}

// The command returns null at once while the run goes on in the background; a second command
// during the run starts nothing.
TEST_F(InstallTaskTest, OnlyOneRunAtATimeAndTheCommandAnswersAtOnce) {
  const Pack cpu = make_pack(server_, world_.scratch(), "cpu", "1.0.0", "exit 0", 2);
  publish(server_, world_.scratch(), {cpu});
  // The second part is held, so the run stays in "downloading" until release().
  server_.hold(cpu.parts[1].file);

  EXPECT_EQ(install_local_engine(world_.app(), options_), CommandResult(Json(nullptr)));
  // Polls until the held request arrives, which means the run is parked mid-download.
  ASSERT_TRUE(eventually([&] { return server_.holding_one(); }));
  const Json during = progress();
  EXPECT_EQ(during["active"], true);
  EXPECT_EQ(during["phase"], "downloading");

  // A second start while the first runs changes nothing.
  EXPECT_EQ(install_local_engine(world_.app(), options_), CommandResult(Json(nullptr)));
  // The whole record is unchanged, so the refused start did not touch the running one.
  EXPECT_EQ(progress(), during);

  server_.release();
  ASSERT_TRUE(eventually([&] { return !install_status_snapshot()->active; }));
  EXPECT_EQ(progress()["phase"], "done");
  // One manifest fetch and one request per part show that the second command issued no requests of
  // its own.
  EXPECT_EQ(server_.requests("engines.json"), 1);
  EXPECT_EQ(server_.requests(cpu.parts[0].file), 1);
  EXPECT_EQ(server_.requests(cpu.parts[1].file), 1);
}

}  // namespace
}  // namespace velna::packs
