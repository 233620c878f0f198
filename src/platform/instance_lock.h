// One running client per data folder: an exclusive lock (flock) on a file in that folder,
// held for the whole run. The lock belongs to the open file, which is close-on-exec and never
// handed to a child, so it ends with the process however that ends.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_io.h"

namespace velna::platform {

class InstanceLock {
 public:
  enum class Claim {
    acquired,       // this process holds the folder now
    held_elsewhere  // another process holds it
  };

  // The process this one replaces (a restart): it still holds the lock until it has ended,
  // which this start waits for, at most `wait` (through a pidfd, or by looking at its parent
  // where pidfd_open is refused). Only the parent counts, so a reused pid is never waited for.
  // The lock is never reported held_elsewhere while the predecessor holds it: one that
  // outlives the wait is an error ("the process this one replaces (<pid>) has not ended
  // within 10 s"), so the new process runs unguarded instead of handing over to one that ends.
  // held_elsewhere after the wait means a later start took the folder once it had ended.
  struct Predecessor {
    pid_t pid = -1;
    std::chrono::milliseconds wait{0};
  };

  // Takes the lock on folder / "instance.lock" (the folder must exist; the file is created
  // when missing). The file is opened without following a link and without blocking, for
  // writing, or for reading only where writing is not allowed (the lock needs only an open
  // file). Anything but a regular file is refused. The error says why the lock cannot be had:
  // "it is a symbolic link", "it is a folder", "it is a named pipe", "it is a socket",
  // "it is a device", or the OS error's text.
  std::expected<Claim, std::string> claim(const std::filesystem::path& folder,
                                          std::optional<Predecessor> predecessor = {});

  bool held() const { return static_cast<bool>(fd_); }

  // Gives the lock up (the descriptor closes).
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

}  // namespace velna::platform
