#include "framework/web_session_gtk.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <glib-unix.h>

#include "platform/download_names.h"
#include "platform/file_holder.h"
#include "platform/private_folder.h"

namespace velna::framework {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProcessEnded = "the network process ended";

// One accepted download, from its destination to its end; it lives as long as WebKit's
// WebKitDownload. When the network process ends under a running download, WebKit emits
// nothing. WebKitGTK 2.50 lets go of the download once it sees the process's connection
// close, which ends this state with the download unfinished; as that is no documented
// promise, the end of the process that writes the file is watched as well. Whichever comes
// first fails the download.
struct Download {
  std::string address;  // the request's, as last seen while WebKit still had the download
  fs::path folder;
  fs::path temporary;
  std::string name;
  guint64 announced = 0;  // the response's length, 0 when it gave none
  bool ended = false;     // failed, cancelled or placed
  // The network process that writes the file, as a pidfd, and the watch on its end.
  platform::UniqueFd writer;
  GSource* writer_watch = nullptr;
  bool writer_held_web_view_file = false;

  Download() = default;
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  ~Download() {
    // WebKit lets go of a download it never ended only when its network process has gone.
    if (!ended && !temporary.empty()) fail(kProcessEnded);
    stop_watching();
  }

  fs::path web_view_file() const {
    fs::path path = temporary;
    path += platform::kWebViewTemporarySuffix;
    return path;
  }

  void stop_watching() {
    if (writer_watch) {
      g_source_destroy(writer_watch);
      g_source_unref(writer_watch);
      writer_watch = nullptr;
    }
    writer.reset();
  }

  // Ends the download as failed: both temporary names go, and the reason is logged.
  void fail(const std::string& reason) {
    ended = true;
    stop_watching();
    if (!temporary.empty()) {
      std::error_code ec;
      fs::remove(temporary, ec);
      fs::remove(web_view_file(), ec);
    }
    std::fprintf(stderr, "download failed: %s: %s\n", address.c_str(), reason.c_str());
  }

  // Whether the whole file was on disk when its writer ended, its "finished" still to come.
  // WebKit writes an HTTP body beside our name and moves it onto our name when whole; a blob:
  // body it writes at our name, whole once it has the announced length.
  bool whole_on_disk() const {
    std::error_code ec;
    if (writer_held_web_view_file) return !fs::exists(fs::symlink_status(web_view_file(), ec));
    const auto size = fs::file_size(temporary, ec);
    return !ec && announced > 0 && size == announced;
  }
};

// The download's state, with the address refreshed while WebKit can still give it.
Download& state_of(WebKitDownload* download, gpointer data) {
  auto& state = *static_cast<Download*>(data);
  state.address = download_address(download);
  return state;
}

gboolean on_decide_destination(WebKitDownload* download, char* suggested, gpointer data) {
  auto& state = state_of(download, data);
  state.folder = user_download_dir();
  std::error_code ec;
  fs::create_directories(state.folder, ec);
  if (ec) {
    state.fail(ec.message());
    webkit_download_cancel(download);
    return TRUE;
  }
  state.name = platform::safe_download_name(suggested ? suggested : "");
  state.temporary = platform::temporary_download_path(state.folder, state.name);
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, state.temporary.c_str());
  return TRUE;
}

gboolean on_writer_ended(gint, GIOCondition, gpointer data) {
  auto& state = *static_cast<Download*>(data);
  state.stop_watching();
  // A whole file is WebKit's to finish; should it let go of the download instead, the
  // state's end fails it. Cancelling a download whose process has gone would make WebKit
  // crash once its next network process serves a page, so the download is left to WebKit.
  if (!state.ended && !state.whole_on_disk()) state.fail(kProcessEnded);
  return G_SOURCE_REMOVE;
}

// Once WebKit has made the files, find the process that writes them and watch it end. A
// download already written whole has no writer left to watch.
void on_created_destination(WebKitDownload* download, char*, gpointer data) {
  auto& state = state_of(download, data);
  if (state.ended || state.temporary.empty() || state.writer_watch) return;
  if (WebKitURIResponse* response = webkit_download_get_response(download)) {
    state.announced = webkit_uri_response_get_content_length(response);
  }
  state.writer = platform::open_child_holding(state.web_view_file());
  state.writer_held_web_view_file = bool(state.writer);
  if (!state.writer) state.writer = platform::open_child_holding(state.temporary);
  if (!state.writer) return;
  state.writer_watch = g_unix_fd_source_new(state.writer.get(), G_IO_IN);
  g_source_set_callback(state.writer_watch, G_SOURCE_FUNC(on_writer_ended), &state, nullptr);
  g_source_attach(state.writer_watch, nullptr);
}

void on_failed(WebKitDownload* download, GError* error, gpointer data) {
  auto& state = state_of(download, data);
  if (state.ended) return;
  state.fail(error && error->message ? error->message : "unknown error");
}

// Whether fewer bytes arrived than the response announced: WebKit reports a connection that
// closed midway as a finished download. Only an HTTP response announces a length to hold it
// to; data:, blob: and file: responses have no headers.
bool ended_early(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return false;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (!headers) return false;
  // A coded body arrives decoded, so its announced length is not the file's.
  const char* coding = soup_message_headers_get_one(headers, "Content-Encoding");
  if (coding && g_ascii_strcasecmp(coding, "identity") != 0) return false;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  return announced > 0 && webkit_download_get_received_data_length(download) != announced;
}

void on_finished(WebKitDownload* download, gpointer data) {
  auto& state = state_of(download, data);
  if (state.ended || state.temporary.empty()) return;
  if (ended_early(download)) {
    state.fail("the transfer ended early");
    return;
  }
  state.ended = true;
  state.stop_watching();
  auto placed = platform::place_download(state.temporary, state.folder, state.name);
  if (placed) {
    std::fprintf(stderr, "download saved: %s\n", placed->c_str());
  } else {
    state.fail(placed.error());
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
  state->address = download_address(download);
  g_object_set_data_full(G_OBJECT(download), "velna-download", state,
                         [](gpointer state) { delete static_cast<Download*>(state); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "created-destination", G_CALLBACK(on_created_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), state);
}

// The certificates allowed in a session, each with its host; the session owns the list.
struct AllowedCertificates {
  std::vector<std::pair<GTlsCertificate*, std::string>> entries;

  AllowedCertificates() = default;
  AllowedCertificates(const AllowedCertificates&) = delete;
  AllowedCertificates& operator=(const AllowedCertificates&) = delete;
  ~AllowedCertificates() {
    for (const auto& [certificate, host] : entries) g_object_unref(certificate);
  }
};

constexpr const char* kAllowedCertificates = "velna-allowed-certificates";

AllowedCertificates* allowed_certificates(WebKitNetworkSession* session) {
  return static_cast<AllowedCertificates*>(
      g_object_get_data(G_OBJECT(session), kAllowedCertificates));
}

}  // namespace

WebKitNetworkSession* new_web_session(const std::optional<SessionFolders>& folders) {
  if (!folders) return webkit_network_session_new_ephemeral();
  // The profile holds the sign-in cookies: both folders are the user's alone, whatever the
  // umask, or nothing is kept on disk.
  for (const auto& folder : {folders->data, folders->cache}) {
    if (auto made = platform::make_private_folder(folder); !made) {
      std::fprintf(stderr, "web profile not kept on disk: %s: %s\n", folder.c_str(),
                   made.error().c_str());
      return webkit_network_session_new_ephemeral();
    }
  }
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
  // What a run that was cut short left mid-download; no download of this session runs yet.
  platform::remove_download_leftovers(user_download_dir());
  g_signal_connect_data(session, "download-started", G_CALLBACK(on_download_started),
                        new DownloadJudge(std::move(judge)),
                        [](gpointer judge, GClosure*) { delete static_cast<DownloadJudge*>(judge); },
                        GConnectFlags(0));
}

void allow_certificate(WebKitNetworkSession* session, GTlsCertificate* certificate,
                       const char* host) {
  AllowedCertificates* allowed = allowed_certificates(session);
  if (!allowed) {
    allowed = new AllowedCertificates;
    g_object_set_data_full(G_OBJECT(session), kAllowedCertificates, allowed,
                           [](gpointer list) { delete static_cast<AllowedCertificates*>(list); });
  }
  const bool known = std::ranges::any_of(allowed->entries, [&](const auto& entry) {
    return entry.second == host && g_tls_certificate_is_same(entry.first, certificate);
  });
  if (!known) allowed->entries.emplace_back(G_TLS_CERTIFICATE(g_object_ref(certificate)), host);
  webkit_network_session_allow_tls_certificate_for_host(session, certificate, host);
}

void renew_allowed_certificates(WebKitNetworkSession* session) {
  const AllowedCertificates* allowed = session ? allowed_certificates(session) : nullptr;
  if (!allowed) return;
  // WebKit sends each to its current network process, starting one if it has none, ahead of
  // whatever the caller asks of it next.
  for (const auto& [certificate, host] : allowed->entries) {
    webkit_network_session_allow_tls_certificate_for_host(session, certificate, host.c_str());
  }
}

void load_uri(WebKitWebView* webview, const char* uri) {
  renew_allowed_certificates(webkit_web_view_get_network_session(webview));
  webkit_web_view_load_uri(webview, uri);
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
