// File descriptors and the blocking reads and writes on them that the child processes, the
// engine pipes and the downloads share. Every failure is the OS error's text, e.g.
// "No space left on device (os error 28)".
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velna::platform {

// An owned file descriptor, closed when the object goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Opens path with the given open(2) flags (close-on-exec added; mode 0644 under the umask for
// a file it creates), retrying interruptions; the error is the OS error.
std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, int flags);

// Opens path for writing: created when missing, emptied when present.
std::expected<UniqueFd, std::string> open_for_writing(const std::filesystem::path& path);

// Opens an existing file for writing at its end (every write lands at the current end).
std::expected<UniqueFd, std::string> open_for_appending(const std::filesystem::path& path);

// Writes all of data, retrying short writes and interruptions.
std::expected<void, std::string> write_all(int fd, std::string_view data);

// One read of at most size bytes; 0 means end of stream. Retries interruptions.
std::expected<std::size_t, std::string> read_some(int fd, char* buffer, std::size_t size);

// Reads until end of stream.
std::expected<std::string, std::string> read_to_end(int fd);

}  // namespace velna::platform
