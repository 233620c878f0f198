// install_pack against the release server on 127.0.0.1: reused and damaged parts, retries with
// their waits, size and digest checks, a stalled transfer, a full disk, the self-test, and the
// folders after each outcome.
#include "packs/install_pack.h"

#include <gtest/gtest.h>

#include "engine/engine_process.h"
#include "engine/user_folders.h"
#include "install_fixture.h"
#include "packs/pack_files.h"

namespace velna::packs {
namespace {

using namespace test;
namespace runtime = framework::runtime;

// Each pair is a part name and its expected temporary name in the same folder. A name with no
// extension, as "pack01", gets ".tmp" appended. A trailing dot counts as an empty extension, so
// "a." becomes "a.tmp". With several extensions only the last is replaced.
TEST(TemporaryPartPath, ReplacesTheLastExtensionWithTmp) {
  const std::pair<std::string, std::string> cases[] = {
      {"engine.pack.001", "engine.pack.tmp"},
      {"pack01", "pack01.tmp"},
      {"a.b", "a.tmp"},
      {"a.", "a.tmp"},
      {"-x.y.z", "-x.y.tmp"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(temporary_part_path(fs::path("/d") / name), fs::path("/d") / expected) << name;
  }
}

// Each test gets a fresh InstallWorld (temporary XDG_DATA_HOME, headless App) and a ReleaseServer
// on the API port. server_ is declared after world_, so it is destroyed first and stops serving
// before the world's folders go.
class InstallPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag is global, so it is cleared here and each test sees only what its own install set.
    engine::engine_pack_changed.store(false);
    // install_pack is always run after begin_install has succeeded and the status is in its
    // checking phase. If this assertion fails, gtest does not run the test body.
    ASSERT_TRUE(begin_install());
    install_status_checking();
    options_.retry_unit = kPartRetryUnit;  // the product's unit; the recorder does not wait
    // Records each requested wait and returns at once, so the retry delays can be compared exactly
    // without the test sleeping. As the tests expect, the delays grow in multiples of retry_unit.
    options_.sleep = [this](std::chrono::milliseconds d) -> runtime::Task<void> {
      waits_.push_back(d);
      co_return;
    };
    // A self-test limit of 200 polls of 10 ms, about 2 s, is long enough for the "exit 0" engine
    // scripts.
    options_.selftest = {.polls = 200, .poll_interval = 10ms};
  }

  // Runs the install coroutine to completion on this thread. A failure comes back as a short error
  // code such as "engine_download_404".
  std::expected<void, std::string> install(const Pack& pack) {
    return run_task(install_pack(world_.app(), pack, options_));
  }
  // The folder where parts are kept between installs, for example engines/download/cpu-1.2.0.
  fs::path download_dir(const Pack& pack) const {
    return world_.engines() / "download" / (pack.variant + "-" + pack.version);
  }
  // Counts requests for this pack's parts only, not for the manifest or other packs.
  int part_requests(const Pack& pack) {
    int n = 0;
    for (const auto& part : pack.parts) n += server_.requests(part.file);
    return n;
  }

  InstallWorld world_;
  ReleaseServer server_;
  InstallOptions options_;
  std::vector<std::chrono::milliseconds> waits_;
};

// Leftovers of every kind are laid out first: an older pack folder, a staging folder, and an
// earlier download folder. After success only the new pack, current.json and the unrelated
// notes.txt remain.
TEST_F(InstallPackTest, SuccessActivatesThePackAndRemovesWhatIsNoLongerNeeded) {
  const Pack pack = make_pack(server_, world_.scratch(), "cpu", "1.2.0");
  write_file(world_.engines() / "cpu-1.0.0" / "velna-engine.exe", "older pack");
  write_file(world_.engines() / "cuda-1.1.0.staging" / "x", "left over");
  write_file(world_.engines() / "download" / "cuda-0.9" / "cuda-0.9.pack.001", "earlier failure");
  write_file(world_.engines() / "notes.txt", "a file");

  ASSERT_TRUE(install(pack));

  // Three parts, one request each, so no part was retried.
  EXPECT_EQ(part_requests(pack), 3);
  // "download" is missing from the list, so the folder holding this install's own parts is removed
  // as well.
  EXPECT_EQ(world_.engines_entries(),
            (std::vector<std::string>{"cpu-1.2.0", "current.json", "notes.txt"}));
  EXPECT_EQ(engine::read_current(world_.engines()), (engine::Installed{"cpu", "1.2.0", "cpu-1.2.0"}));
  EXPECT_TRUE(fs::exists(world_.engines() / "cpu-1.2.0" / "lib" / "payload.bin"));
  EXPECT_TRUE(engine::engine_pack_changed.load());
  EXPECT_TRUE(waits_.empty());
  const auto status = install_status_snapshot();
  // After a successful install the status still reads "testing", the phase the self-test set.
  EXPECT_EQ(status->phase, "testing");
  EXPECT_EQ(status->variant, "cpu");
  EXPECT_TRUE(fs::exists(world_.logs() / "engine-install-selftest.log"));
}

// All three parts are copied into the download folder beforehand. all_requests counts every file,
// so zero means install_pack fetched nothing at all.
TEST_F(InstallPackTest, PartsAlreadyPresentAreReusedWithoutARequest) {
  const Pack pack = make_pack(server_, world_.scratch(), "cpu", "1.2.0");
  for (const auto& part : pack.parts) {
    fs::create_directories(download_dir(pack));
    fs::copy_file(world_.scratch() / "parts" / part.file, download_dir(pack) / part.file);
  }
  ASSERT_TRUE(install(pack));
  EXPECT_EQ(server_.all_requests(), 0);
  EXPECT_EQ(engine::read_current(world_.engines())->dir, "cpu-1.2.0");
}

// Part 0 is an intact copy and is reused. Part 1 holds wrong bytes and is fetched again. Part 2 is
// absent and is fetched once.
TEST_F(InstallPackTest, ADamagedPartIsDownloadedAgainAndReplaced) {
  const Pack pack = make_pack(server_, world_.scratch(), "cpu", "1.2.0");
  fs::create_directories(download_dir(pack));
  fs::copy_file(world_.scratch() / "parts" / pack.parts[0].file, download_dir(pack) / pack.parts[0].file);
  write_file(download_dir(pack) / pack.parts[1].file, "damaged");
  ASSERT_TRUE(install(pack));
  EXPECT_EQ(server_.requests(pack.parts[0].file), 0);
  EXPECT_EQ(server_.requests(pack.parts[1].file), 1);
  EXPECT_EQ(server_.requests(pack.parts[2].file), 1);
}

// Four 404 answers exhaust every attempt. The damaged file keeps its contents, because a failed
// download does not overwrite the part.
TEST_F(InstallPackTest, ADamagedPartStaysWhenEveryAttemptFails) {
  const Pack pack = make_pack(server_, world_.scratch(), "cpu", "1.2.0");
  write_file(download_dir(pack) / pack.parts[0].file, "damaged");
  server_.fail(pack.parts[0].file, {Fault::not_found, Fault::not_found, Fault::not_found, Fault::not_found});
  EXPECT_EQ(install(pack).error(), "engine_download_404");
  EXPECT_EQ(read_file(download_dir(pack) / pack.parts[0].file), "damaged");
}

// One request plus three retries make four 404s and three recorded waits. The install stops at the
// first failing part, so part 2 is never requested.
TEST_F(InstallPackTest, FourNotFoundAnswersWaitThreeSixAndNineSeconds) {
  const Pack pack = make_pack(server_, world_.scratch(), "cpu", "1.2.0");
  server_.fail(pack.parts[1].file, {Fault::not_found, Fault::not_found, Fault::not_found, Fault::not_found});
  EXPECT_EQ(install(pack).error(), "engine_download_404");
  EXPECT_EQ(server_.requests(pack.parts[1].file), 4);
  EXPECT_EQ(server_.requests(pack.parts[2].file), 0);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{3s, 6s, 9s}));
  // The first part stays for the next install; nothing was unpacked or activated.
  EXPECT_TRUE(fs::exists(download_dir(pack) / pack.parts[0].file));
  EXPECT_FALSE(fs::exists(world_.engines() / "cpu-1.2.0.staging"));
  EXPECT_FALSE(fs::exists(world_.engines() / "current.json"));
  EXPECT_EQ(install_status_snapshot()->phase, "downloading");
}

// With sleep null and a 50 ms unit, two 404s give real waits of 50 and 100 ms. The third request
// succeeds, so the elapsed time is at least 150 ms.
TEST_F(InstallPackTest, RetriesUseRealTimersWhenNothingIsInjected) {
  const Pack pack = make_pack(server_, world_.scratch(), "cpu", "1.2.0", "exit 0", 1);
  options_.sleep = nullptr;
  options_.retry_unit = 50ms;
  server_.fail(pack.parts[0].file, {Fault::not_found, Fault::not_found});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(install(pack));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms) << "waits of 50 and 100 ms";
  EXPECT_EQ(server_.requests(pack.parts[0].file), 3);
}

// An oversized body counts as a hash failure. It is retried once (one 3 s wait) rather than three
// times, and the second failure ends the install.
TEST_F(InstallPackTest, OneByteTooManyTwiceEndsWithThePartHashError) {
  const Pack pack = make_pack(server_, world_.scratch(), "cpu", "1.2.0");
  server_.fail(pack.parts[0].file, {Fault::one_more, Fault::one_more});
  EXPECT_EQ(install(pack).error(), "engine_part_hash");
  EXPECT_EQ(server_.requests(pack.parts[0].file), 2);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{3s}));
  // The temporary file is closed and left, without the chunk that crossed the part's size.
  const fs::path temporary = temporary_part_path(download_dir(pack) / pack.parts[0].file);
  ASSERT_TRUE(fs::exists(temporary));
  EXPECT_LT(fs::file_size(temporary), pack.parts[0].size);
  EXPECT_FALSE(fs::exists(download_dir(pack) / pack.parts[0].file));
}

// A single oversized answer is retried, and the second request brings the right part.
TEST_F(InstallPackTest, OneByteTooManyOnceIsRetried) {
  const Pack pack = make_pack(server_, world_.scratch(), "cpu", "1.2.0");
  server_.fail(pack.parts[2].file, {Fault::one_more});
  ASSERT_TRUE(install(pack));
  EXPECT_EQ(server_.requests(pack.parts[2].file), 2);
}

// The cut transfer is a network failure and is retried. The second answer has the right size but a
// changed byte, which fails the digest and ends the install without a further retry.
TEST_F(InstallPackTest, ANetworkFailureThenAHashMismatchEndsAfterTwoRequests) {
  const Pack pack = make_pack(server_, world_.scratch(), "cpu", "1.2.0");
  server_.fail(pack.parts[0].file, {Fault::cut, Fault::wrong_bytes});
  EXPECT_EQ(install(pack).error(), "engine_part_hash");
  EXPECT_EQ(server_.requests(pack.parts[0].file), 2);
  // After a digest mismatch at the end of the body the temporary file is removed.
  EXPECT_FALSE(fs::exists(temporary_part_path(download_dir(pack) / pack.parts[0].file)));
  EXPECT_FALSE(fs::exists(download_dir(pack) / pack.parts[0].file));
}

// Four cut transfers use up all attempts and end as a download failure, not a hash failure.
TEST_F(InstallPackTest, ACutTransferIsADownloadFailureAndIsRetried) {
  const Pack pack = make_pack(server_, world_.scratch(), "cpu", "1.2.0");
  server_.fail(pack.parts[1].file, {Fault::cut, Fault::cut, Fault::cut, Fault::cut});
  EXPECT_EQ(install(pack).error(), "engine_download_failed");
  EXPECT_EQ(server_.requests(pack.parts[1].file), 4);
}

// The stalled answer sends 10 bytes and then stays silent for 5 s. With a 1 s stall timeout the
// install gives up on it, waits 3 s and succeeds on the second request.
TEST_F(InstallPackTest, AStalledTransferFailsLikeABrokenConnection) {
  const Pack pack = make_pack(server_, world_.scratch(), "cpu", "1.2.0");
  options_.stall_timeout = 1s;
  server_.fail(pack.parts[0].file, {Fault::stall});
  ASSERT_TRUE(install(pack));
  EXPECT_EQ(server_.requests(pack.parts[0].file), 2);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{3s}));
}

// With the server stopped every connection fails. Three recorded waits mean four attempts on the
// first part.
TEST_F(InstallPackTest, NoServerIsADownloadFailure) {
  const Pack pack = make_pack(server_, world_.scratch(), "cpu", "1.2.0");
  server_.stop();
  EXPECT_EQ(install(pack).error(), "engine_download_failed");
  EXPECT_EQ(waits_.size(), 3u);
}

// The three failures are a non-zero exit, a hang past 20 polls of 10 ms, and an engine under
// another name. Each ends the same way: no pack folder, no current.json, the flag unset, and the
// parts kept.
TEST_F(InstallPackTest, AFailingSelftestRemovesTheStagingFolder) {
  struct Case {
    std::string name;
    std::string script;
    std::string engine_name;
  };
  const Case cases[] = {
      {"exit code 1", "exit 1", "velna-engine.exe"},
      {"hangs past the limit", "exec sleep 1000", "velna-engine.exe"},
      {"no velna-engine.exe", "exit 0", "velna-engine"},
  };
  options_.selftest = {.polls = 20, .poll_interval = 10ms};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the pack under the same variant and version. make_pack replaces the
    // source folder and the server's files for it.
    const Pack pack = make_pack(server_, world_.scratch(), "cpu", "1.2.0", c.script, 2,
                                200 * 1000, c.engine_name);
    EXPECT_EQ(install(pack).error(), "engine_selftest_failed");
    EXPECT_FALSE(fs::exists(world_.engines() / "cpu-1.2.0.staging"));
    EXPECT_FALSE(fs::exists(world_.engines() / "cpu-1.2.0"));
    EXPECT_TRUE(fs::exists(download_dir(pack) / pack.parts[1].file)) << "downloads are kept";
    EXPECT_FALSE(fs::exists(world_.engines() / "current.json"));
    EXPECT_FALSE(engine::engine_pack_changed.load());
    EXPECT_EQ(install_status_snapshot()->phase, "testing");
  }
}

// The 1 MiB tmpfs is too small for one part of about 2 MiB of random bytes.
TEST_F(InstallPackTest, AFullDiskWhileDownloadingEndsAtOnce) {
  SmallTmpfs small("1m");
  VELNA_NEED_SMALL_TMPFS(small);
  ::setenv("XDG_DATA_HOME", small.path().c_str(), 1);
  const Pack pack = make_pack(server_, world_.scratch(), "cpu", "1.2.0", "exit 0", 1, 2 * 1024 * 1024);
  // Disk full ends at once: one request, no wait recorded, and the partly written temporary file
  // stays.
  EXPECT_EQ(install(pack).error(), "disk_full");
  EXPECT_EQ(server_.requests(pack.parts[0].file), 1);
  const fs::path temporary = small.path() / "app.velna.desktop" / "engines" / "download" /
                             "cpu-1.2.0" / "cpu-1.2.0.pack.tmp";
  ASSERT_TRUE(fs::exists(temporary)) << "the partly written temporary file stays";
  EXPECT_GT(fs::file_size(temporary), 0u);
  EXPECT_LT(fs::file_size(temporary), pack.parts[0].size);
  EXPECT_TRUE(waits_.empty());
}

// Two parts of about 1 MiB each fit in 3 MiB, but the unpacked copy of about 2 MB does not.
// Unpacking fails, the status stays at "installing" and the staging folder remains.
TEST_F(InstallPackTest, AFullDiskWhileUnpackingIsDiskFull) {
  // Room for the parts but not for the unpacked pack as well.
  SmallTmpfs small("3m");
  VELNA_NEED_SMALL_TMPFS(small);
  ::setenv("XDG_DATA_HOME", small.path().c_str(), 1);
  const Pack pack = make_pack(server_, world_.scratch(), "cpu", "1.2.0", "exit 0", 2, 2 * 1024 * 1024);
  EXPECT_EQ(install(pack).error(), "disk_full");
  EXPECT_EQ(install_status_snapshot()->phase, "installing");
  const fs::path engines = small.path() / "app.velna.desktop" / "engines";
  EXPECT_TRUE(fs::exists(engines / "download" / "cpu-1.2.0" / pack.parts[1].file));
  EXPECT_TRUE(fs::exists(engines / "cpu-1.2.0.staging")) << "left as unpacking left it";
}

// Part 2 is held at the server, so the status can be read mid-download, after part 0 has fully
// arrived.
TEST_F(InstallPackTest, ProgressRisesWhileTheBodyArrives) {
  const Pack pack = make_pack(server_, world_.scratch(), "cpu", "1.2.0", "exit 0", 2);
  server_.hold(pack.parts[1].file);
  std::promise<std::expected<void, std::string>> done;
  auto result = done.get_future();
  std::thread installer([&] { done.set_value(install(pack)); });
  // Also when an assertion below ends the test early: the held response goes and the
  // installer is joined, never left running.
  struct JoinInstaller {
    ReleaseServer& server;
    std::thread& thread;
    ~JoinInstaller() {
      server.release();
      if (thread.joinable()) thread.join();
    }
  } join_installer{server_, installer};
  // True once the installer's request for part 2 is parked at the gate.
  ASSERT_TRUE(eventually([&] { return server_.holding_one(); }));
  const auto status = install_status_snapshot();
  EXPECT_EQ(status->phase, "downloading");
  EXPECT_EQ(status->pct, install_progress_pct(0, pack.parts[0].size, pack.size));
  EXPECT_GT(status->pct, 0.0);
  // Lets the held request through, then waits for the install to finish before reading its result.
  server_.release();
  installer.join();
  EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace velna::packs
