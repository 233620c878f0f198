#include "framework/app.h"

#include "framework/plugins/app_info.h"
#include "framework/plugins/event.h"
#include "framework/plugins/unsupported.h"
#include "framework/restart.h"
#include "platform/cat.h"
#include "platform/child_process.h"
#include "platform/random.h"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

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
  running_ = true;
  ending_ = false;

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

  // The event loop. A restart is carried out here, between two passes, never from a loop that
  // a handler runs inside a pass (a modal dialog's, such as WebKit's print dialog): its new
  // process would start beside this client, which cannot end before that loop has. The
  // context is held for the whole run, as a GMainLoop holds it: between two passes another
  // thread's g_main_context_invoke would otherwise take it and run its function there.
  GMainContext* context = g_main_context_default();
  g_main_context_acquire(context);
  while (!ending_) {
    g_main_context_iteration(context, TRUE);
    if (restart_asked_ && !ending_) restart();
  }
  g_main_context_release(context);
  running_ = false;
  // Asked for after an exit was admitted: this process ends, and nothing restarts it.
  restart_asked_ = false;
  for (auto& answer : std::exchange(restart_answers_, {})) {
    answer(std::unexpected(std::string("the application is exiting")));
  }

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
    if (!self->running_) {
      if (answered) answered(std::unexpected(std::string("the application is not running")));
      return;
    }
    // Carried out by the event loop once this pass is over.
    self->restart_asked_ = true;
    if (answered) self->restart_answers_.push_back(std::move(answered));
  });
}

void App::restart() {
  restart_asked_ = false;
  const auto outcome = start_successor();
  for (auto& answer : std::exchange(restart_answers_, {})) answer(outcome);
}

std::expected<void, std::string> App::start_successor() {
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

// On the UI thread, from within a pass: the loop looks before it starts the next.
void App::end_loop(int code) {
  exit_code_ = code;
  ending_ = true;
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
