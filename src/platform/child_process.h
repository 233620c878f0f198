// Child processes: start a program with chosen standard streams, a working directory and
// added environment variables; ask whether it has ended without blocking; kill it; wait for it.
//
//   ChildOptions options;
//   options.program = "/opt/tool/bin/tool";
//   options.args = {"--selftest"};
//   options.stdout_to = Stdio::file(log_path);
//   options.stderr_to = Stdio::same_as_stdout();
//   auto child = ChildProcess::start(options);   // std::expected<ChildProcess, std::string>
//   ... child->try_wait() ... child->kill(); child->wait();
//
// Contract:
// - ChildProcess is passive: it does only what its caller asks. Nothing is read or written
//   behind the caller's back and no thread watches the child while the object lives.
// - The child gets the parent's environment with the added variables (an added name replaces
//   the parent's value) and without the removed names, a default signal mask and default
//   signal handlers, and the given working directory (the parent's when none). The program
//   path is used as given when it holds a "/" (give an absolute path together with a working
//   directory); a bare name is looked up in PATH.
// - The child gets descriptors 0, 1 and 2 and no other, whatever the parent holds or other
//   threads open meanwhile: the spawn closes the rest in the child before the exec. Every
//   pipe end and every file this unit opens is close-on-exec as well.
// - Every failing system call becomes an error text from os_error_text, e.g.
//   "No such file or directory (os error 2)"; exec failures (missing program, no permission,
//   missing working directory) are reported by start() itself.
// - Writing to a pipe whose reader has gone fails with "Broken pipe (os error 32)" instead of
//   raising SIGPIPE; the writing thread's signal state is left as it was.
// - Destroying a ChildProcess closes the pipe ends it still owns; it neither kills nor waits
//   for a running child. A child that was never reaped is handed to a background reaper so it
//   does not stay a zombie; the caller never sees it again.
// - Not thread-safe: one thread at a time uses a given ChildProcess (moving it between
//   threads is fine). A pid is never signalled after it has been reaped.
#pragma once
#include "platform/file_io.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace velna::platform {

// Where one standard stream of the child goes.
class Stdio {
 public:
  enum class Kind { inherit, null, pipe, file, fd, same_as_stdout };

  static Stdio inherit() { return Stdio(Kind::inherit); }  // the parent's own stream
  static Stdio null() { return Stdio(Kind::null); }        // /dev/null
  static Stdio pipe() { return Stdio(Kind::pipe); }        // a new pipe; the parent keeps its end
  // A file opened for writing (created, or emptied); output streams only.
  static Stdio file(std::filesystem::path path) {
    Stdio s(Kind::file);
    s.path_ = std::move(path);
    return s;
  }
  // A descriptor the caller keeps open until start() returns; the child gets a copy.
  static Stdio fd(int fd) {
    Stdio s(Kind::fd);
    s.fd_ = fd;
    return s;
  }
  // Standard error only: wherever standard output goes.
  static Stdio same_as_stdout() { return Stdio(Kind::same_as_stdout); }

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_; }

 private:
  explicit Stdio(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::filesystem::path path_;
  int fd_ = -1;
};

struct ChildOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name (argv[0] is the program path)
  std::optional<std::filesystem::path> working_dir;
  std::vector<std::pair<std::string, std::string>> env;  // added to the parent's environment
  std::vector<std::string> env_removed;  // names left out of the parent's environment
  Stdio stdin_from = Stdio::null();
  Stdio stdout_to = Stdio::null();
  Stdio stderr_to = Stdio::null();
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code == 0; }
};

class ChildProcess {
 public:
  static std::expected<ChildProcess, std::string> start(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The parent's pipe ends (only for streams started as Stdio::pipe()); taking one leaves
  // the process without it.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  void close_stdin() { stdin_.reset(); }

  // Without blocking: the exit status once the child has ended, nothing while it runs.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Blocks until the child has ended.
  std::expected<ExitStatus, std::string> wait();
  // SIGKILL; does nothing once the child has been reaped.
  std::expected<void, std::string> kill();

 private:
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out) : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)) {}

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;  // set once reaped
  UniqueFd stdin_;
  UniqueFd stdout_;
};

// Runs a program to its end with standard output piped, reading all of it; standard input is
// the null device unless options say otherwise.
struct CapturedRun {
  ExitStatus status;
  std::string stdout_text;
};
std::expected<CapturedRun, std::string> run_capturing_stdout(ChildOptions options);

}  // namespace velna::platform
