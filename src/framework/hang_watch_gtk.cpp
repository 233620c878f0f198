// The hang watch: input starts a check and a count, the check's answer ends the count, the
// count running out reports the page (unless it ran out late); dialogs stop the clock; a web
// process that ends takes everything of its page with it.
#include "framework/hang_watch_gtk.h"

#include <gtk/gtkunixprint.h>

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
    : window_(window), webview_(webview), delay_(delay), report_(std::move(report)) {
  GtkEventController* input = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(input, GTK_PHASE_CAPTURE);
  gtk_widget_add_controller(GTK_WIDGET(window), input);
  connect(input, "event", G_CALLBACK(on_window_input));
  connect(webview, "load-changed", G_CALLBACK(on_load_changed));
  connect(webview, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed));
  connect(webview, "script-dialog", G_CALLBACK(on_script_dialog));
  connect(gtk_window_get_toplevels(), "items-changed", G_CALLBACK(on_toplevels_changed));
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
  if (!page_committed_ || dialog_on_screen()) return;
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
    watch->dialog_opened(G_OBJECT(c), {id}, Dialog::Kind::script);
  }
  // Handled: WebKit's default handler must not show it a second time.
  return TRUE;
}

void HangWatch::on_dialog_unparented(GObject* widget, GParamSpec*, gpointer data) {
  if (!gtk_widget_get_parent(GTK_WIDGET(widget))) {
    static_cast<HangWatch*>(data)->dialog_closed(widget);
  }
}

namespace {

bool is_toplevel(GListModel* toplevels, gpointer object) {
  bool listed = false;
  for (guint i = 0; i < g_list_model_get_n_items(toplevels) && !listed; ++i) {
    gpointer item = g_list_model_get_item(toplevels, i);
    listed = item == object;
    g_object_unref(item);
  }
  return listed;
}

}  // namespace

// print() in the page, or in any frame of it, is left to WebKit's own handler, which prints
// the document that called it: it makes a print dialog transient for this window, shows it in
// a loop of its own and destroys it once answered. A window joins the list of toplevels when
// it is made, already of its final type and with its transient parent, and leaves it when it
// is destroyed. The dialog counts from the one to the other, and stops the clock while it is
// shown; the printing that follows counts like any other work of the page.
void HangWatch::on_toplevels_changed(GListModel* toplevels, guint position, guint removed,
                                     guint added, gpointer data) {
  auto* watch = static_cast<HangWatch*>(data);
  // GTK's "destroy" comes only with the last reference, and the watch holds one: leaving the
  // list is what tells that a dialog was destroyed.
  if (removed > 0) {
    std::vector<GObject*> gone;
    for (const Dialog& dialog : watch->dialogs_) {
      if (dialog.kind == Dialog::Kind::print && !is_toplevel(toplevels, dialog.object)) {
        gone.push_back(dialog.object);
      }
    }
    for (GObject* dialog : gone) watch->dialog_closed(dialog);
  }
  for (guint i = position; i < position + added; ++i) {
    auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
    if (GTK_IS_PRINT_UNIX_DIALOG(window) &&
        gtk_window_get_transient_for(window) == watch->window_) {
      // Closed with Escape or the title bar's button, GTK would destroy the dialog before
      // WebKit, which destroys it once answered, is done with it: hidden, it stays WebKit's.
      gtk_window_set_hide_on_close(window, TRUE);
      const gulong id =
          g_signal_connect(window, "notify::visible", G_CALLBACK(on_print_dialog_shown), watch);
      watch->dialog_opened(G_OBJECT(window), {id}, Dialog::Kind::print);
    }
    g_object_unref(window);
  }
}

void HangWatch::on_print_dialog_shown(GObject* dialog, GParamSpec*, gpointer data) {
  if (gtk_widget_get_visible(GTK_WIDGET(dialog))) static_cast<HangWatch*>(data)->stop_count();
}

bool HangWatch::dialog_on_screen() const {
  return std::ranges::any_of(dialogs_, [](const Dialog& dialog) {
    return dialog.kind == Dialog::Kind::script || gtk_widget_get_visible(GTK_WIDGET(dialog.object));
  });
}

// A dialog came: a count running now would count the user's time, so it is dropped, and none
// starts while a dialog is on screen. The dialog is held until it goes, so that it is never
// one that has been freed.
void HangWatch::dialog_opened(GObject* object, std::vector<gulong> handlers, Dialog::Kind kind) {
  stop_count();
  dialogs_.push_back({G_OBJECT(g_object_ref(object)), std::move(handlers), kind});
}

// The dialog went; the next input starts a count afresh.
void HangWatch::dialog_closed(GObject* object) {
  auto found = std::ranges::find(dialogs_, object, &Dialog::object);
  if (found == dialogs_.end()) return;
  for (gulong id : found->handlers) g_signal_handler_disconnect(object, id);
  dialogs_.erase(found);
  g_object_unref(object);
}

void HangWatch::forget_dialogs(std::optional<Dialog::Kind> kind) {
  std::vector<GObject*> forgotten;
  for (const Dialog& dialog : dialogs_) {
    if (!kind || dialog.kind == *kind) forgotten.push_back(dialog.object);
  }
  for (GObject* dialog : forgotten) dialog_closed(dialog);
}

// The process's page is gone, and with it any count, any report and the script dialogs it
// asked for (WebKit may leave a script dialog's widget over the next page); a print dialog is
// a window of this program's, on screen until the user answers it. The next process's page is
// watched once it commits.
void HangWatch::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer data) {
  auto* watch = static_cast<HangWatch*>(data);
  watch->forget_dialogs(Dialog::Kind::script);
  watch->stop_count();
  watch->reported_ = false;
  watch->page_committed_ = false;
}

}  // namespace velna::framework
