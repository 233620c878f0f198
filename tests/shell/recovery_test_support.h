// Shared parts of the main-window tests: the stand-in studio site on the test build's site
// port, the application run in the test's process with the program's run-event handler, and
// ways to read the page and to end its web process.
//
// A scenario runs as one job on the UI thread and waits by pumping the GTK main context, so
// the window's signals, the recovery's jobs and the page's timers keep running meanwhile.
#pragma once
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "framework/app.h"
#include "framework/json.h"
#include "https_server.h"
#include "shell/dispatcher.h"
#include "shell/main_window.h"
#include "shell/recovery.h"
#include "shell/start.h"
#include "web_views.h"

namespace velna::test {

using namespace std::chrono_literals;

// A page of the stand-in site; its title tells it apart from the offline page.
inline constexpr const char* kSitePage =
    "<!DOCTYPE html><html><head><title>Studio</title></head><body>studio</body></html>";

// The studio's site: every GET is recorded; the favicon answers with favicon_status.
class StandInSite {
 public:
  struct Hit {
    std::string path;   // as sent: "/a%20b"
    std::string query;  // "a=1&b=2" as sent
  };

  ~StandInSite() { stop(); }

  void start() {
    server_ = std::make_unique<TestHttpsServer>(test_ports::site);
    server_->raw().Get(".*", [this](const httplib::Request& request,
                                    httplib::Response& response) {
      // As sent, before the server decodes it.
      std::string path = request.target;
      std::string query;
      if (auto at = path.find('?'); at != std::string::npos) {
        query = path.substr(at + 1);
        path.resize(at);
      }
      {
        std::lock_guard lock(mutex_);
        hits_.push_back({path, query});
      }
      if (request.path == "/slow") std::this_thread::sleep_for(3s);
      if (auto page = page_at(request.path)) {
        response.set_header("Cache-Control", "no-store");
        response.set_content(*page, "text/html");
        return;
      }
      if (request.path == "/favicon.ico") {
        response.status = favicon_status.load();
        response.set_content("", "image/x-icon");
        return;
      }
      // Never from a cache: every load of a page reaches the site and is counted.
      response.set_header("Cache-Control", "no-store");
      response.set_content(kSitePage, "text/html");
    });
    // One request per connection, so that stopping never waits for an idle connection.
    server_->raw().set_keep_alive_max_count(1);
    server_->start();
  }

  void stop() { server_.reset(); }

  // Serves html at path in place of the studio's page; any time, also while running.
  void page(const std::string& path, std::string html) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(html);
  }

  std::vector<Hit> hits() const {
    std::lock_guard lock(mutex_);
    return hits_;
  }

  int count(const std::string& path) const {
    int n = 0;
    for (const auto& hit : hits()) n += hit.path == path ? 1 : 0;
    return n;
  }

  std::atomic<int> favicon_status{200};

 private:
  std::optional<std::string> page_at(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = pages_.find(path);
    if (found == pages_.end()) return std::nullopt;
    return found->second;
  }

  mutable std::mutex mutex_;
  std::vector<Hit> hits_;
  std::map<std::string, std::string> pages_;
  std::unique_ptr<TestHttpsServer> server_;
};

// A loopback port on which nothing listens.
inline int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Pumps the UI thread's main context until pred holds or timeout passes.
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds duration) {
  pump_until([] { return false; }, duration);
}

// The webview of the one live toplevel window (the tests keep one window at a time).
inline WebKitWebView* live_webview() {
  const auto views = web_views();
  return views.empty() ? nullptr : views.back();
}

// Runs script in the live page and gives its value as text; a failure gives "error: ...".
inline std::string eval(const std::string& script) {
  WebKitWebView* webview = live_webview();
  if (!webview) return "error: no webview";
  struct Result {
    bool done = false;
    std::string text;
  } result;
  webkit_web_view_evaluate_javascript(
      webview, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* out = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          out->text = text;
          g_free(text);
          g_object_unref(value);
        } else {
          out->text = std::string("error: ") + (error ? error->message : "none");
          g_clear_error(&error);
        }
        out->done = true;
      },
      &result);
  // The result refers to this frame, so wait for it whatever happens.
  pump_until([&] { return result.done; }, 60s);
  return result.text;
}

inline std::vector<pid_t> descendants_named(pid_t root, const std::string& comm_prefix) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> comm;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = std::stoi(name);
    parent[pid] = ppid;
    comm[pid] = line.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> found;
  for (const auto& [pid, name] : comm) {
    if (!name.starts_with(comm_prefix)) continue;
    for (pid_t up = parent[pid]; up > 1; up = parent.contains(up) ? parent[up] : 0) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// Ends the web processes of this test process with SIGKILL, as a crash would; gives how
// many were ended.
inline int kill_web_processes() {
  int killed = 0;
  // The name is cut to 15 characters by the kernel.
  for (pid_t pid : descendants_named(getpid(), "WebKitWebProces")) {
    if (kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

// GTK's print dialog of this process while it is on screen, found by its type's name (its
// header is not GTK's own).
inline GtkWindow* print_dialog() {
  const GType type = g_type_from_name("GtkPrintUnixDialog");
  GtkWindow* dialog = nullptr;
  GListModel* toplevels = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
    if (type && G_TYPE_CHECK_INSTANCE_TYPE(window, type) &&
        gtk_widget_get_visible(GTK_WIDGET(window))) {
      dialog = window;
    }
    g_object_unref(window);
  }
  return dialog;
}

// Sets the print dialog to GTK's file printer, which writes a PDF to pdf.
inline void print_to_file(GtkWindow* dialog, const std::filesystem::path& pdf) {
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  const std::string uri = "file://" + pdf.string();
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri.c_str());
  g_object_set(dialog, "print-settings", settings, nullptr);
  g_object_unref(settings);
}

// Whether the dialog has found the printer it was set to, and so can be answered.
inline bool printer_chosen(GtkWindow* dialog) {
  GObject* printer = nullptr;
  g_object_get(dialog, "selected-printer", &printer, nullptr);
  if (printer) g_object_unref(printer);
  return printer != nullptr;
}

// The application in this process, as the program runs it: the main window from
// create_main_window and the program's run-event handler, with every event recorded.
class AppRun {
 public:
  AppRun() {
    temp_ = std::filesystem::temp_directory_path() /
            ("velna-recovery-" + std::to_string(getpid()) + "-" + std::to_string(++counter()));
    std::filesystem::create_directories(temp_);
    setenv("XDG_DATA_HOME", temp_.c_str(), 1);
    // WebKit's caches too: window tests of other programs run beside this one.
    setenv("XDG_CACHE_HOME", (temp_ / "cache").c_str(), 1);
  }
  ~AppRun() {
    std::error_code ignored;
    std::filesystem::remove_all(temp_, ignored);
  }

  // What run() gives when the loop ended only at the end of the scenario.
  static constexpr int kScenarioDone = 7;

  // Runs scenario on the UI thread once the main window exists, then asks the application to
  // exit with kScenarioDone; gives run()'s exit code.
  int run(std::function<void(const framework::AppHandle&)> scenario) {
    framework::Builder builder;
    builder.invoke_handler(shell::command_dispatcher);
    builder.setup([scenario](const framework::AppHandle& app) -> std::expected<void, std::string> {
      auto window = shell::create_main_window(app);
      if (!window) return std::unexpected(window.error());
      app->post_to_ui([app, scenario] {
        scenario(app);
        app->request_exit(kScenarioDone);
      });
      return {};
    });
    auto app = builder.build(config::build_app_context({}));
    if (!app) {
      ADD_FAILURE() << app.error();
      return -1;
    }
    app_ = *app;
    return app_->run([this](const framework::AppHandle& handle, framework::RunEvent& event) {
      shell::on_run_event(handle, event);
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
  }

  std::vector<framework::RunEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path temp_;
  framework::AppHandle app_;
  mutable std::mutex mutex_;
  std::vector<framework::RunEvent> events_;
};

// The injected clock: tests set `at` to the instant the next failure happens.
struct FakeClock {
  shell::RecoveryClock::time_point base = shell::RecoveryClock::now();
  std::chrono::milliseconds at{0};
  void install() {
    shell::recovery_timing().now = [this] { return base + at; };
  }
  ~FakeClock() { shell::recovery_timing() = shell::RecoveryTiming{}; }
};

// The hang delay that the main windows created meanwhile get in place of the product's own.
struct InjectedHangDelay {
  explicit InjectedHangDelay(std::chrono::milliseconds delay) {
    shell::recovery_timing().hang_delay = delay;
  }
  ~InjectedHangDelay() { shell::recovery_timing().hang_delay = shell::kHungPageDelay; }
};

// Waits until the main window shows the stand-in site's page at address.
inline bool shows_site_page(const framework::AppHandle& app, const std::string& address) {
  return pump_until([&] {
    auto window = app->get_window(shell::kMainWindowLabel);
    return window && window->source() == address && eval("document.title") == "Studio";
  });
}

// Waits until the main window shows the offline page.
inline bool shows_offline_page(const framework::AppHandle& app) {
  return pump_until([&] {
    auto window = app->get_window(shell::kMainWindowLabel);
    return window && window->source() == "about:blank" &&
           eval("String(document.getElementById('st') !== null)") == "true";
  });
}

// The return address the offline page on screen carries.
inline std::string offline_return_address() {
  return eval(
      "(() => { const m = document.scripts[0].text.match(/const back = \"([^\"]*)\"/);"
      " return m ? m[1] : 'none'; })()");
}

}  // namespace velna::test
