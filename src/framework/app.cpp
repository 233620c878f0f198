#include "framework/app.h"

#include "framework/plugins/app_info.h"
#include "framework/plugins/event.h"
#include "framework/plugins/unsupported.h"
#include "platform/cat.h"
#include "platform/child_process.h"
#include "platform/file_io.h"
#include "platform/random.h"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace velna::framework {
namespace {

// Whether the framework counts the page as the program's own content: the origin of the
// configured front end.
bool is_local_page(const Url& frontend, std::string_view page) {
  auto url = Url::parse(page);
  return url && url->origin() == frontend.origin();
}

gboolean run_job(gpointer data) {
  (*static_cast<std::move_only_function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); }

// The program's own arguments, as it was started.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  auto cmdline = platform::open_file("/proc/self/cmdline", platform::OpenFor::reading);
  if (!cmdline) return args;
  auto all = platform::read_to_end(cmdline->get());
  if (!all) return args;
  std::string_view rest = *all;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

// The program a restart starts: the executable this process runs, by its own path, so the new
// process is named after it, as at the first start. An executable replaced on disk (an update)
// leaves the running one's link " (deleted)": the file now at the path is the program to run.
// One moved within its file system is followed by the link; one deleted (or moved to another
// file system) with nothing in its place cannot be started, which the restart reports instead
// of ending this process.
std::filesystem::path own_program() {
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "/proc/self/exe";
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string text = program.string(); text.ends_with(kDeleted)) {
    program = text.substr(0, text.size() - kDeleted.size());
  }
  return program;
}

// The launch of a restart as the display sees it: a startup id of its own from the display's
// launch context, handed to the new process as a launcher's would be (DESKTOP_STARTUP_ID on
// X11, XDG_ACTIVATION_TOKEN elsewhere), which presents its first window with it. On X11 GDK
// announces the launch to the window manager and puts the time of the user's last action in
// this client into the id, so a window manager that prevents focus stealing lets the new
// window come to the front, as it does for a launcher's start.
class RestartLaunch {
 public:
  RestartLaunch(const std::filesystem::path& program, const std::string& name) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    x11_ = GDK_IS_X11_DISPLAY(display);
    // Nothing is started through it: it names the program in the announcement ("BIN").
    GAppInfo* info = g_app_info_create_from_commandline(
        program.filename().c_str(), name.c_str(), G_APP_INFO_CREATE_SUPPORTS_STARTUP_NOTIFICATION,
        nullptr);
    if (!info) return;
    context_ = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
    if (gchar* id = g_app_launch_context_get_startup_notify_id(context_, info, nullptr)) {
      id_ = id;
      g_free(id);
    }
    g_object_unref(info);
  }
  ~RestartLaunch() {
    if (context_) g_object_unref(context_);
  }
  RestartLaunch(const RestartLaunch&) = delete;
  RestartLaunch& operator=(const RestartLaunch&) = delete;

  std::optional<std::pair<std::string, std::string>> variable() const {
    if (id_.empty()) return std::nullopt;
    return std::pair{x11_ ? "DESKTOP_STARTUP_ID" : "XDG_ACTIVATION_TOKEN", id_};
  }
  // The launch announced never comes: the window manager stops waiting for it.
  void failed() {
    if (!id_.empty()) g_app_launch_context_launch_failed(context_, id_.c_str());
  }

 private:
  GAppLaunchContext* context_ = nullptr;
  std::string id_;
  bool x11_ = false;
};

// A restart's new process: the program started again with the program's arguments, given
// nothing of this one but the standard streams and the environment (the restart marker and a
// startup id of its own in place of the launcher's, which belongs to the start it was made
// for). Its children are no longer the new program's business, and the lock passes when this
// process has ended (see SingleInstance).
std::expected<platform::ChildProcess, std::string> start_again(
    const std::optional<std::pair<std::string, std::string>>& marker, const std::string& name) {
  platform::ChildOptions options;
  options.program = own_program();
  std::vector<std::string> args = own_arguments();
  if (!args.empty()) args.erase(args.begin());
  options.args = std::move(args);
  options.stdin_from = platform::Stdio::inherit();
  options.stdout_to = platform::Stdio::inherit();
  options.stderr_to = platform::Stdio::inherit();
  if (marker) options.env.push_back(*marker);
  options.env_removed = {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"};
  RestartLaunch launch(options.program, name);
  if (auto startup = launch.variable()) options.env.push_back(*startup);
  // What this process has written comes before anything of the new one's.
  std::fflush(stdout);
  std::fflush(stderr);
  auto child = platform::ChildProcess::start(options);
  if (!child) launch.failed();
  return child;
}

// The part of a launcher's activation that the display understands: the startup
// notification id on X11, the activation token on Wayland.
std::string startup_id_for_display(const Activation& activation) {
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) return activation.startup_id;
  return activation.activation_token.empty() ? activation.startup_id : activation.activation_token;
}

std::vector<std::shared_ptr<Plugin>> core_plugins() {
  std::vector<std::shared_ptr<Plugin>> plugins = {std::make_shared<AppInfoPlugin>(),
                                                  std::make_shared<EventPlugin>()};
  for (const char* name : {"image", "menu", "path", "resources", "tray", "webview", "window"}) {
    plugins.push_back(std::make_shared<UnsupportedPlugin>(name));
  }
  return plugins;
}


// GTK 4 takes window icons by name from the icon theme: the default window icon is written
// as a PNG into an icon-theme folder of the program's own under the user's cache folder,
// which joins the theme's search path, and becomes the icon of every window without one of
// its own. Gives false when there is no icon or it cannot be written.
bool install_default_window_icon(const Context& context) {
  if (!context.default_window_icon) return false;
  const Icon& icon = *context.default_window_icon;
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return false;
  }
  const std::string& name = context.config.identifier;
  const std::filesystem::path folder =
      std::filesystem::path(g_get_user_cache_dir()) / name / "icons";
  const std::filesystem::path apps =
      folder / "hicolor" / cat(icon.width, "x", icon.height) / "apps";
  std::error_code ec;
  std::filesystem::create_directories(apps, ec);
  if (ec) return false;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkTexture* texture = gdk_memory_texture_new(icon.width, icon.height, GDK_MEMORY_R8G8B8A8,
                                               bytes, static_cast<gsize>(icon.width) * 4);
  g_bytes_unref(bytes);
  // Written whole under a name of this process's own, then renamed: another instance may be
  // reading the file.
  const std::filesystem::path file = apps / (name + ".png");
  const std::filesystem::path part = apps / cat(name, ".png.", getpid());
  const bool saved = gdk_texture_save_to_png(texture, part.c_str());
  g_object_unref(texture);
  if (!saved) return false;
  std::filesystem::rename(part, file, ec);
  if (ec) return false;
  gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(gdk_display_get_default()),
                                 folder.c_str());
  gtk_window_set_default_icon_name(name.c_str());
  return true;
}

}  // namespace

std::string not_allowed_text(std::string_view command) {
  return cat("Command ", command, " not allowed by ACL");
}

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

std::expected<AppHandle, std::string> Builder::build(Context context) {
  auto core = core_plugins();
  plugins_.insert(plugins_.begin(), core.begin(), core.end());
  for (std::size_t i = 0; i < plugins_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (plugins_[i]->name() == plugins_[j]->name()) {
        return std::unexpected(cat("plugin ", plugins_[i]->name(), " registered twice"));
      }
    }
  }
  for (const auto& plugin : plugins_) {
    if (auto ready = plugin->initialize(context); !ready) {
      return std::unexpected(cat("plugin ", plugin->name(), ": ", ready.error()));
    }
  }
  return AppHandle(new App(std::move(context), std::move(plugins_), std::move(setup_),
                           std::move(handler_)));
}

App::App(Context context, std::vector<std::shared_ptr<Plugin>> plugins, SetupHook setup,
         CommandHandler handler)
    : context_(std::move(context)),
      paths_(context_.config.identifier),
      invoke_key_(platform::random_hex(16)),
      plugins_(std::move(plugins)),
      setup_(std::move(setup)),
      handler_(std::move(handler)),
      ui_thread_(std::this_thread::get_id()) {}

App::~App() = default;

std::shared_ptr<Plugin> App::plugin(std::string_view name) const {
  for (const auto& p : plugins_) {
    if (p->name() == name) return p;
  }
  return nullptr;
}

int App::run(RunEventHandler handler) {
  // Before anything touches the profile, the engine folders or the logs: a client already
  // running on this data folder takes over, and this start ends.
  const Activation activation = Activation::take_from_environment();
  instance_ = std::make_unique<SingleInstance>();
  const auto start = instance_->claim(
      paths_.app_local_data_dir(), context_.config.identifier, activation,
      [this](const Activation& asked) { present_windows(asked); });
  if (start == SingleInstance::Start::handed_over) {
    std::fprintf(stderr, "%s is already running%s\n", context_.config.product_name.c_str(),
                 instance_->hand_over_note().c_str());
    std::fflush(stderr);
    instance_.reset();
    return 0;
  }
  run_handler_ = std::move(handler);
  ui_thread_ = std::this_thread::get_id();
  // The windows carry the identifier as their class (X11) and app id (Wayland), so a desktop
  // entry named after it matches them; the OS process name stays the executable's.
  g_set_prgname(context_.config.identifier.c_str());
  gtk_init();
  if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display)) {
    gdk_x11_display_set_program_class(display, context_.config.identifier.c_str());
  }
  install_default_window_icon(context_);
  launch_startup_id_ = startup_id_for_display(activation);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  loop_ = loop;

  post_to_ui([this] {
    RunEvent ready{RunEvent::Kind::ready};
    call_run_event(ready);
    if (setup_) {
      if (auto result = setup_(shared_from_this()); !result) {
        std::fprintf(stderr, "Failed to setup app: %s\n", result.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
      }
    }
  });

  g_main_loop_run(loop);
  loop_ = nullptr;
  g_main_loop_unref(loop);

  const int code = exit_code_.value_or(0);
  RunEvent exit{RunEvent::Kind::exit, code};
  call_run_event(exit);
  if (successor_) {
    // The new program runs and takes the folder over once this process has ended. Nothing of
    // this image runs on: no destructors, no exit handlers (the new program's child object is
    // left as it is, never reaped by this one).
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  instance_.reset();
  return code;
}

void App::present_windows(const Activation& activation) {
  const std::string startup_id = startup_id_for_display(activation);
  for (const auto& [label, window] : windows_) window->present(startup_id);
}

void App::post_to_ui(std::move_only_function<void()> job) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_job, new std::move_only_function<void()>(std::move(job)),
                        free_job);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

bool App::on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

std::shared_ptr<Window> App::get_window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  std::vector<std::shared_ptr<Window>> list;
  for (const auto& [label, window] : windows_) list.push_back(window);
  return list;
}

void App::window_destroyed(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  forget_page_listeners(label);
  // The Window object may still be referenced elsewhere; keep it alive past this handler.
  auto keep = it->second;
  windows_.erase(it);
  RunEvent destroyed{RunEvent::Kind::window_destroyed, std::nullopt, label};
  call_run_event(destroyed);
  if (windows_.empty()) raise_exit_request(std::nullopt);
  post_to_ui([keep] {});
}

void App::request_exit(int code) {
  post_to_ui([self = shared_from_this(), code] { self->raise_exit_request(code); });
}

void App::request_restart(RestartAnswer answered) {
  post_to_ui([self = shared_from_this(), answered = std::move(answered)]() mutable {
    auto outcome = self->restart();
    if (answered) answered(std::move(outcome));
  });
}

std::expected<void, std::string> App::restart() {
  // Under way already: this process is ending.
  if (successor_) return {};
  if (!loop_) return std::unexpected(std::string("the application is not running"));
  if (!exit_admitted(0)) return {};
  // The event loop still runs while the new process starts: a start that fails leaves this
  // client as it was, and only one that succeeds ends it.
  std::optional<std::pair<std::string, std::string>> marker;
  if (instance_) marker = instance_->restart_marker();
  auto started = start_again(marker, context_.config.product_name);
  if (!started) {
    std::fprintf(stderr, "restart failed: %s\n", started.error().c_str());
    std::fflush(stderr);
    return std::unexpected(started.error());
  }
  successor_ = std::make_unique<platform::ChildProcess>(std::move(*started));
  end_loop(0);
  return {};
}

void App::raise_exit_request(std::optional<int> code) {
  if (exit_admitted(code)) end_loop(code.value_or(0));
}

bool App::exit_admitted(std::optional<int> code) {
  RunEvent request{RunEvent::Kind::exit_requested, code};
  call_run_event(request);
  return !request.prevented;
}

void App::end_loop(int code) {
  exit_code_ = code;
  if (loop_) g_main_loop_quit(static_cast<GMainLoop*>(loop_));
}

void App::call_run_event(RunEvent& event) {
  if (run_handler_) run_handler_(shared_from_this(), event);
}

void App::emit(const std::string& event, const Json& payload) {
  std::vector<std::function<void(const Json&)>> natives;
  bool has_page_listener = false;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, listener] : native_listeners_) {
      if (listener.event == event) natives.push_back(listener.fn);
    }
    for (const auto& [id, listener] : page_listeners_) {
      if (listener.event == event) has_page_listener = true;
    }
  }
  for (const auto& fn : natives) fn(payload);
  if (has_page_listener) {
    post_to_ui([self = shared_from_this(), event, payload] {
      self->deliver_to_pages(event, payload, std::nullopt);
    });
  }
}

void App::emit_to(const std::string& window_label, const std::string& event,
                  const Json& payload) {
  post_to_ui([self = shared_from_this(), window_label, event, payload] {
    self->deliver_to_pages(event, payload, window_label);
  });
}

void App::deliver_to_pages(const std::string& event, const Json& payload,
                           const std::optional<std::string>& target) {
  std::vector<std::pair<ListenerId, PageListener>> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, listener] : page_listeners_) {
      if (listener.event != event) continue;
      // An event for one window reaches that window's pages and listeners aimed at it; a
      // listener aimed at one window hears nothing else.
      const bool wanted = target ? (listener.target ? listener.target == target
                                                    : listener.window_label == *target)
                                 : !listener.target;
      if (wanted) targets.emplace_back(id, listener);
    }
  }
  for (const auto& [id, target_listener] : targets) {
    auto window = get_window(target_listener.window_label);
    if (!window) continue;
    const Json message = {{"event", event}, {"payload", payload}, {"id", id}};
    // ASCII-only JSON is also a valid script expression, whatever the payload holds.
    const std::string text = message.dump(-1, ' ', true, Json::error_handler_t::replace);
    window->evaluate_script(
        cat("window.__VELNA_INTERNALS__ && window.__VELNA_INTERNALS__.runCallback(",
            target_listener.handler, ", ", text, ");"));
  }
}

ListenerId App::listen(std::string event, std::function<void(const Json&)> listener) {
  const ListenerId id = next_listener_++;
  std::lock_guard lock(listeners_mutex_);
  native_listeners_.emplace(id, NativeListener{std::move(event), std::move(listener)});
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  native_listeners_.erase(id);
}

ListenerId App::listen_page(std::string event, std::string window_label, std::uint64_t handler,
                            std::optional<std::string> target) {
  const ListenerId id = next_listener_++;
  std::lock_guard lock(listeners_mutex_);
  page_listeners_.emplace(
      id, PageListener{std::move(event), std::move(window_label), handler, std::move(target)});
  return id;
}

void App::unlisten_page(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  page_listeners_.erase(id);
}

void App::unlisten_page(ListenerId id, std::string_view window_label) {
  std::lock_guard lock(listeners_mutex_);
  auto it = page_listeners_.find(id);
  if (it != page_listeners_.end() && it->second.window_label == window_label) {
    page_listeners_.erase(it);
  }
}

void App::forget_page_listeners(std::string_view window_label) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(page_listeners_,
                [&](const auto& entry) { return entry.second.window_label == window_label; });
}

std::size_t App::page_listener_count() const {
  std::lock_guard lock(listeners_mutex_);
  return page_listeners_.size();
}

CheckedOrigin App::checked_origin(const PageOrigin& origin) const {
  return {origin.window_label, origin.url,
          is_local_page(context_.config.frontend_url, origin.url)};
}

std::optional<std::vector<CommandScope>> App::admitted(const CommandKey& key,
                                                       const PageOrigin& origin) const {
  return check_command(context_.permission_table, key, checked_origin(origin));
}

bool App::page_admitted(const PageOrigin& origin) const {
  const CheckedOrigin checked = checked_origin(origin);
  for (const auto& grant : context_.permission_table.program_command_grants) {
    if (grant_admits(grant, checked)) return true;
  }
  return false;
}

void App::handle_invoke(InvokeRequest request, const PageOrigin& origin) {
  const std::string name = request.command;
  Resolver resolver = request.resolver;
  const CheckedOrigin checked = checked_origin(origin);
  try {
    if (const auto dot = name.find('.'); dot != std::string::npos) {
      // A plugin command: admitted only by the permission table.
      const CommandKey key{name.substr(0, dot), name.substr(dot + 1)};
      auto scopes = check_command(context_.permission_table, key, checked);
      auto target = plugin(key.plugin);
      if (!scopes || !target) return resolver.reject(not_allowed_text(name));
      request.command = key.command;
      PluginCall call{std::move(request), origin, std::move(*scopes)};
      if (!target->invoke(call)) resolver.reject("Command " + name + " not found");
      return;
    }

    // One of the program's commands: only for the pages of the capability's contexts.
    if (!page_admitted(origin)) return resolver.reject(not_allowed_text(name));
    if (!handler_ || !handler_(std::move(request))) {
      resolver.reject("Command " + name + " not found");
    }
  } catch (const std::exception& e) {
    resolver.reject(e.what());
  } catch (...) {
    resolver.reject("Command " + name + " failed");
  }
}

std::vector<std::string> App::plugin_page_scripts() const {
  std::vector<std::string> scripts;
  for (const auto& p : plugins_) {
    if (auto script = p->page_script(); !script.empty()) scripts.push_back(std::move(script));
  }
  return scripts;
}

}  // namespace velna::framework
