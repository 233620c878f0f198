// The restart's launch and spawn: which program, with which arguments and environment, and
// how the display learns of the new window to come.
#include "framework/restart.h"

#include <gdk/gdk.h>
#include <gdk/x11/gdkx.h>

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/file_io.h"

namespace velna::framework {
namespace {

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

}  // namespace

// The new process is given nothing of this one but the standard streams and the environment
// (the launcher's startup id belongs to the start it was made for). This process's children
// are no longer the new program's business, and the lock passes when this process has ended
// (see SingleInstance).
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

}  // namespace velna::framework
