#include "platform/file_holder.h"

#include "platform/file_io.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace velna::platform {
namespace {

namespace fs = std::filesystem;

// Whether the process pid is a child of this one, from the parent field of /proc/pid/stat
// (after the command name, which may itself hold blanks and parentheses).
bool is_child(const fs::path& process) {
  auto file = open_file(process / "stat", OpenFor::reading);
  if (!file) return false;
  auto read = read_to_end(file->get());
  if (!read) return false;
  const std::string stat = read->substr(0, read->find('\n'));
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || stat.size() < name_end + 4) return false;
  // ") S 1234 ..."
  const char* first = stat.data() + name_end + 4;
  const char* last = stat.data() + stat.size();
  pid_t parent = 0;
  const auto [end, ec] = std::from_chars(first, last, parent);
  return ec == std::errc() && end != first && parent == getpid();
}

// Whether one of the process's descriptors is the file with this device and inode.
bool holds(const fs::path& process, const struct stat& file) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(process / "fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    struct stat held {};
    if (stat(it->path().c_str(), &held) == 0 && held.st_dev == file.st_dev &&
        held.st_ino == file.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace

UniqueFd open_child_holding(const fs::path& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) return {};
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [end, parse_ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse_ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    if (!is_child(it->path()) || !holds(it->path(), file)) continue;
    // glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    // Checked again with the descriptor held: the number may have passed to another process
    // between the look and the open, while the descriptor names one process for good.
    if (pidfd && is_child(it->path()) && holds(it->path(), file)) return pidfd;
  }
  return {};
}

}  // namespace velna::platform
