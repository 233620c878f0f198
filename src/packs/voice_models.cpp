/*
 * Fetches a voice's files into a sibling staging folder and swaps that folder in for the voice's,
 * and lists the voices whose folders hold both files. download_voice checks the id and finds the
 * models folder, then runs download_voice_files as one blocking job. That job holds the voice's
 * turn lock for its whole run, clears leftover ".part" and ".old" folders, and streams each
 * address into staging while emitting progress events. replace_voice_folder then moves staging
 * into place. installed_voices reads the models folder on its own and shares no state with
 * downloads.
 */
#include "packs/voice_models.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "config/app_config.h"
#include "engine/user_folders.h"
#include "platform/cat.h"
#include "platform/file_io.h"
#include "platform/http_client.h"
#include "platform/os_error.h"
#include "platform/text.h"

namespace velna::packs {
namespace {

namespace fs = std::filesystem;

// Downloads of the same voice take turns: they share the staging and voice folders, and the
// later one wins, as if the user had asked for them one after the other.
std::shared_ptr<std::mutex> voice_turn(const std::string& voice_id) {
  // Entries are never erased, so each id seen keeps one mutex for the rest of the process; guard
  // covers only this lookup, never the download itself.
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<std::mutex>> turns;
  std::lock_guard lock(guard);
  auto& turn = turns[voice_id];
  if (!turn) turn = std::make_shared<std::mutex>();
  return turn;
}

// Makes a sibling, not a child: "models/abc" with ".part" gives "models/abc.part".
fs::path with_suffix(const fs::path& folder, const char* suffix) {
  return folder.parent_path() / (folder.filename().string() + suffix);
}

// One address fetched into its file in the staging folder, sending progress per chunk.
std::expected<void, std::string> fetch_voice_file(framework::App& app,
                                                  const platform::HttpClient& client,
                                                  const std::string& url, const fs::path& file,
                                                  const std::string& voice_id,
                                                  const std::string& token, std::size_t i,
                                                  std::size_t n) {
  // Both callbacks stop the transfer by returning false and leave the reason here; zero means no
  // refused status was seen.
  long failed_status = 0;
  std::uint64_t length = 0;
  double received = 0;
  platform::UniqueFd out;
  std::string write_error;

  auto on_head = [&](const platform::HttpResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      failed_status = head.status;
      return false;
    }
    // A response without Content-Length gives 0, which turns progress events off (see on_chunk)
    // and keeps voice_progress from dividing by zero.
    length = head.content_length.value_or(0);
    auto opened = platform::open_for_writing(file);
    if (!opened) {
      write_error = opened.error();
      return false;
    }
    out = std::move(*opened);
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    received += static_cast<double>(chunk.size());
    if (auto written = platform::write_all(out.get(), chunk); !written) {
      write_error = written.error();
      return false;
    }
    if (length > 0) {
      // Example: second of two addresses (i=1, n=2), 50 of 100 bytes received: (1 + 0.5) / 2 =
      // 0.75, sent as 75.
      app.emit(kVoiceProgressEvent, Json::array({voice_id, voice_progress(i, received, length, n)}));
    }
    return true;
  };

  auto head = client.get_streamed({.url = url, .headers = {{"Authorization", "Bearer " + token}}},
                                  on_head, on_chunk);
  // The causes recorded by the callbacks are checked before the request's own error, so they are
  // what the caller sees for a stopped transfer.
  if (!write_error.empty()) return std::unexpected(write_error);
  if (failed_status != 0) return std::unexpected(cat("download_failed_", failed_status));
  if (!head) return std::unexpected(head.error().message);
  // Flushed to disk before the folder swap, so the voice folder never ends up holding files that
  // were not written out.
  if (auto synced = platform::sync_file(out.get()); !synced) {
    return std::unexpected(platform::os_error_text(synced.error()));
  }
  return {};
}

// Puts the complete staging folder in the voice folder's place. The old voice stays until
// the new one is in place, so a failed rename loses nothing.
std::expected<void, std::string> replace_voice_folder(const fs::path& staging,
                                                      const fs::path& voice) {
  const fs::path old = with_suffix(voice, ".old");
  std::error_code ignored;
  // A stale ".old" would make the move aside fail.
  fs::remove_all(old, ignored);
  std::error_code moved_aside;
  fs::rename(voice, old, moved_aside);
  // A missing voice folder (a first install) is not an error; any other failure deletes the
  // current folder so the rename can take its name.
  if (moved_aside && moved_aside != std::errc::no_such_file_or_directory) {
    fs::remove_all(voice, ignored);
  }
  std::error_code renamed;
  fs::rename(staging, voice, renamed);
  if (renamed) {
    // Only when the old voice was moved aside is it put back, so a failed rename loses nothing.
    if (!moved_aside) fs::rename(old, voice, ignored);
    return std::unexpected(platform::os_error_text(renamed));
  }
  // Removed only once the new folder is in place.
  fs::remove_all(old, ignored);
  return {};
}

std::expected<void, std::string> download_voice_files(framework::App& app,
                                                      const fs::path& models,
                                                      const std::string& voice_id,
                                                      const std::vector<std::string>& urls,
                                                      const std::string& token) {
  auto turn = voice_turn(voice_id);
  std::lock_guard lock(*turn);

  const fs::path voice = models / voice_id;
  const fs::path staging = with_suffix(voice, ".part");
  std::error_code ignored;
  // Partial files from an earlier failed or refused run are cleared here, at the next download of
  // the same voice.
  fs::remove_all(staging, ignored);
  fs::remove_all(with_suffix(voice, ".old"), ignored);  // left by an interrupted replace
  std::error_code created;
  fs::create_directories(staging, created);
  if (created) return std::unexpected(platform::os_error_text(created));

  auto client = platform::HttpClient::create();
  if (!client) return std::unexpected(client.error());
  // At least 1, so voice_progress never divides by zero.
  const std::size_t n = urls.empty() ? 1 : urls.size();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto file = voice_file_for(urls[i], voice_id);
    // One address outside the voice's prefix fails the whole download; files already staged stay
    // until the next run, and the installed voice is untouched.
    if (!file) return std::unexpected(url_not_allowed_error());
    auto fetched = fetch_voice_file(app, *client, urls[i], staging / *file, voice_id, token, i, n);
    if (!fetched) return fetched;
  }

  // Nothing was asked for: an installed voice is kept rather than replaced by nothing.
  if (urls.empty()) {
    fs::remove_all(staging, ignored);
    return {};
  }
  return replace_voice_folder(staging, voice);
}

}  // namespace

double voice_progress(std::size_t i, double d, std::uint64_t length, std::size_t n) {
  const double share = (static_cast<double>(i) + d / static_cast<double>(length)) /
                       static_cast<double>(n);
  return std::round(share * 100.0);
}

Task<CommandResult> download_voice(AppHandle app, std::string voice_id,
                                   std::vector<std::string> urls, std::string token) {
  auto checked = check_voice_id(voice_id);
  if (!checked) co_return std::unexpected(checked.error());
  auto models = engine::models_dir(app);
  if (!models) co_return std::unexpected(models.error());

  // The transfer and the file steps run as one blocking job that streams the body to disk.
  auto job = [&] { return download_voice_files(*app, *models, voice_id, urls, token); };
  auto done = co_await framework::runtime::blocking(std::move(job));
  // The outer error is the blocking runner's own; the inner one, checked next, is the download's.
  if (!done) co_return std::unexpected(done.error());
  if (!*done) co_return std::unexpected(done->error());
  // Success carries no data: JSON null.
  co_return Json(nullptr);
}

CommandResult installed_voices(const AppHandle& app) {
  auto models = engine::models_dir(app);
  if (!models) return std::unexpected(models.error());
  std::error_code ec;
  fs::directory_iterator entries(*models, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec));

  // A path names a file when its attributes can be read and it is not a folder.
  auto names_file = [](const fs::path& path) {
    std::error_code status_error;
    auto status = fs::status(path, status_error);
    // fs::status follows symbolic links, so a link to a regular file counts as a file.
    return !status_error && fs::exists(status) && !fs::is_directory(status);
  };
  Json voices = Json::array();
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while iterating ends the listing early and gives the voices found so far, not an
    // error.
    if (ec) break;
    const fs::path& path = it->path();
    if (!names_file(path / "model.pth") || !names_file(path / "model.index")) continue;
    const std::string name = path.filename().string();
    // A name that is not valid UTF-8 is left out of the JSON list.
    if (!platform::is_valid_utf8(name)) continue;
    voices.push_back(name);
  }
  return voices;
}

}  // namespace velna::packs
