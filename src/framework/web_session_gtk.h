// The network session of the program's windows (WebKitGTK backend): its own website data and
// cache folders, cookies on disk, and the downloads its pages start.
#pragma once
#include <webkit/webkit.h>

#include <filesystem>
#include <functional>
#include <optional>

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

// The address of a download's request.
std::string download_address(WebKitDownload* download);

// The user's download folder: the XDG one, else ~/Downloads.
std::filesystem::path user_download_dir();

}  // namespace velna::framework
