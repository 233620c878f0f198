// WebKitGTK backend of Window, and the native half of the page bridge.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <glib/gstdio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "build_values.h"
#include "framework/app.h"
#include "framework/bridge_intake.h"
#include "framework/web_session_gtk.h"
#include "framework/window.h"
#include "platform/cat.h"
#include "platform/embedded.h"

VELNA_DECLARE_EMBEDDED(velna_bridge_js)
VELNA_DECLARE_EMBEDDED(velna_bridge_world_js)

namespace velna::framework {
namespace {

// The time of the user's action in a startup notification id ("..._TIME<number>"), the only
// time a window manager trusts for a window of another process; 0 (no time) when it has none.
guint32 startup_time(const std::string& startup_id) {
  const auto at = startup_id.rfind("_TIME");
  if (at == std::string::npos) return GDK_CURRENT_TIME;
  const char* digits = startup_id.c_str() + at + 5;
  char* end = nullptr;
  const unsigned long long time = std::strtoull(digits, &end, 10);
  if (end == digits || time > G_MAXUINT32) return GDK_CURRENT_TIME;
  return static_cast<guint32>(time);
}

void present_window(GtkWindow* window, const std::string& startup_id) {
  if (startup_id.empty() || !g_utf8_validate(startup_id.c_str(), -1, nullptr)) {
    gtk_window_present(window);
    return;
  }
  // The id ends the launcher's startup notification and carries the user's time, which the
  // window manager weighs against the window in front.
  gtk_window_set_startup_id(window, startup_id.c_str());
  gtk_window_present_with_time(window, startup_time(startup_id));
}

constexpr const char* kChannel = "velna";
// The script world of the bridge's channel: only our own script runs in it, and only in the
// top frame, so the page's scripts and other frames have no channel to post to.
constexpr const char* kBridgeWorld = "velna-bridge";
// Where a webview keeps its Window::Impl, for the session's download handler.
constexpr const char* kImplData = "velna-window";

void on_dialog_finalized(gpointer data, GObject* gone);

void replace_marker(std::string& script, std::string_view marker, std::string_view value) {
  if (auto at = script.find(marker); at != std::string::npos) {
    script.replace(at, marker.size(), value);
  }
}

// The key is hexadecimal, so it needs no escaping inside the script's string literal.
std::string bridge_script(std::string script, const std::string& invoke_key) {
  replace_marker(script, "@INVOKE_KEY@", invoke_key);
  replace_marker(script, "@MAX_MESSAGE@", std::to_string(kMaxBridgeMessageBytes));
  return script;
}

}  // namespace

struct Window::Impl {
  std::weak_ptr<App> app;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* webview = nullptr;
  WebKitUserContentManager* manager = nullptr;
  std::vector<std::pair<gpointer, gulong>> signals;
  bool load_failed = false;
  // The address of the load that failed, while its failure is being handled.
  std::optional<std::string> failing_uri;
  std::uint64_t document = 0;  // the number of the page that last used the bridge
  // The address of the document the top frame last committed: the page that starts a
  // navigation, while the webview's address already names where it goes.
  std::string committed_uri;
  // The bridge's last admission decision and the addresses it was made on.
  struct Admission {
    std::string page, view, committed;
    bool admitted = false;
  };
  std::optional<Admission> last_admission;
  // The key check run inside the script-message context, made for the first message there.
  JSCContext* gate_context = nullptr;
  JSCValue* gate = nullptr;
  // Gives the head of a large keyed message, made with the key check.
  JSCValue* head_slice = nullptr;
  std::function<void(const NavigationCompleted&)> navigation_handler;
  std::function<void(ProcessFailedKind)> process_failed_handler;
  // The hang watch (start_hang_count): how long input may stay unanswered, the check that the
  // input which started the count sent to the page, and the count itself. WebKit times keys
  // but not a mouse move, and a move the hung page never answers holds back every later click,
  // so clicks would never be judged by WebKit alone.
  std::optional<std::chrono::milliseconds> hang_delay;
  GCancellable* input_check = nullptr;
  guint hang_count = 0;
  // Input came while the check was on its way; it is still waiting for its own answer.
  bool input_since_check = false;
  // The current web process shows a page: until then a count would time the process's start,
  // not a page.
  bool page_committed = false;
  // Script and print dialogs on screen, each with the handlers that tell when it goes: the
  // page waits for the user meanwhile, so that time never counts.
  struct OpenDialog {
    GObject* object;
    std::vector<gulong> handlers;
  };
  std::vector<OpenDialog> open_dialogs;
  // A hang of the current web process was reported and it has shown no sign of life since.
  bool hang_reported = false;
  GTlsDatabase* test_ca = nullptr;
  // Held until the Window goes, so late disconnects never touch a finalized object.
  GObject* held_manager = nullptr;
  GObject* held_webview = nullptr;

  ~Impl() {
    stop_hang_count();
    forget_dialogs();
    if (test_ca) g_object_unref(test_ca);
    if (gate) g_object_unref(gate);
    if (head_slice) g_object_unref(head_slice);
    if (gate_context) g_object_unref(gate_context);
    if (held_webview) g_object_set_data(held_webview, kImplData, nullptr);
    if (held_webview) g_object_unref(held_webview);
    if (held_manager) g_object_unref(held_manager);
  }

  bool alive() const { return window != nullptr; }

  void connect(gpointer instance, const char* signal, GCallback callback) {
    signals.emplace_back(instance, g_signal_connect(instance, signal, callback, this));
  }

  void disconnect_all() {
    for (auto [instance, id] : signals) g_signal_handler_disconnect(instance, id);
    signals.clear();
  }

  void process_failed(ProcessFailedKind kind) {
    if (process_failed_handler) process_failed_handler(kind);
  }

  void stop_hang_count() {
    if (hang_count) g_source_remove(hang_count);
    hang_count = 0;
    input_since_check = false;
    if (input_check) {
      g_cancellable_cancel(input_check);
      g_object_unref(input_check);
      input_check = nullptr;
    }
  }

  void report_hang() {
    stop_hang_count();
    hang_reported = true;
    process_failed(ProcessFailedKind::render_process_unresponsive);
  }

  // A dialog came on screen: a count running now would count the user's time, so it is
  // dropped, and none starts until every dialog has gone.
  void dialog_opened(GObject* object, std::vector<gulong> handlers) {
    stop_hang_count();
    g_object_weak_ref(object, on_dialog_finalized, this);
    open_dialogs.push_back({object, std::move(handlers)});
  }

  // The dialog went (its handlers are gone already when it was finalized); the next input
  // starts a count afresh.
  void dialog_closed(GObject* object, bool finalized) {
    auto found = std::ranges::find(open_dialogs, object, &OpenDialog::object);
    if (found == open_dialogs.end()) return;
    if (!finalized) {
      for (gulong id : found->handlers) g_signal_handler_disconnect(object, id);
      g_object_weak_unref(object, on_dialog_finalized, this);
    }
    open_dialogs.erase(found);
  }

  void forget_dialogs() {
    while (!open_dialogs.empty()) dialog_closed(open_dialogs.back().object, false);
  }

  // A reload or a new page sent to a hung web process would wait behind the page's script
  // for good: the process is ended first, and the webview starts a new one for the load.
  void end_hung_web_process() {
    if (!webview) return;
    if (hang_reported || !webkit_web_view_get_is_web_process_responsive(webview)) {
      webkit_web_view_terminate_web_process(webview);
    }
  }
};

namespace {

// The scheme, host and port of an address; nothing for one that does not parse.
std::optional<std::string> origin_of(std::string_view address) {
  auto url = Url::parse(address);
  if (!url) return std::nullopt;
  return url->origin();
}

// Keyed messages up to this size are copied out whole at once; a larger one is judged on its
// head first, so a refused page's large message is never copied out.
constexpr std::size_t kWholeMessageBytes = 64 * 1024;

// Runs one of the bridge's checks (compiled once per script context) on the message; nothing
// when it throws.
JSCValue* run_check(Window::Impl& impl, JSCValue* check, JSCValue* message) {
  JSCValue* result = jsc_value_function_call(check, JSC_TYPE_VALUE, message, G_TYPE_NONE);
  jsc_context_clear_exception(impl.gate_context);
  return result;
}

// The message's length when it opens with the run's key, decided inside the message's own
// script context: a foreign message of any size is never copied out, only its first
// characters are compared.
std::optional<std::size_t> keyed_length(Window::Impl& impl, JSCValue* message,
                                        const std::string& key) {
  if (!jsc_value_is_string(message)) return std::nullopt;
  JSCContext* context = jsc_value_get_context(message);
  if (impl.gate_context != context) {
    if (impl.gate) g_object_unref(impl.gate);
    if (impl.head_slice) g_object_unref(impl.head_slice);
    if (impl.gate_context) g_object_unref(impl.gate_context);
    impl.gate_context = JSC_CONTEXT(g_object_ref(context));
    // The key is hexadecimal: it needs no escaping inside the quotes.
    const std::string gate = "(function (m) { return m.length <= " +
                             std::to_string(kMaxBridgeMessageBytes) + " && m.startsWith('" +
                             bridge_key_prefix(key) + "') ? m.length : -1; })";
    impl.gate = jsc_context_evaluate(context, gate.c_str(), static_cast<gssize>(gate.size()));
    // Our bridge writes nothing after "args" but the page's arguments, and every text before
    // them as a JSON string, where a quote is always escaped: the first ',"args":' ends the head.
    const std::string head = R"((function (m) { const at = m.indexOf(',"args":');
                                  return at < 0 ? m : m.slice(0, at) + "}"; }))";
    impl.head_slice = jsc_context_evaluate(context, head.c_str(), static_cast<gssize>(head.size()));
  }
  if (!impl.gate) return std::nullopt;
  JSCValue* result = run_check(impl, impl.gate, message);
  std::optional<std::size_t> length;
  if (result && jsc_value_is_number(result) && jsc_value_to_double(result) >= 0) {
    length = static_cast<std::size_t>(jsc_value_to_double(result));
  }
  if (result) g_object_unref(result);
  return length;
}

// The text of a keyed message, held in WebKit's bytes without a copy. As bytes: a NUL inside
// the text must not end it early.
class KeyedText {
 public:
  explicit KeyedText(GBytes* bytes) : bytes_(bytes) {}
  KeyedText(const KeyedText&) = delete;
  KeyedText& operator=(const KeyedText&) = delete;
  ~KeyedText() { g_bytes_unref(bytes_); }

  std::string_view view() const {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes_, &size));
    return data ? std::string_view(data, size) : std::string_view();
  }

 private:
  GBytes* bytes_;
};

std::optional<KeyedText> text_of(JSCValue* value) {
  GBytes* bytes = value ? jsc_value_to_string_as_bytes(value) : nullptr;
  if (!bytes) return std::nullopt;
  return std::optional<KeyedText>(std::in_place, bytes);
}

// The head of a large keyed message (its members before "args", closed), read for admission.
std::optional<BridgeMessage> read_large_head(Window::Impl& impl, JSCValue* message,
                                             const std::string& key,
                                             const BridgeAdmission& admit) {
  if (!impl.head_slice) return std::nullopt;
  JSCValue* head = run_check(impl, impl.head_slice, message);
  const auto text = head && jsc_value_is_string(head) ? text_of(head) : std::nullopt;
  if (head) g_object_unref(head);
  if (!text) return std::nullopt;
  return read_bridge_message(text->view(), key, admit);
}

// The reply to one bridge message: {"ok": true, "value"} or {"ok": false, "error"}. The reply
// belongs to the UI thread: answers from other threads are moved there. A request that is
// dropped without an answer (its last Resolver gone) is answered with an error, so the page's
// promise always settles.
class BridgeReply {
 public:
  BridgeReply(std::weak_ptr<App> app, WebKitScriptMessageReply* reply, JSCContext* context)
      : app_(std::move(app)), reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  BridgeReply(const BridgeReply&) = delete;
  BridgeReply& operator=(const BridgeReply&) = delete;
  ~BridgeReply() {
    if (!answered_.exchange(true)) {
      send(std::unexpected(std::string("the command ended without an answer")));
    }
  }

  void answer(CommandResult result) {
    if (!answered_.exchange(true)) send(std::move(result));
  }

 private:
  void send(CommandResult result) {
    auto finish = [reply = reply_, context = context_, result = std::move(result)]() {
      // {"ok":true,"value":...}, written around the value rather than copying it into a tree.
      const std::string text =
          result ? R"({"ok":true,"value":)" +
                       result->dump(-1, ' ', false, Json::error_handler_t::replace) + "}"
                 : Json{{"ok", false}, {"error", result.error()}}.dump(
                       -1, ' ', false, Json::error_handler_t::replace);
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    auto owner = app_.lock();
    if (owner && owner->on_ui_thread()) {
      finish();
    } else if (owner) {
      owner->post_to_ui(std::move(finish));
    }
    // Without an app there is no UI thread left to answer on; the page is gone with it.
  }

  std::weak_ptr<App> app_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

// Whether the capability admits the page at url in this window.
bool admits(const Window::Impl& impl, const std::string& url) {
  auto app = impl.app.lock();
  return app && !url.empty() && app->page_admitted(PageOrigin{impl.label, url});
}

// Whether the page at page_url may call now. The webview's address moves to the next page as
// soon as a navigation starts, while the old page still runs: a page is only ever judged by
// its own address, only while the webview still shows its origin, and only while the
// committed page is admitted too. The decision depends on these three addresses alone, so the
// last one is kept for the next call.
bool page_may_call(Window::Impl& impl, const std::string& page_url) {
  const char* view_uri = webkit_web_view_get_uri(impl.webview);
  if (!view_uri) return false;
  auto& last = impl.last_admission;
  if (last && last->page == page_url && last->view == view_uri &&
      last->committed == impl.committed_uri) {
    return last->admitted;
  }
  const auto page_origin = origin_of(page_url);
  const bool admitted = page_origin && page_origin == origin_of(view_uri) &&
                        admits(impl, page_url) && admits(impl, impl.committed_uri);
  last = Window::Impl::Admission{page_url, view_uri, impl.committed_uri, admitted};
  return admitted;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  auto app = impl->app.lock();
  if (!app || !impl->alive() || !message || !reply) return TRUE;
  const std::string& key = app->invoke_key();
  // A dropped message gets WebKit's automatic empty reply, which the bridge rejects.
  const auto length = keyed_length(*impl, message, key);
  if (!length) return TRUE;
  const BridgeAdmission admit = [&](const BridgeHead& head) {
    return page_may_call(*impl, head.page);
  };
  std::optional<BridgeMessage> read;
  if (*length > kWholeMessageBytes) read = read_large_head(*impl, message, key, admit);
  if (!read || !read->refused) {
    const auto text = text_of(message);
    read = text ? read_bridge_message(text->view(), key, admit) : std::nullopt;
  }
  if (!read) return TRUE;

  // A document that speaks for the first time has replaced the window's earlier one (the
  // earlier one cannot come back: the page cache is off), so its event callbacks are gone.
  if (read->document != impl->document) {
    impl->document = read->document;
    app->forget_page_listeners(impl->label);
  }
  if (read->announcement) return TRUE;

  auto bridge_reply = std::make_shared<BridgeReply>(app, reply, jsc_value_get_context(message));
  Resolver resolver([bridge_reply](CommandResult result) { bridge_reply->answer(std::move(result)); });
  if (read->refused) {
    resolver.reject(not_allowed_text(read->cmd));
    return TRUE;
  }
  InvokeRequest request{std::move(read->cmd), std::move(read->args), app, std::move(resolver)};
  app->handle_invoke(std::move(request), PageOrigin{impl->label, std::move(read->page)});
  return TRUE;
}

void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) impl->load_failed = false;
  if (event == WEBKIT_LOAD_COMMITTED) {
    impl->page_committed = true;
    const char* uri = webkit_web_view_get_uri(webview);
    impl->committed_uri = uri ? uri : "";
  }
  if (event == WEBKIT_LOAD_FINISHED && !impl->load_failed && impl->navigation_handler) {
    impl->navigation_handler(NavigationCompleted{true, WebErrorStatus::unknown});
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* failing_uri, GError* error,
                        gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  impl->load_failed = true;
  int status = WebErrorStatus::cannot_connect;
  // A load replaced by a newer one, or turned into a download, was not a connection failure.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    status = WebErrorStatus::operation_canceled;
  }
  if (!impl->navigation_handler) return FALSE;  // WebKit's own error page
  // WebKit already reports the last committed address again; the handler reads the failed
  // one, as the webview showing its error page would.
  impl->failing_uri = failing_uri ? failing_uri : "";
  impl->navigation_handler(NavigationCompleted{false, status});
  impl->failing_uri.reset();
  // Handled: WebKit's error page would otherwise replace what the handler shows.
  return TRUE;
}

// Only in a build with a test CA: a certificate that chains to it is allowed for its host.
gboolean on_tls_errors(WebKitWebView* webview, char* failing_uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (!impl->test_ca || !failing_uri || !certificate) return FALSE;
  auto url = Url::parse(failing_uri);
  if (!url) return FALSE;
  GSocketConnectable* identity = g_network_address_new(url->host.c_str(), url->port.value_or(443));
  GTlsCertificateFlags flags = g_tls_database_verify_chain(
      impl->test_ca, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr,
      G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
  g_object_unref(identity);
  if (flags != 0) return FALSE;
  WebKitNetworkSession* session = webkit_web_view_get_network_session(webview);
  allow_certificate(session, certificate, url->host.c_str());
  // Frames report no TLS failure of their own: the certificate is allowed for every name it
  // was issued for at once.
  if (GPtrArray* names = g_tls_certificate_get_dns_names(certificate)) {
    for (guint i = 0; i < names->len; ++i) {
      auto* name = static_cast<GBytes*>(g_ptr_array_index(names, i));
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(name, &size));
      const std::string host = data ? std::string(data, size) : std::string();
      allow_certificate(session, certificate, host.c_str());
    }
    g_ptr_array_unref(names);
  }
  if (GPtrArray* addresses = g_tls_certificate_get_ip_addresses(certificate)) {
    for (guint i = 0; i < addresses->len; ++i) {
      char* host = g_inet_address_to_string(G_INET_ADDRESS(g_ptr_array_index(addresses, i)));
      allow_certificate(session, certificate, host);
      g_free(host);
    }
    g_ptr_array_unref(addresses);
  }
  webkit_web_view_load_uri(webview, failing_uri);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  impl->stop_hang_count();
  impl->hang_reported = false;
  impl->page_committed = false;
  // Ended by us, because it hung: that hang was the failure, already reported.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  impl->process_failed(ProcessFailedKind::render_process_exited);
}

void start_hang_count(Window::Impl& impl, bool by_input);

void on_dialog_finalized(gpointer data, GObject* gone) {
  static_cast<Window::Impl*>(data)->dialog_closed(gone, true);
}

void on_responsive_changed(WebKitWebView* webview, GParamSpec*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (webkit_web_view_get_is_web_process_responsive(webview)) {
    impl->hang_reported = false;
  } else {
    // WebKit's own input went unanswered for its few seconds: that only starts the count.
    start_hang_count(*impl, false);
  }
}

void on_input_answered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* check = static_cast<GCancellable*>(data);
  const bool dropped = g_cancellable_is_cancelled(check);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const bool answered = value != nullptr;
  if (value) g_object_unref(value);
  g_clear_error(&error);
  // A dropped check may belong to a window that is gone: nothing of it is touched.
  if (!dropped) {
    auto* impl = static_cast<Window::Impl*>(g_object_get_data(source, kImplData));
    if (impl && impl->input_check == check) {
      const bool more_input = impl->input_since_check;
      impl->stop_hang_count();
      if (answered) {
        impl->hang_reported = false;
        // The input that came meanwhile gets a whole count of its own.
        if (more_input) start_hang_count(*impl, true);
      }
    }
  }
  g_object_unref(check);
}

gboolean on_hang_count_ended(gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  impl->hang_count = 0;
  impl->report_hang();
  return G_SOURCE_REMOVE;
}

// Input asks the page for a quick answer: an empty script, run on the page's main thread (in
// the bridge's world, out of the page's reach) like the page's own input handling. The page is
// reported only when that stays unanswered for the whole hang delay, as browsers judge a hung
// page; later input neither restarts nor shortens a running count. While the page stays hung,
// each input after a report starts a new count, so the hang is reported again.
void start_hang_count(Window::Impl& impl, bool by_input) {
  if (!impl.hang_delay || !impl.webview || !impl.page_committed || !impl.open_dialogs.empty()) {
    return;
  }
  if (impl.input_check) {
    impl.input_since_check = impl.input_since_check || by_input;
    return;
  }
  impl.input_check = g_cancellable_new();
  webkit_web_view_evaluate_javascript(impl.webview, "0", -1, kBridgeWorld, nullptr,
                                      impl.input_check, on_input_answered,
                                      g_object_ref(impl.input_check));
  impl.hang_count = g_timeout_add(static_cast<guint>(impl.hang_delay->count()),
                                  on_hang_count_ended, &impl);
}

// Presses of buttons and keys and touches into the window; the events go on to the webview.
gboolean on_window_input(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
  switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
    case GDK_KEY_PRESS:
    case GDK_TOUCH_BEGIN:
      start_hang_count(*static_cast<Window::Impl*>(data), true);
      break;
    default:
      break;
  }
  return FALSE;
}

void on_dialog_unparented(GObject* widget, GParamSpec*, gpointer data) {
  if (!gtk_widget_get_parent(GTK_WIDGET(widget))) {
    static_cast<Window::Impl*>(data)->dialog_closed(widget, false);
  }
}

// An alert, confirm, prompt or before-unload question: WebKit's own dialog is shown here, so
// that the widget it puts over the page is known, and it counts as open until that widget
// leaves the webview.
gboolean on_script_dialog(WebKitWebView* webview, WebKitScriptDialog* dialog, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  GtkWidget* view = GTK_WIDGET(webview);
  std::vector<GtkWidget*> before;
  for (GtkWidget* c = gtk_widget_get_first_child(view); c; c = gtk_widget_get_next_sibling(c)) {
    before.push_back(c);
  }
  auto* klass = WEBKIT_WEB_VIEW_GET_CLASS(webview);
  if (klass->script_dialog) klass->script_dialog(webview, dialog);
  for (GtkWidget* c = gtk_widget_get_first_child(view); c; c = gtk_widget_get_next_sibling(c)) {
    if (std::ranges::find(before, c) != before.end()) continue;
    const gulong id = g_signal_connect(c, "notify::parent", G_CALLBACK(on_dialog_unparented), impl);
    impl->dialog_opened(G_OBJECT(c), {id});
  }
  // Handled: WebKit's default handler must not show it a second time.
  return TRUE;
}

void on_print_finished(WebKitPrintOperation* operation, gpointer data) {
  static_cast<Window::Impl*>(data)->dialog_closed(G_OBJECT(operation), false);
}

void on_print_failed(WebKitPrintOperation* operation, GError*, gpointer data) {
  on_print_finished(operation, data);
}

// The page asked to print: WebKit's print dialog follows, and the operation lives until it
// was cancelled (the operation is let go) or the printing has finished or failed.
gboolean on_print(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  std::vector<gulong> handlers{
      g_signal_connect(operation, "finished", G_CALLBACK(on_print_finished), impl),
      g_signal_connect(operation, "failed", G_CALLBACK(on_print_failed), impl)};
  impl->dialog_opened(G_OBJECT(operation), std::move(handlers));
  return FALSE;
}

void watch_input(Window::Impl& impl) {
  GtkEventController* controller = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(controller, GTK_PHASE_CAPTURE);
  gtk_widget_add_controller(GTK_WIDGET(impl.window), controller);
  impl.connect(controller, "event", G_CALLBACK(on_window_input));
}

// A frame's response that WebKit would save instead of showing becomes a download only when
// the frame's document would be an admitted page inside an admitted top page; downloads of
// the top frame are judged when they start.
gboolean on_decide_policy(WebKitWebView* webview, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Before the navigation's requests reach a network process that may be new.
    renew_allowed_certificates(webkit_web_view_get_network_session(webview));
    return FALSE;
  }
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  if (!response) return FALSE;
  // Only HTTP responses have headers: data:, blob:, about: and file: responses have none.
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  char* disposition = nullptr;
  const bool attachment =
      headers && soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
      disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  if (!attachment && webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
    return FALSE;
  }
  auto* impl = static_cast<Window::Impl*>(data);
  const char* uri = webkit_uri_response_get_uri(response);
  if (admits(*impl, impl->committed_uri) && uri && admits(*impl, uri)) return FALSE;
  std::fprintf(stderr, "download refused: %s\n", uri ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The document that started a download: its address as the request's referrer gives it (a
// page that sends none is not trusted), or the origin inside a blob: address.
std::optional<std::string> download_initiator(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  if (!request) return std::nullopt;
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    if (const char* referrer = soup_message_headers_get_one(headers, "Referer")) return referrer;
  }
  const std::string address = download_address(download);
  if (address.starts_with("blob:")) return address.substr(5);
  return std::nullopt;
}

// A download is saved only when both the window's page and the document that started it are
// admitted pages.
bool download_admitted(WebKitDownload* download) {
  WebKitWebView* webview = webkit_download_get_web_view(download);
  auto* impl = webview ? static_cast<Window::Impl*>(g_object_get_data(G_OBJECT(webview), kImplData))
                       : nullptr;
  if (!impl || !impl->alive() || !admits(*impl, impl->committed_uri)) return false;
  auto initiator = download_initiator(download);
  return initiator && admits(*impl, *initiator);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  impl->disconnect_all();
  impl->stop_hang_count();
  impl->forget_dialogs();
  impl->window = nullptr;
  impl->webview = nullptr;
  if (auto app = impl->app.lock()) app->window_destroyed(impl->label);
}

// The program's own web profile: website data in the local data folder, cache in the cache
// folder; nothing on disk when either cannot be had.
std::optional<SessionFolders> session_folders(const PathResolver& paths) {
  auto data = paths.app_local_data_dir();
  auto cache = paths.app_cache_dir();
  if (!data || !cache) return std::nullopt;
  return SessionFolders{*data / "webview", *cache};
}

GTlsDatabase* load_test_ca() {
  const std::string pem = build::test_ca_pem;
  if (pem.empty()) return nullptr;
  // GLib reads a CA database from a file only; keep it beside the other per-run files.
  char* path = g_build_filename(g_get_tmp_dir(), "velna-test-ca-XXXXXX.pem", nullptr);
  GError* error = nullptr;
  const int fd = g_mkstemp_full(path, O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    g_free(path);
    return nullptr;
  }
  close(fd);
  g_file_set_contents(path, pem.data(), static_cast<gssize>(pem.size()), nullptr);
  GTlsDatabase* db = g_tls_file_database_new(path, &error);
  g_clear_error(&error);
  g_unlink(path);
  g_free(path);
  return db;
}

}  // namespace

Window::Window(std::weak_ptr<App> app, std::unique_ptr<Impl> impl)
    : app_(std::move(app)), impl_(std::move(impl)) {}

Window::~Window() {
  if (impl_->alive()) {
    impl_->disconnect_all();
    gtk_window_destroy(impl_->window);
  }
}

const std::string& Window::label() const { return impl_->label; }
bool Window::alive() const { return impl_->alive(); }

void Window::close() {
  if (impl_->alive()) gtk_window_close(impl_->window);
}

void Window::destroy() {
  if (impl_->alive()) gtk_window_destroy(impl_->window);
}

std::string Window::source() const {
  if (!impl_->alive()) return {};
  if (impl_->failing_uri) return *impl_->failing_uri;
  const char* uri = webkit_web_view_get_uri(impl_->webview);
  return uri ? uri : "";
}

void Window::navigate(const std::string& url) {
  if (impl_->alive()) load_uri(impl_->webview, url.c_str());
}

void Window::navigate_to_string(const std::string& html) {
  if (!impl_->alive()) return;
  impl_->end_hung_web_process();
  webkit_web_view_load_html(impl_->webview, html.c_str(), nullptr);
}

void Window::reload() {
  if (!impl_->alive()) return;
  impl_->end_hung_web_process();
  webkit_web_view_reload(impl_->webview);
}

void Window::evaluate_script(const std::string& script) {
  if (!impl_->alive()) return;
  webkit_web_view_evaluate_javascript(impl_->webview, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

std::string Window::title() const {
  if (!impl_->alive()) return {};
  const char* title = gtk_window_get_title(impl_->window);
  return title ? title : "";
}

void Window::present(const std::string& startup_id) {
  if (impl_->alive()) present_window(impl_->window, startup_id);
}

void Window::on_navigation_completed(std::function<void(const NavigationCompleted&)> handler) {
  impl_->navigation_handler = std::move(handler);
}

void Window::on_process_failed(std::function<void(ProcessFailedKind)> handler) {
  impl_->process_failed_handler = std::move(handler);
}

void Window::raise_process_failed(ProcessFailedKind kind) { impl_->process_failed(kind); }

std::expected<std::shared_ptr<Window>, std::string> App::create_window(WindowOptions options) {
  if (windows_.contains(options.label)) {
    return std::unexpected("a window with label `" + options.label + "` already exists");
  }
  if (!gtk_is_initialized()) return std::unexpected("the window system is not initialized");

  auto impl = std::make_unique<Window::Impl>();
  impl->app = weak_from_this();
  impl->label = options.label;
  impl->hang_delay = options.hang_delay;
  impl->test_ca = load_test_ca();

  impl->manager = webkit_user_content_manager_new();
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl->manager, script);
    webkit_user_script_unref(script);
  };
  WebKitUserScript* bridge_world = webkit_user_script_new_for_world(
      bridge_script(std::string(velna_bridge_world_js_text()), invoke_key_).c_str(),
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl->manager, bridge_world);
  webkit_user_script_unref(bridge_world);
  add_script(bridge_script(std::string(velna_bridge_js_text()), invoke_key_));
  for (const auto& script : plugin_page_scripts()) add_script(script);
  for (const auto& script : options.init_scripts) add_script(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->manager, kChannel,
                                                                         kBridgeWorld);

  if (!web_session_) {
    auto* session = new_web_session(session_folders(paths_));
    handle_downloads(session, download_admitted);
    web_session_ = std::shared_ptr<void>(session, g_object_unref);
  }
  impl->webview = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "user-content-manager", impl->manager, "network-session",
      static_cast<WebKitNetworkSession*>(web_session_.get()), nullptr));
  g_object_set_data(G_OBJECT(impl->webview), kImplData, impl.get());
  impl->held_manager = G_OBJECT(impl->manager);  // our reference from _new
  impl->held_webview = G_OBJECT(g_object_ref_sink(impl->webview));
  // A page restored from the page cache would not run the scripts again, and its event
  // subscriptions would be gone; every page load starts afresh instead.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(impl->webview), FALSE);
  gtk_widget_set_size_request(GTK_WIDGET(impl->webview), options.min_width, options.min_height);

  impl->window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(impl->window, options.title.c_str());
  gtk_window_set_default_size(impl->window, options.width, options.height);
  gtk_window_set_child(impl->window, GTK_WIDGET(impl->webview));

  impl->connect(impl->manager, "script-message-with-reply-received::velna",
                G_CALLBACK(on_message));
  impl->connect(impl->webview, "load-changed", G_CALLBACK(on_load_changed));
  impl->connect(impl->webview, "load-failed", G_CALLBACK(on_load_failed));
  impl->connect(impl->webview, "decide-policy", G_CALLBACK(on_decide_policy));
  impl->connect(impl->webview, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors));
  impl->connect(impl->webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated));
  impl->connect(impl->webview, "notify::is-web-process-responsive",
                G_CALLBACK(on_responsive_changed));
  impl->connect(impl->webview, "script-dialog", G_CALLBACK(on_script_dialog));
  impl->connect(impl->webview, "print", G_CALLBACK(on_print));
  watch_input(*impl);
  impl->connect(impl->window, "destroy", G_CALLBACK(on_destroy));

  auto window = std::make_shared<Window>(weak_from_this(), std::move(impl));
  windows_.emplace(options.label, window);
  // The first window is the one the launcher waits for.
  present_window(window->impl().window, std::exchange(launch_startup_id_, {}));
  load_uri(window->impl().webview, options.url.text.c_str());
  return window;
}

}  // namespace velna::framework
