// The hang watch of one window's webview (WebKitGTK backend): it tells a page that leaves the
// user's input unanswered for the whole hang delay, as browsers judge a hung page.
//
// WebKit judges only the input it sends: keys and clicks, not mouse moves, and its mouse queue
// sends the next event only once the page answered the last, so after a move into a hung page
// no click is ever judged. The watch therefore answers every button, key and touch press into
// the window that finds no count running with a check of its own (an empty script in the
// bridge's world, which a page hung on its main thread cannot run) and starts the count.
// Only input starts a count, or WebKit finding the process unresponsive: a page that is busy
// while nobody uses the window is never reported. No time counts while the page waits for the
// user in a script dialog or while the print dialog is on screen, nor while a new web process
// has committed no page yet (that would time the process's start, not a page). The print
// dialog is WebKit's own, which prints the frame that asked; the watch knows it as the
// print dialog window made for this window, on screen while it is shown. A count whose
// timer runs late, because the program's own thread was held up, judges nothing: the page's
// answer may be waiting right behind it, so the page gets a fresh check first.
//
// Every member runs on the UI thread.
#pragma once
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace velna::framework {

class HangWatch {
 public:
  // A count's timer runs within milliseconds of its time on a loop that is running; one that
  // runs later than this was held up with the program's own thread.
  static constexpr std::chrono::milliseconds kLateCount{1000};

  // Watches the input into window and the page in webview, and calls report for each hang.
  // Connects its handlers now: they run before any the window connects later.
  HangWatch(GtkWindow* window, WebKitWebView* webview, std::chrono::milliseconds delay,
            std::function<void()> report);
  ~HangWatch();
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;

  // A hang of the current web process was reported and it has shown no sign of life since.
  bool reported() const { return reported_; }

  // The window is being destroyed: every handler and timer goes, nothing is reported again.
  void stop();

 private:
  struct Check;
  // A dialog over the page, held while it lasts, with the handlers that tell when it goes.
  struct Dialog {
    enum class Kind {
      script,  // WebKit's widget over the page, which goes with the page's web process
      print    // the print dialog window, which stops the clock only while it is shown
    };
    GObject* object;
    std::vector<gulong> handlers;
    Kind kind;
  };

  static gboolean on_window_input(GtkEventControllerLegacy*, GdkEvent* event, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_responsive_changed(WebKitWebView* webview, GParamSpec*, gpointer data);
  static void on_input_answered(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean on_count_ended(gpointer data);
  static gboolean on_script_dialog(WebKitWebView* webview, WebKitScriptDialog* dialog,
                                   gpointer data);
  static void on_dialog_unparented(GObject* widget, GParamSpec*, gpointer data);
  static void on_toplevels_changed(GListModel* toplevels, guint position, guint removed,
                                   guint added, gpointer data);
  static void on_print_dialog_shown(GObject* dialog, GParamSpec*, gpointer data);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer data);

  void connect(gpointer instance, const char* signal, GCallback callback);
  void start_count(bool by_input);
  void stop_count();
  bool dialog_on_screen() const;
  void dialog_opened(GObject* object, std::vector<gulong> handlers, Dialog::Kind kind);
  void dialog_closed(GObject* object);
  void forget_dialogs(std::optional<Dialog::Kind> kind = std::nullopt);

  GtkWindow* window_;
  WebKitWebView* webview_;
  std::chrono::milliseconds delay_;
  std::function<void()> report_;
  std::vector<std::pair<gpointer, gulong>> signals_;
  // The check that the input which started the count sent to the page, and the count itself.
  Check* check_ = nullptr;
  guint count_ = 0;
  gint64 due_ = 0;  // when the count is to end, on GLib's monotonic clock
  // Input came while the check was on its way; it is still waiting for its own answer.
  bool input_since_check_ = false;
  bool page_committed_ = false;
  std::vector<Dialog> dialogs_;
  bool reported_ = false;
};

}  // namespace velna::framework
