// A native window holding one webview. Created by App::create_window on the UI thread; every
// member must be called on the UI thread. A Window outlives its native window harmlessly:
// after the window is gone, calls do nothing.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "framework/json.h"
#include "framework/url.h"

namespace velna::framework {

class App;

struct WindowOptions {
  std::string label;
  Url url;  // first page
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  // Run in the top frame of every page, after the bridge, before the page's own scripts.
  std::vector<std::string> init_scripts;
  // How long input sent to the page may stay unanswered before the page counts as hung
  // (`ProcessFailedKind::render_process_unresponsive`); none: hangs are not watched.
  std::optional<std::chrono::milliseconds> hang_delay;
};

// How a navigation ended, in the webview-neutral form the program's handlers read.
struct NavigationCompleted {
  bool is_success = true;
  int web_error_status = 0;  // see WebErrorStatus
};

// The error statuses the handlers distinguish.
namespace WebErrorStatus {
inline constexpr int unknown = 0;
inline constexpr int cannot_connect = 12;
inline constexpr int operation_canceled = 14;
}  // namespace WebErrorStatus

enum class ProcessFailedKind {
  browser_process_exited = 0,
  render_process_exited = 1,
  render_process_unresponsive = 2,
};

class Window {
 public:
  struct Impl;
  Window(std::weak_ptr<App> app, std::unique_ptr<Impl> impl);
  ~Window();

  const std::string& label() const;
  bool alive() const;

  // Asks the window to close, as the user's close button does.
  void close();
  // Destroys the native window at once.
  void destroy();

  // The webview.
  std::string source() const;  // current address
  void navigate(const std::string& url);
  void navigate_to_string(const std::string& html);
  void reload();
  void evaluate_script(const std::string& script);
  std::string title() const;
  // Shows the window in front of the others. startup_id is the launcher's startup
  // notification id (X11, its "_TIME" part the time of the user's action) or activation token
  // (Wayland) of the start that asks for it, so a window manager that prevents focus stealing
  // lets the window come forward; empty when there is none.
  void present(const std::string& startup_id = {});

  // Failure hooks; each may be set once per window.
  void on_navigation_completed(std::function<void(const NavigationCompleted&)> handler);
  void on_process_failed(std::function<void(ProcessFailedKind)> handler);
  // Delivers a process failure as the webview would (the browser-process kind has no
  // WebKitGTK source, so tests inject it here).
  void raise_process_failed(ProcessFailedKind kind);

  // Native handles for the framework's own backend code.
  Impl& impl() { return *impl_; }

 private:
  std::weak_ptr<App> app_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velna::framework
