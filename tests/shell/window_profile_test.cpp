// The window's web profile: the site's cookies and local storage outlive the window, its
// network session and the process, and are kept in the program's own folders, never in
// WebKit's shared ones.
#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client_process.h"
#include "temp_dir.h"
#include "window_test_harness.h"

namespace velna::test {
namespace {

namespace fs = std::filesystem;

// XDG folders of this test's own, set before GLib reads them.
struct TestFolders {
  TempDir data{"velna-profile-data"};
  TempDir cache{"velna-profile-cache"};
  TempDir home{"velna-profile-home"};
  TestFolders() {
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    setenv("HOME", home.path().c_str(), 1);
  }
};

bool holds_files(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) return true;
  }
  return false;
}

// The files under folder (the folders themselves included).
std::vector<fs::path> entries_under(const fs::path& folder) {
  std::vector<fs::path> paths{folder};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    paths.push_back(it->path());
  }
  return paths;
}

// The paths among these that the unused user 65534 can open for reading (or list); run as
// root only, since nobody else can take another user's identity.
std::vector<fs::path> readable_by_another_user(const std::vector<fs::path>& paths) {
  std::vector<fs::path> readable;
  for (const auto& path : paths) {
    // One child per path: after fork only plain system calls are safe.
    const pid_t child = fork();
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      _exit(open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) readable.push_back(path);
  }
  return readable;
}

unsigned mode_of(const fs::path& path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(WindowProfileTest, CookiesAndLocalStorageOutliveTheSessionInTheProgramsFolders) {
  // The harness's folders were set by its own early initialisation; these replace them
  // before GLib or WebKit read any.
  TestFolders folders;
  ASSERT_STREQ(g_get_user_data_dir(), folders.data.path().c_str());
  // The usual umask, and a profile folder left open by an earlier version.
  umask(022);
  const fs::path program_data = folders.data / "app.velna.desktop" / "webview";
  const fs::path program_cache = folders.cache / "app.velna.desktop";
  fs::create_directories(program_data);
  fs::permissions(program_data, fs::perms(0755));

  {
    WindowHarness harness;
    harness.site.file("/sign-in", "<!doctype html>signed in", "text/html",
                      {{"Set-Cookie", "studio_session=abc123; Max-Age=86400; Path=/; Secure"}});
    harness.site.page("/start", scenario_page(R"(
      await fetch("/sign-in");
      localStorage.setItem("studio-draft", "draft 42");
      return { cookie: document.cookie, stored: localStorage.getItem("studio-draft") };
    )"));
    ASSERT_TRUE(harness.run(1));
    const Json value = harness.site.reports()[0]["value"];
    ASSERT_EQ(value["cookie"], "studio_session=abc123") << value.dump();
    ASSERT_EQ(value["stored"], "draft 42");
  }

  // The client restarted: another process, so nothing held in memory comes back.
  {
    StandInSite site;
    site.page("/start", scenario_page(R"(
      return { cookie: document.cookie, stored: localStorage.getItem("studio-draft") };
    )"));
    site.start();
    const ClientRun run = run_client_until_report(site);
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.report);
    const Json value = (*run.report)["value"];
    EXPECT_EQ(value["cookie"], "studio_session=abc123") << run.report->dump();
    EXPECT_EQ(value["stored"], "draft 42");
  }

  EXPECT_TRUE(fs::exists(program_data / "cookies.sqlite"));
  EXPECT_TRUE(holds_files(program_data / "localstorage") || holds_files(program_data / "storage"))
      << "local storage not under " << program_data;
  for (const fs::path& shared : {folders.data / "webkitgtk", folders.cache / "webkitgtk",
                                 folders.home / ".local" / "share" / "webkitgtk",
                                 folders.home / ".cache" / "webkitgtk"}) {
    EXPECT_FALSE(fs::exists(shared)) << shared;
  }

  // The sign-in cookie, the storage and the cache are the user's alone.
  EXPECT_EQ(mode_of(program_data), 0700u);
  EXPECT_EQ(mode_of(program_cache), 0700u);
  if (geteuid() == 0) {
    std::vector<fs::path> files = entries_under(program_data);
    const auto cache_files = entries_under(program_cache);
    files.insert(files.end(), cache_files.begin(), cache_files.end());
    ASSERT_GT(files.size(), 2u);
    // Only the two folders themselves may be opened at all; nothing inside them can.
    std::vector<fs::path> open_to_others;
    for (const auto& path : readable_by_another_user(files)) {
      if (path != program_data && path != program_cache) open_to_others.push_back(path);
    }
    EXPECT_TRUE(open_to_others.empty()) << ::testing::PrintToString(open_to_others);
  }
}

}  // namespace
}  // namespace velna::test
