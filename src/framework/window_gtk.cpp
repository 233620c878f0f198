// WebKitGTK backend of Window: the native window and its webview, navigation, TLS, presenting,
// and the download admission; the bridge's native half and the hang watch are units of their
// own that the window holds.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <glib/gstdio.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "build_values.h"
#include "framework/app.h"
#include "framework/bridge_channel_gtk.h"
#include "framework/hang_watch_gtk.h"
#include "framework/web_session_gtk.h"
#include "framework/window.h"
#include "platform/cat.h"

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

// Where a webview keeps its Window::Impl, for the session's download handler.
constexpr const char* kImplData = "velna-window";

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
  // The address of the document the top frame last committed: the page that starts a
  // navigation, while the webview's address already names where it goes.
  std::string committed_uri;
  std::unique_ptr<BridgeChannel> bridge;
  std::unique_ptr<HangWatch> hang_watch;  // none: hangs are not watched
  std::function<void(const NavigationCompleted&)> navigation_handler;
  std::function<void(ProcessFailedKind)> process_failed_handler;
  GTlsDatabase* test_ca = nullptr;
  // Held until the Window goes, so late disconnects never touch a finalized object.
  GObject* held_manager = nullptr;
  GObject* held_webview = nullptr;

  ~Impl() {
    hang_watch.reset();
    if (test_ca) g_object_unref(test_ca);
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

  // A reload or a new page sent to a hung web process would wait behind the page's script
  // for good: the process is ended first, and the webview starts a new one for the load.
  void end_hung_web_process() {
    if (!webview) return;
    if ((hang_watch && hang_watch->reported()) ||
        !webkit_web_view_get_is_web_process_responsive(webview)) {
      webkit_web_view_terminate_web_process(webview);
    }
  }
};

namespace {

// Whether the capability admits the page at url in this window.
bool admits(const Window::Impl& impl, const std::string& url) {
  auto app = impl.app.lock();
  return app && !url.empty() && app->page_admitted(PageOrigin{impl.label, url});
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                    WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (impl->alive()) impl->bridge->receive(message, reply, impl->committed_uri);
  // Always handled: a message left without an answer gets WebKit's automatic empty reply,
  // which the bridge rejects.
  return TRUE;
}

void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) impl->load_failed = false;
  if (event == WEBKIT_LOAD_COMMITTED) {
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
  // Ended by us, because it hung: that hang was the failure, already reported.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  impl->process_failed(ProcessFailedKind::render_process_exited);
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
  if (impl->hang_watch) impl->hang_watch->stop();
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
    // The watch's input controller goes with the native window.
    if (impl_->hang_watch) impl_->hang_watch->stop();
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
  impl->test_ca = load_test_ca();

  impl->manager = webkit_user_content_manager_new();
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl->manager, script);
    webkit_user_script_unref(script);
  };
  install_bridge(impl->manager, invoke_key_);
  for (const auto& script : plugin_page_scripts()) add_script(script);
  for (const auto& script : options.init_scripts) add_script(script);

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

  impl->bridge = std::make_unique<BridgeChannel>(impl->app, impl->label, impl->webview);
  if (options.hang_delay) {
    // Before the window's own handlers: a web process that ends is no longer watched by the
    // time the window reports it.
    impl->hang_watch = std::make_unique<HangWatch>(
        impl->window, impl->webview, *options.hang_delay, [impl = impl.get()] {
          impl->process_failed(ProcessFailedKind::render_process_unresponsive);
        });
  }
  impl->connect(impl->manager, kBridgeMessageSignal, G_CALLBACK(on_message));
  impl->connect(impl->webview, "load-changed", G_CALLBACK(on_load_changed));
  impl->connect(impl->webview, "load-failed", G_CALLBACK(on_load_failed));
  impl->connect(impl->webview, "decide-policy", G_CALLBACK(on_decide_policy));
  impl->connect(impl->webview, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors));
  impl->connect(impl->webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated));
  impl->connect(impl->window, "destroy", G_CALLBACK(on_destroy));

  auto window = std::make_shared<Window>(weak_from_this(), std::move(impl));
  windows_.emplace(options.label, window);
  // The first window is the one the launcher waits for.
  present_window(window->impl().window, std::exchange(launch_startup_id_, {}));
  load_uri(window->impl().webview, options.url.text.c_str());
  return window;
}

}  // namespace velna::framework
