#include "framework/web_session_gtk.h"

#include <cstdio>
#include <string>

#include "platform/download_names.h"

namespace velna::framework {
namespace {

namespace fs = std::filesystem;

// One accepted download, from its destination to its end.
struct Download {
  fs::path folder;
  fs::path temporary;
  std::string name;
  bool failed = false;
};

gboolean on_decide_destination(WebKitDownload* download, char* suggested, gpointer data) {
  auto* state = static_cast<Download*>(data);
  state->folder = user_download_dir();
  std::error_code ec;
  fs::create_directories(state->folder, ec);
  if (ec) {
    std::fprintf(stderr, "download failed: %s: %s\n", download_address(download).c_str(),
                 ec.message().c_str());
    webkit_download_cancel(download);
    return TRUE;
  }
  state->name = platform::safe_download_name(suggested ? suggested : "");
  state->temporary = platform::temporary_download_path(state->folder, state->name);
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, state->temporary.c_str());
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer data) {
  auto* state = static_cast<Download*>(data);
  state->failed = true;
  if (!state->temporary.empty()) {
    std::error_code ec;
    fs::remove(state->temporary, ec);
  }
  std::fprintf(stderr, "download failed: %s: %s\n", download_address(download).c_str(),
               error ? error->message : "unknown error");
}

// Whether fewer bytes arrived than the response announced: WebKit reports a connection that
// closed midway as a finished download.
bool ended_early(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return false;
  // A coded body arrives decoded, so its announced length is not the file's.
  const char* coding =
      soup_message_headers_get_one(webkit_uri_response_get_http_headers(response), "Content-Encoding");
  if (coding && g_ascii_strcasecmp(coding, "identity") != 0) return false;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  return announced > 0 && webkit_download_get_received_data_length(download) != announced;
}

void on_finished(WebKitDownload* download, gpointer data) {
  auto* state = static_cast<Download*>(data);
  if (state->failed || state->temporary.empty()) return;
  if (ended_early(download)) {
    std::error_code ec;
    fs::remove(state->temporary, ec);
    std::fprintf(stderr, "download failed: %s: the transfer ended early\n",
                 download_address(download).c_str());
    return;
  }
  auto placed = platform::place_download(state->temporary, state->folder, state->name);
  if (placed) {
    std::fprintf(stderr, "download saved: %s\n", placed->c_str());
  } else {
    std::error_code ec;
    fs::remove(state->temporary, ec);
    std::fprintf(stderr, "download failed: %s: %s\n", download_address(download).c_str(),
                 placed.error().c_str());
  }
}

void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
  const auto& judge = *static_cast<DownloadJudge*>(data);
  if (!judge(download)) {
    std::fprintf(stderr, "download refused: %s\n", download_address(download).c_str());
    webkit_download_cancel(download);
    return;
  }
  auto* state = new Download;
  g_object_set_data_full(G_OBJECT(download), "velna-download", state,
                         [](gpointer state) { delete static_cast<Download*>(state); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), state);
}

}  // namespace

WebKitNetworkSession* new_web_session(const std::optional<SessionFolders>& folders) {
  if (!folders) return webkit_network_session_new_ephemeral();
  WebKitNetworkSession* session =
      webkit_network_session_new(folders->data.c_str(), folders->cache.c_str());
  // Cookies outlive the run, as the webview's own profile keeps them.
  const fs::path cookies = folders->data / "cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(session),
                                               cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return session;
}

void handle_downloads(WebKitNetworkSession* session, DownloadJudge judge) {
  g_signal_connect_data(session, "download-started", G_CALLBACK(on_download_started),
                        new DownloadJudge(std::move(judge)),
                        [](gpointer judge, GClosure*) { delete static_cast<DownloadJudge*>(judge); },
                        GConnectFlags(0));
}

std::string download_address(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

fs::path user_download_dir() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && dir[0] == '/') {
    return dir;
  }
  return fs::path(g_get_home_dir()) / "Downloads";
}

}  // namespace velna::framework
