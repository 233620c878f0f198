#include "packs/pack_files.h"

#include <cerrno>
#include <utility>

#include "framework/json.h"
#include "platform/cat.h"
#include "platform/os_error.h"
#include "platform/tar_gz.h"
#include "platform/text.h"

namespace velna::packs {

namespace fs = std::filesystem;
using platform::UniqueFd;

// ---------------------------------------------------------------------------------------------
// PartsReader

PartsReader::PartsReader(std::vector<fs::path> parts) : parts_(parts.begin(), parts.end()) {}

std::expected<std::size_t, std::error_code> PartsReader::read(char* buffer, std::size_t size) {
  for (;;) {
    if (!open_) {
      if (parts_.empty()) return 0;
      fs::path next = std::move(parts_.front());
      parts_.pop_front();
      auto file = platform::open_file(next, platform::OpenFor::reading);
      if (!file) return std::unexpected(file.error());
      open_ = std::move(*file);
    }
    auto n = platform::read_chunk(open_.get(), buffer, size);
    if (!n) return std::unexpected(n.error());
    if (*n > 0) return *n;
    open_.reset();  // this part has ended; go on with the next one
  }
}

// ---------------------------------------------------------------------------------------------
// io_error_code

namespace {

class WindowsErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override { return cat("Windows error ", code); }
};

}  // namespace

const std::error_category& windows_error_category() {
#ifdef _WIN32
  return std::system_category();
#else
  static const WindowsErrorCategory category;
  return category;
#endif
}

bool is_storage_full(const std::error_code& code) {
  if (!code) return false;
  if (code.category() == windows_error_category()) {
    constexpr int kErrorHandleDiskFull = 39;
    constexpr int kErrorDiskFull = 112;
    if (code.value() == kErrorHandleDiskFull || code.value() == kErrorDiskFull) return true;
  }
  if (code == std::errc::no_space_on_device) return true;
#ifdef EDQUOT
  // A full quota is a full disk for this user.
  if ((code.category() == std::system_category() || code.category() == std::generic_category()) &&
      code.value() == EDQUOT) {
    return true;
  }
#endif
  return false;
}

std::string io_error_code(const IoError& error) {
  if (is_storage_full(error.code)) return "disk_full";
  if (!error.message.empty()) return error.message;
  return platform::os_error_text(error.code);
}

std::string io_error_code(const std::error_code& code) { return io_error_code(IoError{code, {}}); }

// ---------------------------------------------------------------------------------------------
// extract_pack

namespace {

std::string unpack_error_text(const platform::UnpackError& error) {
  using Kind = platform::UnpackError::Kind;
  switch (error.kind) {
    case Kind::entry_without_name:
      return "engine pack entry without a name";
    case Kind::entry_outside:
      return cat("engine pack entry leads outside the target folder: ", error.entry);
    case Kind::link_outside:
      return cat("engine pack hard link leads outside the target folder: ", error.entry, " -> ",
                 error.link);
    case Kind::unsupported_entry:
      return cat("engine pack entry of an unsupported type: ", error.entry);
    case Kind::failed:
      break;
  }
  return io_error_code(IoError{error.code, error.message});
}

bool names_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::expected<void, std::string> extract_pack(const std::vector<fs::path>& parts,
                                              const fs::path& target) {
  // Unpacking over what an earlier attempt left would mix the two packs.
  if (auto removed = remove_tree(target); removed) return std::unexpected(io_error_code(removed));
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(io_error_code(ec));
  // The parts are streamed in order: never joined on disk, never held whole in memory.
  auto unpacked = platform::unpack_tar_gz(
      [reader = PartsReader(parts)](char* buffer, std::size_t size) mutable {
        return reader.read(buffer, size);
      },
      target);
  if (!unpacked) return std::unexpected(unpack_error_text(unpacked.error()));

  if (names_file(target / "velna-engine.exe") || names_file(target / "velna-engine")) return {};
  return std::unexpected("engine_pack_incomplete");
}

// ---------------------------------------------------------------------------------------------
// current.json

std::string current_json_text(const engine::Installed& installed) {
  auto quoted = [](std::string_view value) {
    return Json(std::string(value)).dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  return cat("{\n  \"variant\": ", quoted(installed.variant), ",\n  \"version\": ",
             quoted(installed.version), ",\n  \"dir\": ", quoted(installed.dir), "\n}");
}

std::expected<void, std::string> write_current(const fs::path& engines_dir,
                                               const engine::Installed& installed) {
  const std::string text = current_json_text(installed);
  const fs::path temporary = engines_dir / "current.json.tmp";
  auto file = platform::open_file(temporary, platform::OpenFor::writing);
  if (!file) return std::unexpected(io_error_code(file.error()));
  if (auto written = platform::write_chunk(file->get(), text); !written) {
    return std::unexpected(io_error_code(written.error()));
  }
  // On stable storage before the rename: otherwise a crash or power loss soon after can leave
  // an empty "current.json" and the activation is lost.
  if (auto synced = platform::sync_file(file->get()); !synced) {
    return std::unexpected(io_error_code(synced.error()));
  }
  if (auto closed = platform::close_file(std::move(*file)); !closed) {
    return std::unexpected(io_error_code(closed.error()));
  }
  std::error_code ec;
  fs::rename(temporary, engines_dir / "current.json", ec);
  if (ec) return std::unexpected(io_error_code(ec));
  // Make the rename itself durable too; the file is in place whatever this gives.
  platform::sync_folder(engines_dir);
  return {};
}

// ---------------------------------------------------------------------------------------------
// prune_engines_dir

namespace {

// Gives the owner full rights on path and on every folder below it (never through a link), so
// that what they hold can be removed: packs unpacked before modes were made usable may hold
// read-only folders.
void make_folders_writable(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::directory) return;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::directory_iterator it(path, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    make_folders_writable(it->path());
  }
}

}  // namespace

std::error_code remove_tree(const fs::path& path) {
  // remove_all never follows a link: a link is removed itself, what it points to stays.
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec == std::errc::permission_denied) {
    make_folders_writable(path);
    ec.clear();
    fs::remove_all(path, ec);
  }
  return ec;
}

void prune_engines_dir(const fs::path& engines_dir, const std::optional<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator it(engines_dir, ec);
  if (ec) return;
  std::vector<fs::path> doomed;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const bool is_folder = it->is_directory(entry_ec);  // follows a link
    if (entry_ec || !is_folder) continue;
    const std::string name = it->path().filename().string();
    // A name that is not valid text matches no name to keep.
    const bool kept = platform::is_valid_utf8(name) &&
                      (name == "download" || (keep.has_value() && name == *keep));
    if (!kept) doomed.push_back(it->path());
  }
  // A folder that cannot be removed even so stays; the pack named current is unaffected.
  for (const auto& path : doomed) (void)remove_tree(path);
}

}  // namespace velna::packs
