// Downloads in the real window: what the studio's pages start lands in the user's download
// folder under a name that replaces nothing; what other pages or frames start leaves the
// download folder and the home folder as they were; a download cut short by the end of the
// web engine's network process, or of the client, leaves nothing behind for long.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "client_process.h"
#include "framework/window.h"
#include "platform/file_io.h"
#include "temp_dir.h"
#include "window_test_harness.h"

namespace velna::test {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// A home folder of the test's own, set before GLib reads HOME; the download folder falls back
// to its "Downloads" (the test's XDG config folder names no download folder). Caches go
// elsewhere, so the home folder only changes through downloads.
struct TestHome {
  TempDir home{"velna-download-home"};
  TempDir cache{"velna-download-cache"};
  TestHome() {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  }
};
TestHome& test_home() {
  static TestHome home;
  return home;
}
[[maybe_unused]] TestHome& early_home = test_home();

// Every file under root with its bytes, path relative to root; folders end with "/".
Files tree(const fs::path& root) {
  Files files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const auto relative = fs::relative(it->path(), root).string();
    if (it->is_directory()) {
      files[relative + "/"] = "";
    } else {
      files[relative] = read_file(it->path());
    }
  }
  return files;
}

Files downloads() {
  Files files;
  const fs::path folder = test_home().home / "Downloads";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    files[entry.path().filename().string()] = read_file(entry.path());
  }
  return files;
}

// The names in the download folder (a test whose files may be large compares these).
std::set<std::string> names() {
  std::set<std::string> found;
  for (const auto& [name, content] : downloads()) found.insert(name);
  return found;
}

// Whether the web engine is writing the slow download: its own temporary file has bytes.
bool engine_writing(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".take.wav.") && name.ends_with(".part.wkdownload") &&
        entry.file_size(ec) > 0) {
      return true;
    }
  }
  return false;
}

// The web engine's network processes among the children of parent.
std::vector<pid_t> network_processes(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || stat.size() < name_end + 4) continue;
    pid_t ppid = 0;
    std::from_chars(stat.data() + name_end + 4, stat.data() + stat.size(), ppid);
    std::error_code link_ec;
    if (ppid == parent &&
        fs::read_symlink(entry.path() / "exe", link_ec).filename() == "WebKitNetworkProcess") {
      found.push_back(pid);
    }
  }
  return found;
}

// Waits until the process behind pidfd has ended (not necessarily reaped).
bool ended(int pidfd, std::chrono::milliseconds timeout) {
  pollfd fd{pidfd, POLLIN, 0};
  return poll(&fd, 1, static_cast<int>(timeout.count())) == 1;
}

// Standard error of this process, where the program logs each download, kept in a file while
// the object lives.
class StderrLog {
 public:
  StderrLog() {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrLog() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::fputs(text().c_str(), stderr);  // for whoever reads the test's output
  }
  std::string text() const { return read_file(path_); }
  bool has(const std::string& text_part) const {
    return text().find(text_part) != std::string::npos;
  }

 private:
  TempDir dir_{"velna-download-log"};
  std::filesystem::path path_ = dir_ / "stderr.log";
  int saved_ = -1;
};

// One thing the studio's page does, then what to wait for before the next.
struct Step {
  std::string script;
  std::function<bool()> done;
};

struct Case {
  std::string name;
  Files before;  // the user's own files in the download folder
  std::vector<Step> steps;
  Files after;  // the download folder at the end, the closing control download aside
};

// A page of another origin that saves a file of its own by a download link and by an
// attachment address, as a foreign page would try.
std::string foreign_page(const std::string& file, const std::string& attachment) {
  return R"(<!doctype html><body><script>
    const a = document.createElement("a");
    a.href = ")" + file + R"("; a.download = "stolen.txt";
    document.body.append(a);
    a.click();
    setTimeout(() => { location.href = ")" + attachment + R"("; }, 300);
  </script></body>)";
}

// The studio's page makes audio in the page and saves it as a blob: download named take1.wav.
std::string save_blob(std::size_t size) {
  return "{ const bytes = new Uint8Array(" + std::to_string(size) +
         "); for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * 7 + (i >> 8)) & 255;"
         "  const a = document.createElement('a');"
         "  a.href = URL.createObjectURL(new Blob([bytes], { type: 'audio/wav' }));"
         "  a.download = 'take1.wav'; document.body.append(a); a.click(); }";
}

std::string blob_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + (i >> 8)) & 255);
  return bytes;
}

std::string click_link(const std::string& href) {
  return "{ const a = document.createElement('a'); a.href = '" + href +
         "'; a.download = ''; document.body.append(a); a.click(); }";
}

// 64 MiB in 16 KiB steps every 20 ms: still running whenever a test cuts it short.
void serve_slow_download(StandInSite& site) {
  site.slow_file("/files/slow", std::size_t(64) << 20, 16 << 10, std::chrono::milliseconds(20),
                 {{"Content-Disposition", "attachment; filename=\"take.wav\""}});
}

TEST(WindowDownloadTest, DownloadsAreSavedOnlyForTheStudiosPages) {
  TestHome& home = test_home();
  const fs::path folder = home.home / "Downloads";
  const std::string report = "report text\n";
  const std::string report_v2 = "second report\n";
  const std::string data(70000, '\x7f');
  const std::string evil = "attacker's bytes";
  const std::string attachment = "attachment; filename=\"";
  const std::string take = blob_bytes(300000);

  // A page of the studio's host on another port.
  TestHttpsServer other_port(0);
  other_port.raw().Get("/evil", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(foreign_page("/stolen.txt", "/victimrc"), "text/html");
  });
  other_port.raw().Get(R"(/(stolen\.txt|victimrc))",
                       [&](const httplib::Request&, httplib::Response& response) {
                         response.set_header("Content-Disposition", attachment + "victim.txt\"");
                         response.set_content(evil, "text/plain");
                       });
  other_port.start();

  // Set per case, once its harness runs.
  WindowHarness* current = nullptr;
  std::optional<StderrLog> log;
  // Every address was logged: "download refused: <address>" or "download failed: <address>:
  // <reason>".
  auto logged = [&](std::string kind, std::vector<std::string> site_paths,
                    std::vector<std::string> other_paths = {}) {
    const std::string end = kind == "refused" ? "\n" : ": ";
    return [&, kind, end, site_paths, other_paths] {
      for (const auto& path : site_paths) {
        if (!log->has("download " + kind + ": " + current->site.url(path, "127.0.0.1") + end) &&
            !log->has("download " + kind + ": " + current->site.url(path) + end)) {
          return false;
        }
      }
      for (const auto& path : other_paths) {
        if (!log->has("download " + kind + ": " + other_port.base() + path + end)) return false;
      }
      return true;
    };
  };
  // Files under their final names (a download in progress is hidden).
  auto entries = [&](std::size_t n) {
    return [n] {
      return std::ranges::count_if(downloads(), [](const auto& f) { return f.first[0] != '.'; }) >=
             static_cast<std::ptrdiff_t>(n);
    };
  };

  const std::vector<Case> cases = {
      {"the site's download link and an attachment",
       {},
       {{click_link("/files/report.txt"), entries(1)},
        {"location.href = '/files/attachment'", entries(2)}},
       {{"report.txt", report}, {"data.bin", data}}},
      {"a taken name is numbered and the user's files stay",
       {{"victim.txt", "the user's own"}, {"report (1).txt", "also the user's"}},
       {{click_link("/files/report.txt"), entries(3)},
        {click_link("/files/v2/report.txt"), entries(4)},
        {"location.href = '/files/victim'", entries(5)}},
       {{"victim.txt", "the user's own"},
        {"report (1).txt", "also the user's"},
        {"report.txt", report},
        {"report (2).txt", report_v2},
        {"victim (1).txt", "a site's victim file"}}},
      {"a cross-origin frame's downloads are refused",
       {{"victim.txt", "the user's own"}},
       {{"for (const src of ['/evil-frame', '/files/foreign-attachment']) {"
         "  const frame = document.createElement('iframe');"
         "  frame.src = 'https://127.0.0.1:' + location.port + src;"
         "  document.body.append(frame); }",
         logged("refused", {"/files/foreign-attachment", "/files/stolen.txt", "/files/victimrc"})}},
       {{"victim.txt", "the user's own"}}},
      {"a page of another port is refused",
       {{"victim.txt", "the user's own"}},
       {{"location.href = '" + other_port.base() + "/evil'",
         logged("refused", {}, {"/stolen.txt", "/victimrc"})}},
       {{"victim.txt", "the user's own"}}},
      {"the site's audio made in the page is saved from a blob: address",
       {},
       {{save_blob(take.size()), entries(1)}, {save_blob(take.size()), entries(2)}},
       {{"take1.wav", take}, {"take1 (1).wav", take}}},
      {"a transfer that fails midway leaves nothing",
       {},
       {{"location.href = '/files/broken'", logged("failed", {"/files/broken"})}},
       {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    for (const auto& [name, content] : c.before) write_file(folder / name, content);
    const Files home_before = tree(home.home.path());

    log.emplace();
    WindowHarness harness;
    current = &harness;
    harness.site.page("/start", scenario_page("return 'loaded';"));
    harness.site.file("/files/report.txt", report, "text/plain");
    harness.site.file("/files/v2/report.txt", report_v2, "text/plain");
    harness.site.file("/files/attachment", data, "application/octet-stream",
                      {{"Content-Disposition", attachment + "data.bin\""}});
    harness.site.file("/files/victim", "a site's victim file", "text/plain",
                      {{"Content-Disposition", attachment + "victim.txt\""}});
    harness.site.file("/files/control", "control", "text/plain",
                      {{"Content-Disposition", attachment + "control.txt\""}});
    harness.site.file("/files/foreign-attachment", evil, "text/plain",
                      {{"Content-Disposition", attachment + "victim.txt\""}});
    harness.site.page("/evil-frame", foreign_page("/files/stolen.txt", "/files/victimrc"));
    harness.site.file("/files/stolen.txt", evil, "text/plain");
    harness.site.file("/files/victimrc", evil, "text/plain",
                      {{"Content-Disposition", attachment + "victimrc\""}});
    harness.site.broken_file("/files/broken", "the first part", 1 << 20,
                             {{"Content-Disposition", attachment + "broken.bin\""}});
    harness.site.page("/control", scenario_page("location.href = '/files/control';"));
    ASSERT_TRUE(harness.run(1));
    auto window = harness.app()->get_window("main");
    ASSERT_TRUE(window);

    for (const auto& step : c.steps) {
      if (!step.script.empty()) window->evaluate_script(step.script);
      ASSERT_TRUE(harness.resume_until([&](const std::vector<Json>&) { return step.done(); },
                                       WindowHarness::kPageWait))
          << "step: " << step.script;
    }

    // A last download from the studio's page: once it has landed, the refused or failed ones
    // before it have settled as well.
    window->navigate(harness.site.url("/control"));
    Files expected = c.after;
    expected["control.txt"] = "control";
    harness.resume_until([&](const std::vector<Json>&) { return downloads() == expected; },
                         WindowHarness::kPageWait);
    EXPECT_EQ(downloads(), expected);

    // Nothing else in the home folder changed.
    Files home_expected = home_before;
    home_expected["Downloads/"] = "";
    for (const auto& [name, content] : expected) home_expected["Downloads/" + name] = content;
    EXPECT_EQ(tree(home.home.path()), home_expected);
    current = nullptr;
    log.reset();
  }
}

// WebKit reports nothing when its network process dies under a download: the program sees the
// process end, fails the download and removes both temporary files. WebKit starts a new
// network process for what follows: the site's next page, whether the program or the page
// opens it, shows at the first attempt and its download is saved.
TEST(WindowDownloadTest, ANetworkProcessEndingMidDownloadFailsItAndLeavesNothing) {
  struct NextPage {
    std::string name;
    std::function<void(framework::Window&, const std::string& address)> open;
  };
  const std::vector<NextPage> next_pages = {
      {"the program opens the next page",
       [](framework::Window& window, const std::string& address) { window.navigate(address); }},
      {"the page opens the next page",
       [](framework::Window& window, const std::string& address) {
         window.evaluate_script("location.href = '" + address + "';");
       }},
  };
  const fs::path folder = test_home().home / "Downloads";
  for (const auto& next : next_pages) {
    SCOPED_TRACE(next.name);
    fs::remove_all(folder);
    StderrLog log;
    WindowHarness harness;
    harness.site.page("/start", scenario_page("return 'loaded';"));
    serve_slow_download(harness.site);
    harness.site.file("/files/control", "control", "text/plain",
                      {{"Content-Disposition", "attachment; filename=\"control.txt\""}});
    harness.site.page("/control", scenario_page("location.href = '/files/control';"));
    ASSERT_TRUE(harness.run(1));
    auto window = harness.app()->get_window("main");
    ASSERT_TRUE(window);

    window->evaluate_script(click_link("/files/slow"));
    ASSERT_TRUE(harness.resume_until([&](const auto&) { return engine_writing(folder); },
                                     WindowHarness::kPageWait));
    const std::size_t events_before_end = harness.webview_events().size();
    const auto network = network_processes(getpid());
    ASSERT_FALSE(network.empty());
    for (pid_t pid : network) kill(pid, SIGKILL);

    const std::string failed =
        "download failed: " + harness.site.url("/files/slow") + ": the network process ended\n";
    EXPECT_TRUE(harness.resume_until([&](const auto&) { return log.has(failed); },
                                     WindowHarness::kPageWait))
        << harness.webview_state();
    EXPECT_EQ(names(), std::set<std::string>{});

    next.open(*window, harness.site.url("/control"));
    const Files control = {{"control.txt", "control"}};
    harness.resume_until([&](const auto&) { return downloads() == control; },
                         WindowHarness::kPageWait);
    EXPECT_EQ(names(), std::set<std::string>{"control.txt"})
        << harness.site_seen() << "\n" << harness.webview_state();
    // The new network process has the test servers' certificate allowed before the first
    // connection: one it refuses while a load joins it fails that load as cancelled, and the
    // window shows its offline page instead of the site.
    const auto events = harness.webview_events();
    EXPECT_TRUE(std::none_of(events.begin() + events_before_end, events.end(),
                             [](const std::string& event) {
                               return event.find("certificate refused") != std::string::npos;
                             }))
        << harness.webview_state();
  }
}

// A client killed together with its network process mid-download leaves both temporary
// files; the next start removes those and older leftovers of the same pattern, and nothing
// of the user's.
TEST(WindowDownloadTest, TheNextStartRemovesWhatAKilledClientLeft) {
  const fs::path folder = test_home().home / "Downloads";
  fs::remove_all(folder);
  const Files users = {
      {".notes.part", "the user's"},
      {".take.wav.0123ABCD.part", "the user's"},
      {"take.wav.0123abcd.part", "the user's"},
      {".take.wav.0123abcd.partial", "the user's"},
      {".bashrc", "the user's"},
      {"take.wav", "the user's"},
  };
  for (const auto& [name, content] : users) write_file(folder / name, content);
  write_file(folder / ".older.wav.89abcdef.part", "");
  write_file(folder / ".older.wav.89abcdef.part.wkdownload", "half a take");

  {
    StandInSite site;
    site.page("/start", scenario_page(click_link("/files/slow") + " return 'started';"));
    serve_slow_download(site);
    site.start();
    ClientProcess client;
    ASSERT_TRUE(client.started());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!engine_writing(folder) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(engine_writing(folder));
    // The client and its network process end together, as when the session is killed:
    // both are stopped first, so neither can clean up after the other.
    std::vector<platform::UniqueFd> watched;
    const auto network = network_processes(client.pid());
    ASSERT_FALSE(network.empty());
    kill(client.pid(), SIGSTOP);
    for (pid_t pid : network) {
      watched.emplace_back(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
      kill(pid, SIGSTOP);
    }
    kill(client.pid(), SIGKILL);
    for (pid_t pid : network) kill(pid, SIGKILL);
    for (const auto& pidfd : watched) EXPECT_TRUE(ended(pidfd.get(), WindowHarness::kPageWait));
  }
  std::size_t left = 0;
  for (const auto& [name, content] : downloads()) {
    left += !users.contains(name) && name.starts_with(".take.wav.");
  }
  ASSERT_EQ(left, 2u) << "the killed client left its temporary and the engine's";

  StandInSite site;
  site.page("/start", scenario_page("return 'loaded';"));
  site.start();
  const ClientRun run = run_client_until_report(site);
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(run.report);
  std::set<std::string> user_names;
  for (const auto& [name, content] : users) user_names.insert(name);
  EXPECT_EQ(names(), user_names);
  for (const auto& [name, content] : users) {
    EXPECT_EQ(read_file(folder / name), content) << name;
  }
}

}  // namespace
}  // namespace velna::test
