/*
 * Makes or tightens a folder to mode 0700. Missing parents are created first, then the folder
 * itself. The owner check and the mode change both go through one open descriptor, so they act on
 * the same folder. Each OS failure is returned as its error text.
 */
#include "platform/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"
#include "platform/os_error.h"

namespace velna::platform {

std::expected<void, std::string> make_private_folder(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  // EEXIST is accepted so that an existing folder goes on to be checked and tightened instead of
  // failing.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(os_error_text(errno));
  }
  // Through a descriptor, so the folder that is checked is the one that is changed.
  UniqueFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(os_error_text(errno));
  struct stat info{};
  if (fstat(folder.get(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (info.st_uid != geteuid()) {
    return std::unexpected(path.string() + " belongs to another user");
  }
  if ((info.st_mode & 07777) != 0700 && fchmod(folder.get(), 0700) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return {};
}

}  // namespace velna::platform
