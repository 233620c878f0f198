// The hang watch: input starts a check and a count, the check's answer ends the count, the
// count running out reports the page (unless it ran out late); dialogs stop the clock; a web
// process that ends takes everything of its page with it.
#include "framework/hang_watch_gtk.h"

#include <algorithm>
#include <utility>

#include "framework/bridge_channel_gtk.h"

namespace velna::framework {

// A check on its way to the page. The answer's callback owns it; the watch only points at the
// one it waits for, and cancels it when it stops waiting, so a late answer never touches a
// watch that may be gone.
struct HangWatch::Check {
  HangWatch* watch;
  GCancellable* cancellable = g_cancellable_new();
  ~Check() { g_object_unref(cancellable); }
};

HangWatch::HangWatch(GtkWindow* window, WebKitWebView* webview, std::chrono::milliseconds delay,
                     std::function<void()> report)
    : webview_(webview), delay_(delay), report_(std::move(report)) {
  GtkEventController* input = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(input, GTK_PHASE_CAPTURE);
  gtk_widget_add_controller(GTK_WIDGET(window), input);
  connect(input, "event", G_CALLBACK(on_window_input));
  connect(webview, "load-changed", G_CALLBACK(on_load_changed));
  connect(webview, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed));
  connect(webview, "script-dialog", G_CALLBACK(on_script_dialog));
  connect(webview, "print", G_CALLBACK(on_print));
  connect(webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated));
}

HangWatch::~HangWatch() { stop(); }

void HangWatch::connect(gpointer instance, const char* signal, GCallback callback) {
  signals_.emplace_back(instance, g_signal_connect(instance, signal, callback, this));
}

void HangWatch::stop() {
  for (auto [instance, id] : signals_) g_signal_handler_disconnect(instance, id);
  signals_.clear();
  stop_count();
  forget_dialogs();
}

// Presses of buttons and keys and touches into the window; the events go on to the webview.
gboolean HangWatch::on_window_input(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
  switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
    case GDK_KEY_PRESS:
    case GDK_TOUCH_BEGIN:
      static_cast<HangWatch*>(data)->start_count(true);
      break;
    default:
      break;
  }
  return FALSE;
}

void HangWatch::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<HangWatch*>(data)->page_committed_ = true;
}

void HangWatch::on_responsive_changed(WebKitWebView* webview, GParamSpec*, gpointer data) {
  auto* watch = static_cast<HangWatch*>(data);
  if (webkit_web_view_get_is_web_process_responsive(webview)) {
    watch->reported_ = false;
  } else {
    // WebKit's own input went unanswered for its few seconds: that only starts the count.
    watch->start_count(false);
  }
}

// Input asks the page for a quick answer: an empty script, run on the page's main thread (in
// the bridge's world, out of the page's reach) like the page's own input handling. The page is
// reported only when that stays unanswered for the whole hang delay; later input neither
// restarts nor shortens a running count. While the page stays hung, each input after a report
// starts a new count, so the hang is reported again.
void HangWatch::start_count(bool by_input) {
  if (!page_committed_ || !open_dialogs_.empty()) return;
  if (check_) {
    input_since_check_ = input_since_check_ || by_input;
    return;
  }
  check_ = new Check{this};
  webkit_web_view_evaluate_javascript(webview_, "0", -1, kBridgeWorld, nullptr,
                                      check_->cancellable, on_input_answered, check_);
  due_ = g_get_monotonic_time() + std::chrono::microseconds(delay_).count();
  count_ = g_timeout_add(static_cast<guint>(delay_.count()), on_count_ended, this);
}

void HangWatch::stop_count() {
  if (count_) g_source_remove(count_);
  count_ = 0;
  input_since_check_ = false;
  if (check_) g_cancellable_cancel(check_->cancellable);
  check_ = nullptr;
}

void HangWatch::on_input_answered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* check = static_cast<Check*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const bool answered = value != nullptr;
  if (value) g_object_unref(value);
  g_clear_error(&error);
  HangWatch* watch = g_cancellable_is_cancelled(check->cancellable) ? nullptr : check->watch;
  if (watch && watch->check_ == check) {
    const bool more_input = watch->input_since_check_;
    watch->stop_count();
    if (answered) {
      watch->reported_ = false;
      // The input that came meanwhile gets a whole count of its own.
      if (more_input) watch->start_count(true);
    }
  }
  delete check;
}

gboolean HangWatch::on_count_ended(gpointer data) {
  auto* watch = static_cast<HangWatch*>(data);
  watch->count_ = 0;
  const auto late = std::chrono::microseconds(g_get_monotonic_time() - watch->due_);
  if (late > kLateCount) {
    // The loop was held up: the page's answer may be queued right behind this timer, and a
    // starved machine is no proof against the page. It gets a whole count afresh, and input
    // that came meanwhile still waits for its own.
    const bool more_input = watch->input_since_check_;
    watch->stop_count();
    watch->start_count(false);
    watch->input_since_check_ = more_input;
    return G_SOURCE_REMOVE;
  }
  watch->stop_count();
  watch->reported_ = true;
  watch->report_();
  return G_SOURCE_REMOVE;
}

// An alert, confirm, prompt or before-unload question: WebKit's own dialog is shown here, so
// that the widget it puts over the page is known, and it counts as open until that widget
// leaves the webview.
gboolean HangWatch::on_script_dialog(WebKitWebView* webview, WebKitScriptDialog* dialog,
                                     gpointer data) {
  auto* watch = static_cast<HangWatch*>(data);
  GtkWidget* view = GTK_WIDGET(webview);
  std::vector<GtkWidget*> before;
  for (GtkWidget* c = gtk_widget_get_first_child(view); c; c = gtk_widget_get_next_sibling(c)) {
    before.push_back(c);
  }
  auto* klass = WEBKIT_WEB_VIEW_GET_CLASS(webview);
  if (klass->script_dialog) klass->script_dialog(webview, dialog);
  for (GtkWidget* c = gtk_widget_get_first_child(view); c; c = gtk_widget_get_next_sibling(c)) {
    if (std::ranges::find(before, c) != before.end()) continue;
    const gulong id =
        g_signal_connect(c, "notify::parent", G_CALLBACK(on_dialog_unparented), watch);
    watch->dialog_opened(G_OBJECT(c), {id});
  }
  // Handled: WebKit's default handler must not show it a second time.
  return TRUE;
}

void HangWatch::on_dialog_unparented(GObject* widget, GParamSpec*, gpointer data) {
  if (!gtk_widget_get_parent(GTK_WIDGET(widget))) {
    static_cast<HangWatch*>(data)->dialog_closed(widget, false);
  }
}

// The page asked to print: WebKit's print dialog is run here, in a loop of its own, so that the
// time it is on screen is known. The printing that follows counts like any other work of the
// page: a page that hangs while or after it prints is a hung page.
gboolean HangWatch::on_print(WebKitWebView* webview, WebKitPrintOperation* operation,
                             gpointer data) {
  auto* watch = static_cast<HangWatch*>(data);
  const std::weak_ptr<int> alive = watch->alive_;
  GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(webview));
  g_object_ref(operation);
  watch->dialog_opened(G_OBJECT(operation), {});
  webkit_print_operation_run_dialog(operation, GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr);
  // The window may have gone while the dialog was open, and the watch with it.
  if (!alive.expired()) watch->dialog_closed(G_OBJECT(operation), false);
  g_object_unref(operation);
  // Handled: WebKit's default handler must not show the dialog a second time.
  return TRUE;
}

// A dialog came on screen: a count running now would count the user's time, so it is dropped,
// and none starts until every dialog has gone.
void HangWatch::dialog_opened(GObject* object, std::vector<gulong> handlers) {
  stop_count();
  g_object_weak_ref(object, on_dialog_finalized, this);
  open_dialogs_.push_back({object, std::move(handlers)});
}

void HangWatch::on_dialog_finalized(gpointer data, GObject* gone) {
  static_cast<HangWatch*>(data)->dialog_closed(gone, true);
}

// The dialog went (its handlers are gone already when it was finalized); the next input
// starts a count afresh.
void HangWatch::dialog_closed(GObject* object, bool finalized) {
  auto found = std::ranges::find(open_dialogs_, object, &OpenDialog::object);
  if (found == open_dialogs_.end()) return;
  if (!finalized) {
    for (gulong id : found->handlers) g_signal_handler_disconnect(object, id);
    g_object_weak_unref(object, on_dialog_finalized, this);
  }
  open_dialogs_.erase(found);
}

void HangWatch::forget_dialogs() {
  while (!open_dialogs_.empty()) dialog_closed(open_dialogs_.back().object, false);
}

// The process's page is gone, and with it any count, any report and the dialogs it asked for
// (WebKit may leave a script dialog's widget over the next page); the next process's page is
// watched once it commits.
void HangWatch::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer data) {
  auto* watch = static_cast<HangWatch*>(data);
  watch->forget_dialogs();
  watch->stop_count();
  watch->reported_ = false;
  watch->page_committed_ = false;
}

}  // namespace velna::framework
