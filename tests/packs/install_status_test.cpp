// The install status: its updates, its JSON form and begin_install.
#include "packs/install_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velna::packs {
namespace {

class InstallStatusTest : public ::testing::Test {
 protected:
  // Clears the shared record under its lock, so each test starts with no stored install whatever
  // earlier tests left behind.
  void SetUp() override { **install_status.lock() = std::nullopt; }
};

TEST_F(InstallStatusTest, NothingIsStoredBeforeTheFirstInstall) {
  // With no run ever claimed, the snapshot is empty, so callers have no record to turn into JSON.
  EXPECT_EQ(install_status_snapshot(), std::nullopt);
}

// The expected values follow (before + in_part) / total scaled to 90 and rounded to one decimal.
// For example {1, 1, 3} gives 2/3 of 90 = 60.0, {0, 1, 7} gives 12.857 which is stored as 12.9,
// and {0, 1, 2000} gives 0.045 which rounds to 0.0.
TEST(InstallProgressPct, FillsZeroToNinetyWithOneDecimal) {
  struct Case {
    std::uint64_t before, in_part, total;
    double pct;
  };
  const Case cases[] = {
      {0, 0, 0, 0.0},   {0, 5, 0, 450.0},  // a total of 0 divides by 1; not clamped
      {0, 1, 3, 30.0},  {1, 1, 3, 60.0},    {0, 1, 7, 12.9},
      {3, 0, 3, 90.0},  {1, 0, 4, 22.5},    {0, 1, 2000, 0.0},
      {0, 1, 1800, 0.1},  // 0.5 tenths: halves round away from zero
  };
  for (const auto& c : cases) {
    // The inputs are streamed on failure so the failing case can be told apart from the rest of
    // the table.
    EXPECT_DOUBLE_EQ(install_progress_pct(c.before, c.in_part, c.total), c.pct)
        << c.before << "+" << c.in_part << "/" << c.total;
  }
}

// One run through every phase: downloading names the variant, progress fills 0 to 90, installing
// and testing use fixed 92 and 96, and a successful finish gives 100 with active cleared.
TEST_F(InstallStatusTest, ARunPassesThroughItsPhases) {
  ASSERT_TRUE(begin_install());
  install_status_checking();
  // Comparing the dumped text pins key order, the nulls and the float form 0.0 all at once.
  EXPECT_EQ(install_status_json(*install_status_snapshot()).dump(),
            R"({"active":true,"done_version":null,"error":null,"pct":0.0,"phase":"checking","variant":null})");
  install_status_downloading("cuda");
  // One part finished out of three gives 1/3 of 90 = 30.0.
  install_status_progress(1, 0, 3);
  EXPECT_EQ(install_status_json(*install_status_snapshot()).dump(),
            R"({"active":true,"done_version":null,"error":null,"pct":30.0,"phase":"downloading","variant":"cuda"})");
  // Switching to another variant, as a fallback does, restarts the bar at 0.
  install_status_downloading("cpu");
  EXPECT_EQ(install_status_snapshot()->pct, 0.0);
  install_status_installing();
  EXPECT_EQ(install_status_snapshot()->pct, 92.0);
  EXPECT_EQ(install_status_snapshot()->phase, "installing");
  install_status_testing();
  EXPECT_EQ(install_status_snapshot()->pct, 96.0);
  // A version string is the success payload; it becomes done_version and keeps the last variant.
  install_status_finish(std::string("1.4.0"));
  EXPECT_EQ(install_status_json(*install_status_snapshot()).dump(),
            R"({"active":false,"done_version":"1.4.0","error":null,"pct":100.0,"phase":"done","variant":"cpu"})");
}

// A failed finish stores the error code and phase "failed", but pct and variant stay as they were
// when the run stopped.
TEST_F(InstallStatusTest, AFailureKeepsThePercentageAndTheVariant) {
  ASSERT_TRUE(begin_install());
  install_status_checking();
  install_status_downloading("cuda");
  // This is 1/7 of 90 = 12.857, so the stored value is 12.9.
  install_status_progress(0, 1, 7);
  install_status_finish(std::unexpected("engine_download_404"));
  EXPECT_EQ(install_status_json(*install_status_snapshot()).dump(),
            R"({"active":false,"done_version":null,"error":"engine_download_404","pct":12.9,"phase":"failed","variant":"cuda"})");
}

// A start is refused while the record is active. Once the record is inactive, begin_install sets
// active and "checking" and clears the error, but keeps done_version, pct and variant from the
// last record.
TEST_F(InstallStatusTest, BeginInstallRefusesWhileOneRunsAndKeepsTheLastRecordOtherwise) {
  ASSERT_TRUE(begin_install());
  install_status_checking();
  install_status_downloading("cpu");
  install_status_progress(1, 1, 3);
  // The whole JSON is taken so the refusal can be shown to change no field.
  const auto before = install_status_json(*install_status_snapshot());
  EXPECT_FALSE(begin_install());
  EXPECT_EQ(install_status_json(*install_status_snapshot()), before) << "a refusal changes nothing";

  install_status_finish(std::unexpected("disk_full"));
  // A finish on an already finished record still applies, which yields a record with done_version
  // set for the next start to carry over.
  install_status_finish(std::string("1.0"));  // done_version set, then a new start
  ASSERT_TRUE(begin_install());
  // pct stays 100.0 from the last finish and phase "checking" comes from begin_install alone.
  EXPECT_EQ(install_status_json(*install_status_snapshot()).dump(),
            R"({"active":true,"done_version":"1.0","error":null,"pct":100.0,"phase":"checking","variant":"cpu"})");
}

// The result follows the record's active flag: false with no record, true once claimed, false
// after any finish.
TEST_F(InstallStatusTest, AnInstallMayBeRunningExactlyWhileTheRecordIsActive) {
  EXPECT_FALSE(install_may_be_running());
  ASSERT_TRUE(begin_install());
  EXPECT_TRUE(install_may_be_running());
  install_status_finish(std::unexpected("engine_not_published"));
  EXPECT_FALSE(install_may_be_running());
}

// Eight threads race on begin_install for 20 rounds; exactly one must win each round, so checking
// active and setting it must happen under one lock.
TEST_F(InstallStatusTest, OnlyOneOfManyConcurrentStartsIsAllowed) {
  for (int round = 0; round < 20; ++round) {
    **install_status.lock() = std::nullopt;
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        // The counter is atomic because the winning increment can come from any thread.
        if (begin_install()) ++allowed;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(allowed.load(), 1);
  }
}

// After the lock breaks, updates are dropped, the snapshot reads as absent, every start is
// allowed, and may-be-running answers true.
TEST(InstallStatusBroken, ABrokenLockChangesNothingReadsAsAbsentAndAllowsStarts) {
  // Breaking the process-wide lock is for good, so it happens in a child process.
  EXPECT_EXIT(
      {
        try {
          // Throwing while this guard is alive is what breaks the lock, as the is_broken() check
          // at the end confirms.
          auto guard = install_status.lock();
          throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
        install_status_checking();
        const bool absent = !install_status_snapshot().has_value();
        const bool allowed = begin_install() && begin_install();
        // Nobody can tell whether an install runs, so the tidy-up must assume one does.
        const bool assumed_running = install_may_be_running();
        std::exit(absent && allowed && assumed_running && install_status.is_broken() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velna::packs
