// The network session of the program's windows (WebKitGTK backend): its own website data and
// cache folders, cookies on disk, the downloads its pages start and the certificates it allows.
#pragma once
#include <webkit/webkit.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velna::framework {

struct SessionFolders {
  std::filesystem::path data;   // cookies, local storage, IndexedDB, service workers, HSTS
  std::filesystem::path cache;
};

// A new session over folders, made private to the user (0700) first; an ephemeral one
// (nothing on disk) without them or when they cannot be made private.
WebKitNetworkSession* new_web_session(const std::optional<SessionFolders>& folders);

// Whether a download may be saved; called on the UI thread when it starts.
using DownloadJudge = std::function<bool(WebKitDownload*)>;

// Saves the downloads that judge admits into the user's download folder under a safe name
// that replaces nothing (written under a temporary name, renamed when whole) and cancels the
// others before anything is written. A download whose transfer fails, falls short of its
// announced length, or whose network process ends midway leaves no file. Each saved file's
// path, each failure and each refused address go to standard error. First removes from the
// download folder the temporary files an earlier run left behind.
void handle_downloads(WebKitNetworkSession* session, DownloadJudge judge);

// Lets the session accept certificate for host although no authority it trusts signed it (a
// build with a test CA allows the test servers' this way). WebKit keeps such an allowance in
// the network process it was handed to only; the session keeps it for the next one.
void allow_certificate(WebKitNetworkSession* session, GTlsCertificate* certificate,
                       const char* host);

// Hands the session's network process every certificate allowed so far, before a load needs
// it: after a network process ended, WebKit starts one that knows none of them. Nothing when
// none was allowed.
void renew_allowed_certificates(WebKitNetworkSession* session);

// Loads uri in webview once its network process has the allowed certificates. WebKit connects
// to the host ahead of a load the program starts; a new network process that refused that
// connection can fail the load as cancelled, not as a certificate refusal that could be
// answered.
void load_uri(WebKitWebView* webview, const char* uri);

// The address of a download's request.
std::string download_address(WebKitDownload* download);

// The user's download folder: the XDG one, else ~/Downloads.
std::filesystem::path user_download_dir();

}  // namespace velna::framework
