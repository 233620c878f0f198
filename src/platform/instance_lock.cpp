#include "platform/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/cat.h"
#include "platform/os_error.h"

namespace velna::platform {
namespace {

constexpr std::chrono::milliseconds kReleaseLag{1000};

// Why a file of this kind cannot serve as the lock; empty for a regular file.
std::string refusal(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISLNK(mode)) return "it is a symbolic link";
  if (S_ISDIR(mode)) return "it is a folder";
  if (S_ISFIFO(mode)) return "it is a named pipe";
  if (S_ISSOCK(mode)) return "it is a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
  return "it is not a regular file";
}

int open_retrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens the lock file, never through a link and never waiting (a named pipe would wait for a
// writer), and never for a terminal; for reading only where writing is not allowed.
std::expected<UniqueFd, std::string> open_lock_file(const std::filesystem::path& path) {
  // Something that is no regular file is refused before it is opened: opening a device may
  // do something by itself.
  struct stat named {};
  if (lstat(path.c_str(), &named) == 0) {
    if (std::string why = refusal(named.st_mode); !why.empty()) return std::unexpected(why);
  }
  constexpr int kAlways = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | kAlways);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    const int first = errno;
    fd = open_retrying(path.c_str(), O_RDONLY | kAlways);
    // No file to read (a folder the user may not write to): the first error says why.
    if (fd < 0 && errno == ENOENT) errno = first;
  }
  if (fd < 0) {
    // O_NOFOLLOW's answer for a link that appeared after the look.
    if (errno == ELOOP) return std::unexpected(refusal(S_IFLNK));
    return std::unexpected(os_error_text(errno));
  }
  UniqueFd file(fd);
  // Whatever was swapped in between the look and the open is checked on the open file.
  struct stat opened {};
  if (fstat(file.get(), &opened) != 0) return std::unexpected(os_error_text(errno));
  if (std::string why = refusal(opened.st_mode); !why.empty()) return std::unexpected(why);
  return file;
}

// Without a pidfd the parent's end is seen by this process's parent changing, looked at this
// often.
constexpr std::chrono::milliseconds kParentPoll{20};

bool parent_ended(pid_t pid) { return getppid() != pid; }

// Waits until the process pid, the parent of this one, has ended, at most wait; false when it
// still runs then.
bool wait_for_parent_end(pid_t pid, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  // glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage. Refused on older kernels
  // and in some sandboxes, where the parent is looked at instead. The parent is checked with
  // the descriptor held, so the descriptor names the parent and not a later process with its
  // number.
  UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  while (!parent_ended(pid)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (process) {
      pollfd ended{process.get(), POLLIN, 0};
      const int ready = poll(&ended, 1, static_cast<int>(left.count()));
      if (ready > 0 && (ended.revents & POLLIN)) return true;
      // Anything but its end or a timeout: the parent is looked at from now on.
      if (ready > 0 || (ready < 0 && errno != EINTR)) process.reset();
    } else {
      std::this_thread::sleep_for(std::min(left, kParentPoll));
    }
  }
  return true;
}

// "10 s", "300 ms"
std::string duration_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return cat(wait.count() / 1000, " s");
  return cat(wait.count(), " ms");
}

int try_lock(int fd) {
  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked == 0 ? 0 : errno;
}

}  // namespace

std::expected<InstanceLock::Claim, std::string> InstanceLock::claim(
    const std::filesystem::path& folder, std::optional<Predecessor> predecessor) {
  auto file = open_lock_file(folder / "instance.lock");
  if (!file) return std::unexpected(file.error());
  int error = try_lock(file->get());
  if (error == EWOULDBLOCK && predecessor && predecessor->pid > 0) {
    // The program this one restarts lets go of the folder when it ends, a moment from now. It
    // is never handed over to: a program that outlives the wait leaves this one unguarded.
    if (!wait_for_parent_end(predecessor->pid, predecessor->wait)) {
      return std::unexpected(cat("the process this one replaces (", predecessor->pid,
                                 ") has not ended within ", duration_text(predecessor->wait)));
    }
    // Its open file may close a moment after it is reported ended; a later start that took the
    // folder meanwhile keeps it, and this one hands over to that one after that moment.
    const auto until = std::chrono::steady_clock::now() + kReleaseLag;
    error = try_lock(file->get());
    while (error == EWOULDBLOCK && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      error = try_lock(file->get());
    }
  }
  if (error == 0) {
    fd_ = std::move(*file);
    return Claim::acquired;
  }
  if (error == EWOULDBLOCK) return Claim::held_elsewhere;
  return std::unexpected(os_error_text(error));
}

}  // namespace velna::platform
