// Keeps the main window usable when the site or the webview fails: a failed navigation shows
// the offline page, a crashed or hung page is reloaded (or replaced by the offline page when
// it keeps failing), and a lost browser process replaces the whole main window.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/app.h"
#include "framework/window.h"

namespace velna::shell {

using RecoveryClock = std::chrono::steady_clock;

// A render-process failure is answered with the offline page when at least
// kOfflineAfterFailures earlier ones happened within kRenderFailureWindow.
inline constexpr std::chrono::seconds kRenderFailureWindow{120};
inline constexpr std::size_t kOfflineAfterFailures = 2;
// How long the recovery thread waits before the main window is rebuilt.
inline constexpr std::chrono::milliseconds kRecoveryDelay{500};
// A page counts as hung (a render process unresponsive) once input sent to it stayed
// unanswered this long, never counting time while it shows a script or print dialog: the
// desktop hang delay of Chromium's hang monitor, which WebView2 reports.
inline constexpr std::chrono::seconds kHungPageDelay{15};
// A page that hangs again after every reload must reach the offline page.
static_assert((kOfflineAfterFailures + 1) * kHungPageDelay < kRenderFailureWindow);

// The instants of one main window's recent render-process failures, oldest first.
struct RenderFailureLog {
  std::mutex mutex;
  std::vector<RecoveryClock::time_point> instants;
};

// What the recovery reads for time; tests replace the clock and the waits. The hang delay is
// read when a main window is created.
struct RecoveryTiming {
  std::function<RecoveryClock::time_point()> now = [] { return RecoveryClock::now(); };
  std::chrono::milliseconds recovery_delay = kRecoveryDelay;
  std::chrono::milliseconds hang_delay = kHungPageDelay;
};
RecoveryTiming& recovery_timing();

// State of a window's process-failed handler.
struct ProcessFailedState {
  std::weak_ptr<framework::App> app;
  std::shared_ptr<RenderFailureLog> log;
};

// Registers the two failure handlers on a new main window (UI thread).
void attach_webview_handlers(const std::shared_ptr<framework::Window>& window,
                             const framework::AppHandle& app,
                             std::shared_ptr<RenderFailureLog> log);

// A navigation that failed for another reason than being cancelled shows the offline page,
// returning to the address the webview was showing.
void on_navigation_completed(framework::Window* sender, const framework::NavigationCompleted& args);

void on_process_failed(const ProcessFailedState& state, framework::Window* sender,
                       framework::ProcessFailedKind kind);

// Drops the entries of log that are kRenderFailureWindow old or older at now, appends now and
// returns how many earlier failures were kept.
std::size_t record_render_failure(RenderFailureLog& log, RecoveryClock::time_point now);

// Body of the short-lived thread started for a browser-process failure.
void recovery_thread(framework::AppHandle app);

// Replaces the main window with a new one (UI thread); window_rebuilding is raised meanwhile
// so that the exit request raised when the old window goes is refused.
void rebuild_main_window(const framework::AppHandle& app);

}  // namespace velna::shell
