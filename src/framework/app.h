// The application object of our desktop webview framework.
//
//   Builder builder;
//   builder.plugin(make_updater(...)).plugin(make_process()).plugin(make_opener());
//   builder.setup(setup_hook).invoke_handler(command_dispatcher);
//   auto app = builder.build(std::move(context));       // no display needed
//   return (*app)->run(on_run_event);                    // the GTK loop on this thread
//
// The thread that calls run() is the UI thread. Windows, webviews and the command handler
// live on it; post_to_ui() is the one way onto it from another thread. An App can be built
// and used without run() (commands, events to native listeners, paths), which is what the
// headless tests do.
#pragma once
#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/context.h"
#include "framework/invoke.h"
#include "framework/json.h"
#include "framework/paths.h"
#include "framework/single_instance.h"
#include "framework/window.h"

namespace velna::platform {
class ChildProcess;
}

namespace velna::framework {

class App;

// The refusal of a command that the page may not call: "Command " + name + " not allowed by ACL".
std::string not_allowed_text(std::string_view command);

// The page that sent a command: the window label and the page's address.
struct PageOrigin {
  std::string window_label;
  std::string url;
};

// A plugin command: the request (command is the part after the plugin's "name.") with the
// scopes that the permission table handed to it.
struct PluginCall {
  InvokeRequest request;
  PageOrigin origin;
  std::vector<CommandScope> scopes;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called when the application is built; an error fails the build.
  virtual std::expected<void, std::string> initialize(const Context&) { return {}; }
  // Script put into every page after the bridge and before the program's scripts.
  virtual std::string page_script() const { return {}; }
  // Answers a command of this plugin; returns false for a command it does not know.
  virtual bool invoke(PluginCall& call) = 0;
};

struct RunEvent {
  enum class Kind { ready, exit_requested, exit, window_destroyed };
  Kind kind;
  std::optional<int> exit_code;  // exit_requested, exit
  std::string window_label;      // window_destroyed

  void prevent_exit() { prevented = true; }
  bool prevented = false;
};

using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;
// Returns false when the name is not one of the program's commands.
using CommandHandler = std::function<bool(InvokeRequest)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;

// Builds the App. The framework's core plugins (app, event, and image, menu, path, resources,
// tray, webview, window, which this platform answers as not supported) are registered first,
// then the program's plugins in the order given.
class Builder {
 public:
  Builder& plugin(std::shared_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  std::expected<AppHandle, std::string> build(Context context);

 private:
  std::vector<std::shared_ptr<Plugin>> plugins_;
  SetupHook setup_;
  CommandHandler handler_;
};

using ListenerId = std::uint64_t;

class App : public std::enable_shared_from_this<App> {
 public:
  ~App();

  const Context& context() const { return context_; }
  const PathResolver& path() const { return paths_; }
  const std::string& version() const { return context_.config.version; }

  std::shared_ptr<Plugin> plugin(std::string_view name) const;
  template <class P>
  std::shared_ptr<P> plugin() const {
    for (const auto& p : plugins_) {
      if (auto typed = std::dynamic_pointer_cast<P>(p)) return typed;
    }
    return nullptr;
  }

  // Runs the event loop on the calling thread until the program exits; returns the exit
  // code. Calls the setup hook once the loop is ready; a setup error prints
  // "Failed to setup app: " and the error and ends the process with code 101.
  int run(RunEventHandler handler);

  // Queues a job for the UI thread; safe from any thread, also before run().
  void post_to_ui(std::move_only_function<void()> job);
  bool on_ui_thread() const;

  // Windows (UI thread).
  std::expected<std::shared_ptr<Window>, std::string> create_window(WindowOptions options);
  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;

  // Exit requests (any thread). A request without a code is what the last window's closing
  // raises; the run-event handler may prevent either kind.
  void request_exit(int code);
  // Restarts the program once no loop runs inside the event loop's (a modal dialog's, such as
  // the print dialog's); the restarts asked for until then are carried out as one. It raises
  // an exit request with code 0; unless the run-event handler prevents it, starts the program
  // again as a new process while this one still runs, and only once that process has started
  // ends the event loop (this process then ends at once). A new process that cannot be started
  // leaves this one running as it was, and an exit admitted first is not turned into a
  // restart. answered gets the outcome on the UI thread: the error text of the start that
  // failed, or why there was none, else nothing (also for a prevented request).
  using RestartAnswer = std::move_only_function<void(std::expected<void, std::string>)>;
  void request_restart(RestartAnswer answered = {});

  // Events: to native listeners at once on the calling thread, and to page listeners through
  // the UI thread. Safe from any thread.
  void emit(const std::string& event, const Json& payload);
  ListenerId listen(std::string event, std::function<void(const Json&)> listener);
  void unlisten(ListenerId id);

  // Events to the pages of one window only (UI thread for the delivery, callable anywhere).
  void emit_to(const std::string& window_label, const std::string& event, const Json& payload);

  // Page listeners, kept by the event plugin: handler is the page's callback id, called with
  // {event, payload, id}. A listener with a target gets only the events emitted to that label.
  ListenerId listen_page(std::string event, std::string window_label, std::uint64_t handler,
                         std::optional<std::string> target = std::nullopt);
  void unlisten_page(ListenerId id);
  // Removes the listener only when it belongs to a page of window_label.
  void unlisten_page(ListenerId id, std::string_view window_label);
  // Backend: the window's page was replaced; its callbacks are gone with it.
  void forget_page_listeners(std::string_view window_label);
  std::size_t page_listener_count() const;

  // A command from a page (UI thread): checked against the permission table, then handed to
  // its plugin or to the program's command handler. Always settles the request's promise; an
  // exception from a command becomes its rejection text.
  void handle_invoke(InvokeRequest request, const PageOrigin& origin);

  // Whether the permission table admits plugin command key for origin; gives its scopes.
  std::optional<std::vector<CommandScope>> admitted(const CommandKey& key,
                                                    const PageOrigin& origin) const;

  // Whether the capability's contexts admit the page (local content or the granted sites),
  // the rule for the program's own commands and for the downloads a page starts.
  bool page_admitted(const PageOrigin& origin) const;

  // Backend: the native window with this label is gone.
  void window_destroyed(const std::string& label);

  // The per-run key that only our bridge script knows.
  const std::string& invoke_key() const { return invoke_key_; }

  // For windows: the scripts every page gets after the bridge (plugins' page scripts).
  std::vector<std::string> plugin_page_scripts() const;

 private:
  friend class Builder;
  friend class Window;
  App(Context context, std::vector<std::shared_ptr<Plugin>> plugins, SetupHook setup,
      CommandHandler handler);

  void raise_exit_request(std::optional<int> code);
  // Asks the run-event handler; false when it prevents the exit.
  bool exit_admitted(std::optional<int> code);
  void end_loop(int code);
  // The restart asked for, between two passes of the event loop: answers every request.
  void restart();
  std::expected<void, std::string> start_successor();
  // Shows the windows in front, when a later start of the client hands over to this one.
  void present_windows(const Activation& activation);
  void deliver_to_pages(const std::string& event, const Json& payload,
                        const std::optional<std::string>& target);
  void call_run_event(RunEvent& event);
  // The page as the permission checker sees it.
  CheckedOrigin checked_origin(const PageOrigin& origin) const;

  Context context_;
  PathResolver paths_;
  std::string invoke_key_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  SetupHook setup_;
  CommandHandler handler_;
  RunEventHandler run_handler_;
  // The windows' network session, made by the backend with the first window.
  std::shared_ptr<void> web_session_;

  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;  // UI thread
  std::thread::id ui_thread_;
  bool running_ = false;  // run() runs the event loop
  bool ending_ = false;   // the event loop ends after this pass
  std::optional<int> exit_code_;
  // Restarts asked for and not yet carried out, with their answers (UI thread).
  bool restart_asked_ = false;
  std::vector<RestartAnswer> restart_answers_;
  // The program started by a restart, left to itself once this process ends.
  std::unique_ptr<platform::ChildProcess> successor_;
  // The data folder's one-client guard, held while run() runs.
  std::unique_ptr<SingleInstance> instance_;
  // The launcher's startup id or activation token, for the first window shown (UI thread).
  std::string launch_startup_id_;

  struct NativeListener {
    std::string event;
    std::function<void(const Json&)> fn;
  };
  struct PageListener {
    std::string event;
    std::string window_label;
    std::uint64_t handler;
    std::optional<std::string> target;
  };
  mutable std::mutex listeners_mutex_;
  std::map<ListenerId, NativeListener> native_listeners_;
  std::map<ListenerId, PageListener> page_listeners_;
  std::atomic<ListenerId> next_listener_{1};
};

}  // namespace velna::framework
