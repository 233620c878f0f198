#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/os_error.h"

namespace velna::platform {
namespace {

// Names the descriptor a restarted program inherits.
constexpr const char* kInheritedLock = "VELNA_INSTANCE_LOCK_FD";

bool same_file(int fd, const std::filesystem::path& path) {
  struct stat open{}, named{};
  return fstat(fd, &open) == 0 && lstat(path.c_str(), &named) == 0 &&
         S_ISREG(open.st_mode) && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// The lock file's descriptor that an earlier image of this process kept across exec, taken
// out of the environment; -1 when there is none (or it names something else).
int inherited_lock(const std::filesystem::path& path) {
  const char* value = std::getenv(kInheritedLock);
  if (!value) return -1;
  const std::string_view text(value);
  unsetenv(kInheritedLock);
  int fd = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc() || end != text.data() + text.size() || fd < 0) return -1;
  if (!same_file(fd, path)) return -1;
  // Not to be handed on to the children this image starts.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
  return fd;
}

}  // namespace

std::expected<InstanceLock::Claim, std::string> InstanceLock::claim(
    const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "instance.lock";
  if (int fd = inherited_lock(path); fd >= 0) {
    fd_ = UniqueFd(fd);
  } else {
    fd_ = UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return std::unexpected(os_error_text(errno));
  }
  // The open file that already holds the lock (an inherited one) takes it again at once.
  int locked;
  do {
    locked = flock(fd_.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return Claim::acquired;
  const int error = errno;
  fd_.reset();
  if (error == EWOULDBLOCK) return Claim::held_elsewhere;
  return std::unexpected(os_error_text(error));
}

void InstanceLock::keep_across_exec() {
  if (!fd_) return;
  if (fcntl(fd_.get(), F_SETFD, 0) != 0) return;
  setenv(kInheritedLock, std::to_string(fd_.get()).c_str(), 1);
}

}  // namespace velna::platform
