// File descriptors and the blocking reads and writes on them that the child processes, the
// engine pipes and the downloads share. Every failure is the OS error's text, e.g.
// "No space left on device (os error 28)".
#pragma once
#include <chrono>
#include <cstddef>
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

// How open_file opens a file.
enum class OpenFor {
  reading,    // an existing file, read only
  writing,    // write only; created (mode 0644 under the umask) when missing, emptied when present
  appending,  // an existing file, write only, every write at its current end
};

// Opens path (close-on-exec), retrying interruptions; the error is the OS error.
std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, OpenFor how);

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

// The same steps with the OS error itself, for callers that tell errors apart (a full disk).
std::expected<std::size_t, std::error_code> read_chunk(int fd, char* buffer, std::size_t size);
std::expected<void, std::error_code> write_chunk(int fd, std::string_view data);  // all of it

// Asks for the file's data on stable storage.
std::expected<void, std::error_code> sync_file(int fd);
// Closes the file and gives the error that close reports (a delayed write error, for one).
std::expected<void, std::error_code> close_file(UniqueFd file);
// Asks for a folder's entries (a rename into it, for one) on stable storage; best effort.
void sync_folder(const std::filesystem::path& folder);

// Waits until fd can be read (or has been closed or failed: the read tells which) for at most
// timeout; false when the time ran out or a signal interrupted the wait.
std::expected<bool, std::error_code> wait_readable(int fd, std::chrono::milliseconds timeout);

}  // namespace velna::platform
