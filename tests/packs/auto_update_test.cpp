// The update check at start: its tidy-up of the engines folder, when it installs and when it
// does not, and that it never removes the folders of an install that is running.
#include "packs/auto_update.h"

#include <gtest/gtest.h>

#include "engine/user_folders.h"
#include "install_fixture.h"
#include "packs/install_task.h"

namespace velna::packs {
namespace {

using namespace test;
namespace runtime = framework::runtime;

// Seeds an engines folder with an old pack folder, a leftover staging folder, a download folder
// and a loose file, and shortens every wait, so each test can see what the update's tidy-up
// removes and what it keeps.
class AutoUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's 10 ms replaces the product's 30 s delay, the install's sleep finishes at once,
    // and the self-test gets 200 polls of 10 ms.
    options_.delay = 10ms;
    options_.install.sleep = [](std::chrono::milliseconds) -> runtime::Task<void> { co_return; };
    options_.install.selftest = {.polls = 200, .poll_interval = 10ms};
    // After a tidy-up, cpu-0.5 and cuda-1.1.staging are gone, while download and notes.txt stay.
    write_file(world_.engines() / "cpu-0.5" / "velna-engine.exe", "old pack");
    write_file(world_.engines() / "cuda-1.1.staging" / "x", "left over");
    write_file(world_.engines() / "download" / "cpu-9" / "p", "kept");
    write_file(world_.engines() / "notes.txt", "a file");
  }
  // Blocks until auto_update_engine has finished, so the checks after it see its final effects.
  void run_update() { run_task(auto_update_engine(world_.app(), options_)); }

  InstallWorld world_;
  ReleaseServer server_;
  AutoUpdateOptions options_;
};

TEST(AutoUpdateDelay, IsThirtySeconds) { EXPECT_EQ(kAutoUpdateDelay, std::chrono::seconds(30)); }

// An unreadable current.json counts as no installed pack: the tidy-up still runs and keeps
// current.json, but no request reaches the server and no install status is set.
TEST_F(AutoUpdateTest, WithoutAnInstalledPackItTidiesUpAndInstallsNothing) {
  const Pack cpu = make_pack(server_, world_.scratch(), "cpu", "1.0.0", "exit 0", 1);
  publish(server_, world_.scratch(), {cpu});
  write_file(world_.engines() / "current.json", "not json");
  run_update();
  EXPECT_EQ(world_.engines_entries(), (std::vector<std::string>{"current.json", "download", "notes.txt"}));
  EXPECT_EQ(server_.all_requests(), 0);
  EXPECT_EQ(install_status_snapshot(), std::nullopt);
}

// The installed folder cpu-1.0.0 survives the tidy-up; the manifest is fetched once and no part
// file is downloaded.
TEST_F(AutoUpdateTest, TheOfferedPackAlreadyInstalledIsLeftAlone) {
  const Pack cpu = make_pack(server_, world_.scratch(), "cpu", "1.0.0", "exit 0", 1);
  publish(server_, world_.scratch(), {cpu});
  world_.put_installed("cpu", "1.0.0");
  run_update();
  EXPECT_EQ(world_.engines_entries(),
            (std::vector<std::string>{"cpu-1.0.0", "current.json", "download", "notes.txt"}));
  EXPECT_EQ(server_.requests("engines.json"), 1);
  EXPECT_EQ(server_.requests(cpu.parts[0].file), 0);
  EXPECT_EQ(install_status_snapshot(), std::nullopt);
}

TEST_F(AutoUpdateTest, AnUnreachableServerInstallsAndReportsNothing) {
  world_.put_installed("cpu", "1.0.0");
  server_.stop();
  run_update();
  EXPECT_EQ(install_status_snapshot(), std::nullopt);
  EXPECT_EQ(engine::read_current(world_.engines())->version, "1.0.0");
}

// Holding the part's download keeps the install in flight, so this thread can see the status as
// active before the release lets the install end.
TEST_F(AutoUpdateTest, AnotherVersionIsInstalledInTheBackground) {
  const Pack cpu = make_pack(server_, world_.scratch(), "cpu", "1.1.0", "exit 0", 1);
  publish(server_, world_.scratch(), {cpu});
  world_.put_installed("cpu", "1.0.0");
  server_.hold(cpu.parts[0].file);
  std::thread update([&] { run_update(); });
  ASSERT_TRUE(eventually([&] { return server_.holding_one(); }));
  EXPECT_EQ(install_status_snapshot()->active, true);
  server_.release();
  update.join();
  EXPECT_EQ(install_status_snapshot()->phase, "done");
  EXPECT_EQ(engine::read_current(world_.engines()), (engine::Installed{"cpu", "1.1.0", "cpu-1.1.0"}));
}

// With a GPU present the cuda pack qualifies, so an installed cpu pack of the same version is
// still replaced by the other variant.
TEST_F(AutoUpdateTest, AnotherVariantAfterAGpuWasAddedIsInstalled) {
  world_.put_gpu();
  const Pack cuda = make_pack(server_, world_.scratch(), "cuda", "1.0.0", "exit 0", 1);
  const Pack cpu = make_pack(server_, world_.scratch(), "cpu", "1.0.0", "exit 0", 1);
  publish(server_, world_.scratch(), {cpu, cuda});
  world_.put_installed("cpu", "1.0.0");
  run_update();
  EXPECT_EQ(engine::read_current(world_.engines())->variant, "cuda");
}

TEST_F(AutoUpdateTest, AnInstallThePageStartedRunsAloneAndKeepsItsFolders) {
  // The page's install is held in its self-test, its staging folder on disk; then the update
  // check runs.
  const fs::path gate = world_.scratch() / "gate";
  // The self-test script loops until the gate file exists, which keeps the page's install in its
  // testing phase for as long as the test needs; 1000 polls of 10 ms bound that wait at 10 s.
  const Pack cpu = make_pack(server_, world_.scratch(), "cpu", "1.1.0",
                             "while [ ! -e " + shell_quote(gate.string()) + " ]; do sleep 0.02; done; exit 0", 1);
  publish(server_, world_.scratch(), {cpu});
  world_.put_installed("cpu", "1.0.0");
  InstallOptions page_options = options_.install;
  page_options.selftest = {.polls = 1000, .poll_interval = 10ms};
  // install_local_engine answers null at once, and the install goes on in the background.
  ASSERT_EQ(install_local_engine(world_.app(), page_options), framework::CommandResult(Json(nullptr)));
  ASSERT_TRUE(eventually([&] { return install_status_snapshot()->phase == "testing"; }));
  ASSERT_TRUE(fs::exists(world_.engines() / "cpu-1.1.0.staging"));

  run_update();
  EXPECT_TRUE(fs::exists(world_.engines() / "cpu-1.1.0.staging")) << "the tidy-up left it";
  EXPECT_TRUE(fs::exists(world_.engines() / "cuda-1.1.staging")) << "no tidy-up while installing";
  EXPECT_EQ(server_.requests("engines.json"), 2) << "the update checked and found a run going";
  EXPECT_EQ(install_status_snapshot()->phase, "testing");

  write_file(gate, "go");
  ASSERT_TRUE(eventually([&] { return !install_status_snapshot()->active; }));
  EXPECT_EQ(install_status_snapshot()->phase, "done");
  EXPECT_EQ(server_.requests(cpu.parts[0].file), 1) << "one install only";
}

// install_status is process-wide state, so it is reset first. begin_install marks an install as
// running, and the tidy-up leaves old in place until install_status_finish ends that run, even
// when it ends with an error.
TEST(TidyEnginesDir, WaitsForNothingAndSkipsWhileAnInstallRuns) {
  TempDir work;
  **install_status.lock() = std::nullopt;
  write_file(work / "old" / "x", "x");
  ASSERT_TRUE(begin_install());
  tidy_engines_dir(work.path(), std::nullopt);
  EXPECT_TRUE(fs::exists(work / "old"));
  install_status_finish(std::unexpected("engine_not_published"));
  tidy_engines_dir(work.path(), std::nullopt);
  EXPECT_FALSE(fs::exists(work / "old"));
}

}  // namespace
}  // namespace velna::packs
