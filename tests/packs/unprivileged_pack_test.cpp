// Packs as an ordinary user installs and removes them: whatever modes the archive stores, the
// unpacked folders and files stay usable and removable by the user who unpacked them, so a
// leftover staging folder, a failed self-test and an update never leave folders behind.
//
// Root ignores file modes and would see none of this: started as root, the program starts
// itself again as the unused user 65534 before any test runs (directly and under ctest).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine_process.h"
#include "install_fixture.h"
#include "packs/install_pack.h"
#include "packs/pack_files.h"
#include "unused_user.h"

namespace velna::packs {
namespace {

using namespace test;
namespace runtime = framework::runtime;

// Runs before main: as root, this program goes on as kUnusedUser.
const bool kStartedAsRoot = velna::test::restart_as_unused_user();

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }
bool has(fs::perms mode, fs::perms bits) { return (mode & bits) == bits; }

class UnprivilegedPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(geteuid(), 0u) << "could not start again as user " << velna::test::kUnusedUser;
    ASSERT_FALSE(kStartedAsRoot);
    engine::engine_pack_changed.store(false);
    options_.retry_unit = kPartRetryUnit;
    options_.sleep = [](std::chrono::milliseconds) -> runtime::Task<void> { co_return; };
    options_.selftest = {.polls = 200, .poll_interval = 10ms};
  }

  // A pack whose top folder, a sub-folder and its files are read-only, with a set-user-id
  // program among them, as `chmod 555 ro; tar czf` makes it.
  Pack read_only_pack(const std::string& version, const std::string& engine_script = "exit 0") {
    const Pack pack = make_pack(server_, world_.scratch(), "cpu", version, engine_script, 2, 20000,
                                "velna-engine.exe", [](const fs::path& source) {
                                  write_file(source / "ro" / "inner" / "data.txt", "data");
                                  write_script(source / "ro" / "tool", "exit 0");
                                  run("chmod 4755 " + shell_quote((source / "ro" / "tool").string()));
                                  run("chmod 444 " + shell_quote((source / "ro" / "inner" / "data.txt").string()));
                                  run("chmod 555 " + shell_quote((source / "ro" / "inner").string()) + " " +
                                      shell_quote((source / "ro").string()) + " " +
                                      shell_quote((source / "velna-engine.exe").string()) + " " +
                                      shell_quote(source.string()));
                                });
    // The source folder must stay removable for the next pack and the clean-up.
    run("chmod -R u+w " + shell_quote(world_.scratch().string()));
    return pack;
  }

  std::expected<void, std::string> install(const Pack& pack) {
    EXPECT_TRUE(begin_install());
    install_status_checking();
    auto result = run_task(install_pack(world_.app(), pack, options_));
    install_status_finish(result ? std::expected<std::string, std::string>(pack.version)
                                 : std::unexpected(result.error()));
    return result;
  }
  std::vector<fs::path> part_copies(const Pack& pack) const {
    std::vector<fs::path> parts;
    for (const Part& part : pack.parts) parts.push_back(world_.scratch() / "parts" / part.file);
    return parts;
  }
  // What an earlier build left: pack folders with the archive's read-only modes.
  void make_read_only(const fs::path& folder) {
    run("chmod -R a-w " + shell_quote(folder.string()));
  }

  InstallWorld world_;
  ReleaseServer server_;
  InstallOptions options_;
};

TEST_F(UnprivilegedPackTest, ReadOnlyModesInTheArchiveLeaveUsableFoldersAndFiles) {
  const Pack pack = read_only_pack("1.0.0");
  ASSERT_TRUE(install(pack)) << "as user " << geteuid();
  const fs::path installed = world_.engines() / "cpu-1.0.0";
  using P = fs::perms;
  const P folder_rights = P::owner_read | P::owner_write | P::owner_exec;
  const P file_rights = P::owner_read | P::owner_write;
  const struct {
    fs::path path;
    P needed;
    bool executable;
  } entries[] = {
      {installed, folder_rights, true},
      {installed / "ro", folder_rights, true},
      {installed / "ro" / "inner", folder_rights, true},
      {installed / "ro" / "inner" / "data.txt", file_rights, false},
      {installed / "ro" / "tool", file_rights, true},
      {installed / "velna-engine.exe", file_rights, true},
  };
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.path.string());
    const P mode = mode_of(entry.path);
    EXPECT_TRUE(has(mode, entry.needed));
    EXPECT_EQ(has(mode, P::owner_exec), entry.executable) << "stored execute bits are kept";
    EXPECT_FALSE(has(mode, P::set_uid) || has(mode, P::set_gid) || has(mode, P::sticky_bit));
  }
  // Usable: the user may write where the archive said read-only.
  write_file(installed / "ro" / "inner" / "new.txt", "new");
  EXPECT_EQ(read_file(installed / "ro" / "inner" / "new.txt"), "new");
}

TEST_F(UnprivilegedPackTest, InstallsAgainIntoALeftoverStagingFolder) {
  const Pack pack = read_only_pack("1.0.0");
  const fs::path staging = world_.engines() / "cpu-1.0.0.staging";
  // An install cut off after unpacking, by this build and by one that kept read-only modes.
  ASSERT_TRUE(extract_pack(part_copies(pack), staging));
  ASSERT_TRUE(extract_pack(part_copies(pack), staging)) << "unpacking again over the first";
  write_file(staging / "ro" / "inner" / "stale.txt", "stale");
  make_read_only(staging);

  ASSERT_TRUE(install(pack));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(world_.engines() / "cpu-1.0.0" / "ro" / "inner" / "stale.txt"));
  EXPECT_EQ(engine::read_current(world_.engines())->dir, "cpu-1.0.0");
}

TEST_F(UnprivilegedPackTest, AFailedSelfTestRemovesTheStagingFolder) {
  const Pack pack = read_only_pack("1.0.0", "exit 1");
  EXPECT_EQ(install(pack).error(), "engine_selftest_failed");
  EXPECT_FALSE(fs::exists(world_.engines() / "cpu-1.0.0.staging"));

  // The next install of the same version then succeeds.
  const Pack fixed = read_only_pack("1.0.0");
  ASSERT_TRUE(install(fixed));
}

TEST_F(UnprivilegedPackTest, AnUpdatePrunesThePreviousPackAndReadOnlyLeftovers) {
  ASSERT_TRUE(install(read_only_pack("1.0.0")));
  // Folders that an earlier build left read-only: an old pack and a staging folder.
  ASSERT_TRUE(extract_pack(part_copies(read_only_pack("0.9.0")), world_.engines() / "cpu-0.9.0"));
  make_read_only(world_.engines() / "cpu-0.9.0");
  ASSERT_TRUE(extract_pack(part_copies(read_only_pack("0.9.1")), world_.engines() / "cpu-0.9.1.staging"));
  make_read_only(world_.engines() / "cpu-0.9.1.staging");

  ASSERT_TRUE(install(read_only_pack("1.1.0")));
  EXPECT_EQ(world_.engines_entries(), (std::vector<std::string>{"cpu-1.1.0", "current.json"}));
}

TEST_F(UnprivilegedPackTest, AStagingFolderThatCannotBeClearedFailsTheUnpacking) {
  const Pack pack = read_only_pack("1.0.0");
  // The folder itself is the user's but its parent is not writable: it cannot go.
  const fs::path locked = world_.scratch() / "locked";
  const fs::path staging = locked / "cpu-1.0.0.staging";
  write_file(staging / "old.txt", "old");
  run("chmod 555 " + shell_quote(locked.string()));
  EXPECT_EQ(extract_pack(part_copies(pack), staging).error(), "Permission denied (os error 13)");
  run("chmod 755 " + shell_quote(locked.string()));
}

}  // namespace
}  // namespace velna::packs
