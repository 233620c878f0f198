// The reference for the client's cold start: the least a WebKitGTK program does to show one
// page (a window, a webview, the page), trusting the test CA the way the client's test build
// does (a certificate error is checked against the CA, the certificate allowed, the page
// loaded again). Usage: minimal_webkit URL CA_PEM_FILE
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstring>

namespace {

GTlsDatabase* g_ca = nullptr;

gboolean on_tls_errors(WebKitWebView* view, char* uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags, gpointer) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed || !g_ca) return FALSE;
  GSocketConnectable* identity =
      g_network_address_new(g_uri_get_host(parsed), static_cast<guint16>(g_uri_get_port(parsed)));
  const GTlsCertificateFlags flags = g_tls_database_verify_chain(
      g_ca, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr,
      G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
  g_object_unref(identity);
  if (flags == 0) {
    webkit_network_session_allow_tls_certificate_for_host(webkit_web_view_get_network_session(view),
                                                          certificate, g_uri_get_host(parsed));
    webkit_web_view_load_uri(view, uri);
  }
  g_uri_unref(parsed);
  return flags == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  gtk_init();
  g_ca = g_tls_file_database_new(argv[2], nullptr);
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), nullptr);
  gtk_window_set_default_size(window, 1200, 760);
  gtk_window_set_child(window, view);
  gtk_window_present(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
