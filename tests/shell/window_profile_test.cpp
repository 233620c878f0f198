// The window's web profile: the site's cookies and local storage outlive the window, its
// network session and the process, and are kept in the program's own folders, never in
// WebKit's shared ones.
#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>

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

TEST(WindowProfileTest, CookiesAndLocalStorageOutliveTheSessionInTheProgramsFolders) {
  // The harness's folders were set by its own early initialisation; these replace them
  // before GLib or WebKit read any.
  TestFolders folders;
  ASSERT_STREQ(g_get_user_data_dir(), folders.data.path().c_str());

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

  const fs::path program_data = folders.data / "app.velna.desktop" / "webview";
  EXPECT_TRUE(fs::exists(program_data / "cookies.sqlite"));
  EXPECT_TRUE(holds_files(program_data / "localstorage") || holds_files(program_data / "storage"))
      << "local storage not under " << program_data;
  for (const fs::path shared : {folders.data / "webkitgtk", folders.cache / "webkitgtk",
                                folders.home / ".local" / "share" / "webkitgtk",
                                folders.home / ".cache" / "webkitgtk"}) {
    EXPECT_FALSE(fs::exists(shared)) << shared;
  }
}

}  // namespace
}  // namespace velna::test
