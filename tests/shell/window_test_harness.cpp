#include "window_test_harness.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "client_process.h"
#include "config/app_config.h"
#include "framework/plugins/opener.h"
#include "framework/plugins/process.h"
#include "framework/plugins/updater.h"
#include "shell/main_window.h"
#include "shell/system_commands.h"
#include "web_views.h"

namespace velna::test {

namespace fs = std::filesystem;

// A function-local static, so there is one handler per process, made on the first call;
// `early_handler` below forces that call during static initialisation.
StandInUrlHandler& StandInUrlHandler::instance() {
  static StandInUrlHandler handler;
  return handler;
}

StandInUrlHandler::StandInUrlHandler() {
  // `mkdtemp` writes over the X's of this writable array in place, so each process gets a folder
  // of its own.
  char pattern[] = "/tmp/velna-window-test-XXXXXX";
  root_ = mkdtemp(pattern);
  record_ = root_ / "opened.txt";
  const fs::path data = root_ / "data";
  const fs::path config = root_ / "config";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  const fs::path script = root_ / "record-url";
  // It also lists the descriptors it was started with, as a program it starts inherits them
  // (the shell's own are close-on-exec).
  std::ofstream(script) << "#!/bin/sh\nls -l /proc/self/fd >> '" << (root_ / "descriptors.txt").string()
                        << "'\nprintf '%s\\n' \"$1\" >> '" << record_.string() << "'\n";
  // Replaces the mode with owner read, write and execute, so the desktop entry's Exec can start
  // the script.
  fs::permissions(script, fs::perms::owner_all);
  // `%u` hands the one address to the script as $1, and MimeType lets this entry claim the four
  // schemes.
  std::ofstream(data / "applications" / "velna-stand-in.desktop")
      << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << script.string()
      << " %u\nNoDisplay=true\nMimeType=x-scheme-handler/https;x-scheme-handler/http;"
         "x-scheme-handler/mailto;x-scheme-handler/tel;\n";
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\n"
         "x-scheme-handler/https=velna-stand-in.desktop\n"
         "x-scheme-handler/http=velna-stand-in.desktop\n"
         "x-scheme-handler/mailto=velna-stand-in.desktop\n"
         "x-scheme-handler/tel=velna-stand-in.desktop\n";
  // Overwrite is 1, so values already in the environment are replaced.
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // WebKit's caches too: window tests of other programs run beside this one.
  setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  // The system folders stay (WebKit needs their GSettings schemas); the user's default
  // applications come first, so the stand-in answers for the addresses.
  setenv("XDG_DATA_DIRS", (data.string() + ":/usr/local/share:/usr/share").c_str(), 1);
  // Only the root's config folder is listed, in place of the system's config folders.
  setenv("XDG_CONFIG_DIRS", config.c_str(), 1);
}

// Every launch of the script appends its listing to the same file, so the numbers of all launches
// come back together, in order.
std::vector<int> StandInUrlHandler::descriptors() const {
  std::vector<int> fds;
  std::ifstream file(root_ / "descriptors.txt");
  // "lrwx------ 1 root root 64 Dec 14 04:44 0 -> /dev/null"; ls's own look into /proc/self/fd
  // is no descriptor of the handler's.
  for (std::string line; std::getline(file, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos || line.compare(arrow + 4, 6, "/proc/") == 0) continue;
    // For "... 04:44 0 -> /dev/null", the last space before the arrow is the one before "0". The
    // substring between it and the arrow is "0", which `stoi` turns into descriptor 0.
    const auto number = line.rfind(' ', arrow - 1);
    fds.push_back(std::stoi(line.substr(number + 1, arrow - number - 1)));
  }
  return fds;
}

// Rereads the whole record every 20 ms until it holds at least n lines or the deadline passes. It
// returns the lines read, so the result can be shorter or longer than n.
std::vector<std::string> StandInUrlHandler::opened(std::size_t n,
                                                   std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<std::string> lines;
    std::ifstream file(record_);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    // The deadline is checked after the read, so the last read is still returned when time runs
    // out.
    if (lines.size() >= n || std::chrono::steady_clock::now() > end) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Writes what happens to the web views' loads and web processes to the harness's log, each
// with the seconds since the harness began. Emission hooks, so that it sees a failure before
// (and whether or not) the window's own handler takes it.
class WindowHarness::EventRecorder {
 public:
  EventRecorder() {
    hook("load-changed", [](const GValue* values, EventRecorder& self) {
      // Indexed by the `WebKitLoadEvent` value, whose four members run started, redirected,
      // committed, finished from 0.
      static constexpr const char* kNames[] = {"started", "redirected", "committed", "finished"};
      // In an emission hook, values[0] is the web view that emitted the signal.
      const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(g_value_get_object(&values[0])));
      self.add(std::string("load ") + kNames[g_value_get_enum(&values[1])] + " " + (uri ? uri : ""));
    });
    hook("load-failed", [](const GValue* values, EventRecorder& self) {
      // load-failed's parameters follow the view: load event, failing address, error. So the
      // address is values[2] and the error values[3].
      const char* uri = g_value_get_string(&values[2]);
      const auto* error = static_cast<const GError*>(g_value_get_boxed(&values[3]));
      std::string what = std::string("load failed ") + (uri ? uri : "");
      // With the domain and code: GIO's "Operation was cancelled" is no cancel of WebKit's.
      if (error) {
        what += std::string(": ") + g_quark_to_string(error->domain) + " " +
                std::to_string(error->code) + ", " + error->message;
      }
      self.add(what);
    });
    hook("load-failed-with-tls-errors", [](const GValue* values, EventRecorder& self) {
      // Here the address is values[1] and values[3] holds the TLS error flags.
      const char* uri = g_value_get_string(&values[1]);
      self.add(std::string("certificate refused for ") + (uri ? uri : "") + ", flags " +
               std::to_string(g_value_get_flags(&values[3])));
    });
    hook("web-process-terminated", [](const GValue* values, EventRecorder& self) {
      self.add("web process ended, reason " + std::to_string(g_value_get_enum(&values[1])));
    });
  }
  // Removing a hook runs its destroy notify, which deletes the `Hook` passed in `hook()`.
  ~EventRecorder() {
    for (const auto& [signal, id] : hooks_) g_signal_remove_emission_hook(signal, id);
  }
  // Not copyable: each installed hook holds this object's address.
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  std::vector<std::string> events() const { return events_; }

 private:
  using Record = void (*)(const GValue* values, EventRecorder& self);
  // One per installed hook, on the heap, so the hook's C callback can reach the recorder it
  // belongs to.
  struct Hook {
    Record record;
    EventRecorder* self;
  };

  void hook(const char* name, Record record) {
    // Emission hooks are per signal, not per object: they see the signal from every web view,
    // including ones made later.
    const guint signal = g_signal_lookup(name, WEBKIT_TYPE_WEB_VIEW);
    const gulong id = g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
          const auto* hook = static_cast<Hook*>(data);
          hook->record(values, *hook->self);
          // TRUE keeps the hook installed; FALSE would remove it after its first call.
          return TRUE;
        },
        new Hook{record, this}, [](gpointer data) { delete static_cast<Hook*>(data); });
    hooks_.emplace_back(signal, id);
  }

  void add(const std::string& what) {
    const std::chrono::duration<double> since = std::chrono::steady_clock::now() - start_;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.3f s ", since.count());
    events_.push_back(stamp + what);
  }

  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::vector<std::string> events_;  // UI thread only
  // Pairs of signal id and hook id, as `g_signal_remove_emission_hook` needs both.
  std::vector<std::pair<guint, gulong>> hooks_;
};

// Before anything reads the XDG variables (GIO caches them).
[[maybe_unused]] static StandInUrlHandler& early_handler = StandInUrlHandler::instance();

// The report callback takes the mutex because it may run outside the UI thread. It posts `finish`
// to the UI instead of calling it there.
WindowHarness::WindowHarness() {
  site.on_report([this](const Json&) {
    std::lock_guard lock(mutex_);
    // `reports_seen_` counts every report since the harness was made. An exit is asked for only
    // while `run` is in its loop.
    if (++reports_seen_ >= wanted_reports_ && running_) {
      // The job may outlive this harness in the shared main context; it checks first.
      app_->post_to_ui([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) finish();
      });
    }
  });
  site.start();
}

// The site stops first, so no new report posts a job. Resetting `alive_` then turns any job
// already posted into a no-op.
WindowHarness::~WindowHarness() {
  site.stop();
  alive_.reset();
  if (app_) {
    for (const auto& window : app_->windows()) window->destroy();
  }
}

// `finishing_` is set before the exit request, so the run-event handler lets this exit through
// instead of preventing it.
void WindowHarness::finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  app_->request_exit(0);
}

// Builds and runs the app once, returning false if building fails or the timeout fired. The
// recorder is made on the first setup only and kept for later runs.
bool WindowHarness::run(std::size_t reports, std::chrono::seconds timeout,
                        std::function<void(const framework::AppHandle&)> ready) {
  framework::Builder builder;
  builder.plugin(std::make_shared<framework::UpdaterPlugin>())
      .plugin(std::make_shared<framework::ProcessPlugin>())
      .plugin(std::make_shared<framework::OpenerPlugin>())
      .setup([this, ready](const framework::AppHandle& app) -> std::expected<void, std::string> {
        auto window = shell::create_main_window(app);
        if (!window) return std::unexpected(window.error());
        // Now that web views exist; the window's first load goes on in the loop, where the
        // hooks see all of it.
        if (!recorder_) recorder_ = std::make_unique<EventRecorder>();
        if (ready) ready(app);
        return {};
      })
      .invoke_handler([this](framework::InvokeRequest request) { return handle(std::move(request)); });
  auto built = builder.build(config::build_app_context({}));
  if (!built) return false;
  {
    std::lock_guard lock(mutex_);
    app_ = *built;
    wanted_reports_ = reports;
    finishing_ = false;
    running_ = true;
  }

  bool timed_out = false;
  // Lives on this stack frame. The timer either fires once and removes itself, or is removed
  // before `run` returns.
  struct Timeout {
    WindowHarness* self;
    bool* timed_out;
  } context{this, &timed_out};
  // The timeout is given in milliseconds, e.g. 30 s becomes 30000.
  const guint timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(timeout.count() * 1000),
      [](gpointer data) -> gboolean {
        auto* timeout = static_cast<Timeout*>(data);
        *timeout->timed_out = true;
        timeout->self->finish();
        return G_SOURCE_REMOVE;
      },
      &context, nullptr);

  // Exit requests made by the app itself, not by `finish`, are recorded and prevented, so a page's
  // exit call does not end the test early.
  app_->run([this](const framework::AppHandle&, framework::RunEvent& event) {
    if (event.kind != framework::RunEvent::Kind::exit_requested) return;
    std::lock_guard lock(mutex_);
    if (finishing_) return;
    exit_requests_.push_back(event.exit_code);
    event.prevent_exit();
  });
  // A fired timer has already removed itself, and its id is not removed a second time.
  if (!timed_out) g_source_remove(timer);
  if (timed_out) {
    // On timeout, prints what the site saw, the web views' state and the process tree to stderr.
    std::fprintf(stderr, "no report in time: %s\n%s\n%s\n", site_seen().c_str(),
                 webview_state().c_str(), describe_processes(getpid()).c_str());
  }
  std::lock_guard lock(mutex_);
  running_ = false;
  return !timed_out;
}

// A copy taken under the lock, since invoke calls are recorded as they arrive.
std::vector<RecordedCall> WindowHarness::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> WindowHarness::call_names() const {
  std::vector<std::string> names;
  for (const auto& call : calls()) names.push_back(call.command);
  return names;
}

std::string WindowHarness::site_seen() const {
  std::string text = "the site was asked for";
  for (const auto& path : site.requests()) text += " " + path;
  text += "; reports:";
  for (const auto& report : site.reports()) text += " " + report.dump();
  return text;
}

// For each web view: its address, loading state and progress, whether its web process responds,
// and whether its root window is mapped. A view outside any window counts as not mapped.
std::string WindowHarness::webview_state() const {
  std::string text = "web views:";
  for (WebKitWebView* view : web_views()) {
    const char* uri = webkit_web_view_get_uri(view);
    GtkWidget* window = GTK_WIDGET(gtk_widget_get_root(GTK_WIDGET(view)));
    text += std::string(" [") + (uri ? uri : "no address") +
            (webkit_web_view_is_loading(view) ? ", loading " : ", not loading ") +
            std::to_string(webkit_web_view_get_estimated_load_progress(view)) +
            (webkit_web_view_get_is_web_process_responsive(view) ? ", responsive" : ", unresponsive") +
            (window && gtk_widget_get_mapped(window) ? ", mapped]" : ", not mapped]");
  }
  text += "\nweb view events:";
  if (recorder_) {
    for (const auto& event : recorder_->events()) text += "\n  " + event;
  }
  return text;
}

std::vector<std::string> WindowHarness::webview_events() const {
  return recorder_ ? recorder_->events() : std::vector<std::string>{};
}

std::vector<std::optional<int>> WindowHarness::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

// Compares the site's total report count, not the count of new reports since the last run.
bool WindowHarness::resume(std::size_t reports, std::chrono::seconds timeout) {
  return resume_until([reports](const std::vector<Json>& all) { return all.size() >= reports; },
                      timeout);
}

// Pumps the default main context directly, calling `done` with all reports before each iteration.
// It returns false if the deadline passes first.
bool WindowHarness::resume_until(std::function<bool(const std::vector<Json>&)> done,
                                 std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Wakes the loop now and then, so the deadline is seen without any event.
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                   nullptr);
  bool arrived = false;
  while (std::chrono::steady_clock::now() < end) {
    if (done(site.reports())) {
      arrived = true;
      break;
    }
    // Blocks until some source is ready; the 20 ms tick bounds the wait.
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return arrived;
}

// Returns false only for command names it does not know. Every command not starting with "test_"
// is recorded with its arguments first.
bool WindowHarness::handle(framework::InvokeRequest request) {
  const std::string name = request.command;
  const Json args = request.args;
  auto& resolver = request.resolver;
  if (!name.starts_with("test_")) {
    std::lock_guard lock(mutex_);
    calls_.push_back({name, args});
  }
  auto text = [&](const char* key) { return args.value(key, std::string()); };

  if (name == "test_set_state") {
    std::lock_guard lock(mutex_);
    state_ = args.value("state", Json::object());
    resolver.resolve(nullptr);
  } else if (name == "test_set_reply") {
    std::lock_guard lock(mutex_);
    replies_[text("cmd")] = args.value("reply", Json::object());
    resolver.resolve(nullptr);
  } else if (name == "test_finish_download") {
    std::optional<framework::Resolver> pending;
    {
      std::lock_guard lock(mutex_);
      // Takes the first pending download whose key equals the voice id, and removes it.
      if (auto it = downloads_.lower_bound(text("voiceId"));
          it != downloads_.end() && it->first == text("voiceId")) {
        pending = it->second;
        downloads_.erase(it);
      }
    }
    // The comma operator rejects the command and then returns true.
    if (!pending) return resolver.reject("no download pending"), true;
    // The download waiting in `download_voice` is rejected with the given text if "error" is
    // present, and resolved otherwise. The test command itself always resolves.
    if (args.contains("error")) {
      pending->reject(text("error"));
    } else {
      pending->resolve(nullptr);
    }
    resolver.resolve(nullptr);
  } else if (name == "test_emit") {
    // A detached thread that owns the moved request.
    std::thread([request = std::move(request), args] {
      request.app->emit(args.value("event", std::string()), args.value("payload", Json()));
      // A copy of the resolver, because the captured request is const inside this lambda.
      framework::Resolver answer = request.resolver;
      answer.resolve(nullptr);
    }).detach();
  } else if (name == "engine_state") {
    std::lock_guard lock(mutex_);
    resolver.resolve(state_);
  } else if (name == "engine_cmd") {
    // Defaults to {"ok": true}. A `test_set_reply` with cmd "speak" and reply {"reject": "busy"}
    // makes an `engine_cmd` whose msg has cmd "speak" reject with "busy".
    Json reply = Json{{"ok", true}};
    {
      std::lock_guard lock(mutex_);
      const Json& msg = args.contains("msg") ? args["msg"] : Json();
      // A missing or non-object msg gives cmd "", which still matches a reply set for "".
      const std::string cmd = msg.is_object() ? msg.value("cmd", std::string()) : "";
      if (auto it = replies_.find(cmd); it != replies_.end()) reply = it->second;
    }
    if (reply.contains("reject")) {
      resolver.reject(reply["reject"].get<std::string>());
    } else {
      resolver.resolve(reply);
    }
  } else if (name == "download_voice") {
    std::lock_guard lock(mutex_);
    // Left unanswered until `test_finish_download` names this voice id.
    downloads_.emplace(text("voiceId"), resolver);
  } else if (name == "system_info") {
    resolver.resolve(shell::system_info());
  } else if (name == "open_external") {
    // A missing or unusable "url" argument rejects the command with the helper's error.
    auto url = framework::arg_string(request, "url");
    if (!url) return resolver.reject(url.error()), true;
    auto opened = shell::open_external(request.app, *url);
    if (opened) {
      resolver.resolve(nullptr);
    } else {
      resolver.reject(opened.error());
    }
  } else if (name == "installed_voices") {
    // Fixed answers, the same for every call.
    resolver.resolve(Json::array({"voice-a"}));
  } else if (name == "local_engine_status") {
    resolver.resolve(Json{{"gpu", nullptr}, {"installed", nullptr}, {"offer", nullptr},
                          {"progress", nullptr}});
  } else if (name == "install_local_engine") {
    resolver.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace velna::test
