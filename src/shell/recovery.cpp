#include "shell/recovery.h"

#include <string>
#include <system_error>
#include <thread>

#include "config/app_config.h"
#include "platform/threads.h"
#include "shell/main_window.h"
#include "shell/offline_page.h"
#include "shell/start.h"

namespace velna::shell {

using framework::ProcessFailedKind;

RecoveryTiming& recovery_timing() {
  static RecoveryTiming timing;
  return timing;
}

void attach_webview_handlers(const std::shared_ptr<framework::Window>& window,
                             const framework::AppHandle& app,
                             std::shared_ptr<RenderFailureLog> log) {
  if (!window) return;
  // The handlers live inside the window, so they hold it (and the app) weakly.
  std::weak_ptr<framework::Window> weak = window;
  window->on_navigation_completed([weak](const framework::NavigationCompleted& args) {
    on_navigation_completed(weak.lock().get(), args);
  });
  ProcessFailedState state{app, std::move(log)};
  window->on_process_failed([weak, state = std::move(state)](ProcessFailedKind kind) {
    on_process_failed(state, weak.lock().get(), kind);
  });
}

void on_navigation_completed(framework::Window* sender,
                             const framework::NavigationCompleted& args) {
  if (!sender || args.is_success) return;
  // A navigation replaced by a newer one is not a connection problem.
  if (args.web_error_status == framework::WebErrorStatus::operation_canceled) return;
  sender->navigate_to_string(offline_page(sender->source()));
}

std::size_t record_render_failure(RenderFailureLog& log, RecoveryClock::time_point now) {
  std::lock_guard lock(log.mutex);
  std::erase_if(log.instants, [&](RecoveryClock::time_point at) {
    return now - at >= kRenderFailureWindow;
  });
  const std::size_t earlier = log.instants.size();
  log.instants.push_back(now);
  return earlier;
}

void on_process_failed(const ProcessFailedState& state, framework::Window* sender,
                       ProcessFailedKind kind) {
  if (!sender) return;
  switch (kind) {
    case ProcessFailedKind::render_process_exited:
    case ProcessFailedKind::render_process_unresponsive: {
      const std::size_t earlier = record_render_failure(*state.log, recovery_timing().now());
      // A page that keeps failing is not reloaded again and again.
      if (earlier < kOfflineAfterFailures) {
        sender->reload();
      } else {
        sender->navigate_to_string(offline_page(config::start_url()));
      }
      return;
    }
    case ProcessFailedKind::browser_process_exited: {
      auto app = state.app.lock();
      if (!app) return;
      try {
        std::thread(recovery_thread, std::move(app)).detach();
      } catch (const std::system_error&) {
        // Without a thread the window keeps its failed webview; the program goes on.
      }
      return;
    }
  }
  // Failures of other processes leave the page as it is.
}

void recovery_thread(framework::AppHandle app) {
  platform::name_this_thread("recovery");
  std::this_thread::sleep_for(recovery_timing().recovery_delay);
  app->post_to_ui([app] { rebuild_main_window(app); });
}

void rebuild_main_window(const framework::AppHandle& app) {
  window_rebuilding.exchange(true);
  // Destroy, not close: the old window gets no chance to refuse. The destruction is
  // synchronous, so the old window is unregistered and the exit request raised by the last
  // window's going has been delivered (and refused) once this returns.
  if (auto old = app->get_window(kMainWindowLabel)) old->destroy();
  // A window that cannot be created leaves the program without one; nothing more to do.
  (void)create_main_window(app);
  window_rebuilding.exchange(false);
}

}  // namespace velna::shell
