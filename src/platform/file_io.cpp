/*
 * Wraps raw descriptors in UniqueFd and turns open, read, write, fsync, close and poll into
 * std::expected results, retrying EINTR where the call can be repeated. The error_code layer
 * (open_file, the chunk functions, sync and close) carries errno itself. The string wrappers pass
 * those codes through os_error_text. read_to_end loops over read_some, which calls read_chunk, and
 * write_all runs write_chunk with SIGPIPE blocked.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include "platform/os_error.h"

namespace velna::platform {
namespace {

std::unexpected<std::string> os_failure(int error) { return std::unexpected(os_error_text(error)); }

}  // namespace

// The self-check keeps a self-move from closing the descriptor it is about to keep.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  // close() is not retried on EINTR: on Linux the descriptor is released either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::error_code errno_code(int value) { return {value, std::system_category()}; }

// The final return is reached only for a value outside the enumerators, which falls back to
// read-only.
int open_flags(OpenFor how) {
  switch (how) {
    case OpenFor::reading:
      return O_RDONLY;
    case OpenFor::writing:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenFor::appending:
      return O_WRONLY | O_APPEND;
  }
  return O_RDONLY;
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, OpenFor how) {
  int fd;
  do {
    // Mode 0644 only takes effect with O_CREAT, that is for writing.
    fd = ::open(path.c_str(), open_flags(how) | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_code(errno));
  return UniqueFd(fd);
}

std::expected<UniqueFd, std::string> open_for_writing(const std::filesystem::path& path) {
  auto file = open_file(path, OpenFor::writing);
  if (!file) return std::unexpected(os_error_text(file.error()));
  return std::move(*file);
}

std::expected<UniqueFd, std::string> open_for_appending(const std::filesystem::path& path) {
  auto file = open_file(path, OpenFor::appending);
  if (!file) return std::unexpected(os_error_text(file.error()));
  return std::move(*file);
}

std::expected<std::size_t, std::error_code> read_chunk(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    // 0 passes through as end of stream, and a short count is returned as is rather than retried,
    // unlike write_chunk.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
}

std::expected<void, std::error_code> write_chunk(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_code(errno));
    }
    // A short write advances past the bytes taken: 10 of 25 leaves 15 for the next round.
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::error_code> sync_file(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(errno_code(errno));
  return {};
}

std::expected<void, std::error_code> close_file(UniqueFd file) {
  // Not retried on EINTR: on Linux the descriptor is released either way.
  if (file && ::close(file.release()) != 0) return std::unexpected(errno_code(errno));
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  // A folder can be opened read-only for fsync, and a failed open or sync is dropped.
  auto opened = open_file(folder, OpenFor::reading);
  if (opened) ::fsync(opened->get());
}

std::expected<bool, std::error_code> wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  // Clamped so the int cast cannot overflow and a negative timeout never becomes poll's
  // wait-forever -1: 5000 ms passes unchanged, and -3 becomes 0, a single check.
  const auto ms = std::clamp<long long>(timeout.count(), 0, 1 << 30);
  const int ready = ::poll(&entry, 1, static_cast<int>(ms));
  if (ready > 0) return true;
  // EINTR reads as false, like a timeout, leaving the caller to decide whether to wait again.
  if (ready < 0 && errno != EINTR) return std::unexpected(errno_code(errno));
  return false;
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  // SIGPIPE is blocked for this thread only while writing; a SIGPIPE that this write raised is
  // taken back so that it is never delivered later.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous_mask;
  if (const int error = pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_mask); error != 0) {
    return os_failure(error);
  }
  // While SIGPIPE was unblocked any earlier one has been delivered, so a pending SIGPIPE after
  // a failed write is this write's own. When the caller had it blocked, it is the caller's.
  const bool caller_blocked = sigismember(&previous_mask, SIGPIPE) == 1;

  auto written = write_chunk(fd, data);
  // The failure is formatted only after the mask is restored.
  const int failure = written ? 0 : written.error().value();
  if (failure == EPIPE && !caller_blocked) {
    const timespec no_wait{};
    // With a zero timeout, sigtimedwait takes a pending SIGPIPE at once or fails with EAGAIN,
    // which ends the loop; only EINTR repeats it.
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  // Runs on every path once the block succeeded, so the thread leaves with the mask it came in
  // with.
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  if (failure != 0) return os_failure(failure);
  return {};
}

std::expected<std::size_t, std::string> read_some(int fd, char* buffer, std::size_t size) {
  auto got = read_chunk(fd, buffer, size);
  if (!got) return std::unexpected(os_error_text(got.error()));
  return *got;
}

std::expected<std::string, std::string> read_to_end(int fd) {
  std::string out;
  // Each pass appends at most 8192 bytes until a read returns 0, and an error discards what was
  // read.
  char buffer[8192];
  for (;;) {
    auto got = read_some(fd, buffer, sizeof buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    out.append(buffer, *got);
  }
}

}  // namespace velna::platform
