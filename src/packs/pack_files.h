// Pack files on disk: the parts of a pack read as one stream, unpacking that stream into a
// folder, making a pack current through "current.json", removing pack folders that are no
// longer wanted, and the error texts of file-system failures.
//
// All of these block their thread and keep no state between calls; the installer runs
// unpacking on the blocking pool and the short steps directly on its task's thread.
#pragma once
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/user_folders.h"
#include "platform/file_io.h"

namespace velna::packs {

// The part files of one pack, read in order as one byte stream. It opens one part at a time,
// owns the open file and closes it when the reader goes. One read returns bytes of one part
// only; an empty part contributes nothing.
class PartsReader {
 public:
  explicit PartsReader(std::vector<std::filesystem::path> parts);

  // Bytes placed into buffer; 0 at the end of the last part. A part that cannot be opened
  // has left the list when its error is returned.
  std::expected<std::size_t, std::error_code> read(char* buffer, std::size_t size);

 private:
  platform::UniqueFd open_;                   // the part being read, if any
  std::deque<std::filesystem::path> parts_;  // still to be opened, the next one first
};

// A file-system failure: the operating-system error (empty when there is none) and, for a
// failure reported by a library that wraps it, that library's message.
struct IoError {
  std::error_code code;
  std::string message;
};

// Raw Windows system error codes (GetLastError values) keep this category wherever they
// travel, so that 39 and 112 are never mistaken for the POSIX numbers of the same value. On
// Windows it is std::system_category().
const std::error_category& windows_error_category();

// True when the error says that the storage is full.
bool is_storage_full(const std::error_code& code);

// The error text of a file-system failure: "disk_full" for full storage, else the wrapping
// library's message or the system's description with the error number.
std::string io_error_code(const IoError& error);
std::string io_error_code(const std::error_code& code);

// Unpacks the gzip-compressed tar stream that the parts form, in order, into target (removed
// first, then created). The parts are streamed: never joined on disk, never held whole in
// memory. Modification times are applied; ownership and extended attributes are not; the
// stored permission bits are applied under the umask, without set-id bits and always with
// owner read and write (and search on folders). A target that cannot be cleared is an error
// text. An entry that
// would land outside target (an absolute path, "..", a path through a symbolic link, a hard
// link to a path outside) fails the whole unpacking. Gives "engine_pack_incomplete" when the
// top of target holds neither a file "velna-engine.exe" nor a file "velna-engine".
std::expected<void, std::string> extract_pack(const std::vector<std::filesystem::path>& parts,
                                              const std::filesystem::path& target);

// The exact text of "current.json" for a pack: keys variant, version, dir in this order,
// indented by two spaces, no line feed after the closing brace.
std::string current_json_text(const engine::Installed& installed);

// Makes a pack current: writes its record to "current.json.tmp" in engines_dir, flushes it to
// stable storage and renames it to "current.json" in one step, so that readers see either the
// previous record or the new one. On failure the previous "current.json" stays.
std::expected<void, std::string> write_current(const std::filesystem::path& engines_dir,
                                               const engine::Installed& installed);

// Removes the folders in engines_dir (links to folders count, and only the link is removed)
// except "download" and keep; files are never touched. Reports nothing: a folder that cannot
// be removed even with owner rights added stays.
void prune_engines_dir(const std::filesystem::path& engines_dir,
                       const std::optional<std::string>& keep);

// Removes path with everything below it without following any link; folders the user cannot
// write are given owner rights first. Gives the error that kept something from going; a path
// that does not exist is no error.
std::error_code remove_tree(const std::filesystem::path& path);

}  // namespace velna::packs
