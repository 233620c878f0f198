#include "platform/child_process.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/os_error.h"
#include "platform/threads.h"

extern char** environ;

namespace velna::platform {
namespace {

std::unexpected<std::string> os_failure(int error) { return std::unexpected(os_error_text(error)); }

// Descriptors 0..2 are the ones the child's streams are moved onto; a source descriptor in
// that range (the parent runs with a closed standard stream) would be overwritten first.
std::expected<UniqueFd, std::string> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return os_failure(errno);
  return UniqueFd(moved);
}

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

std::expected<PipeEnds, std::string> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return os_failure(errno);
  PipeEnds ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  auto read = above_stdio(std::move(ends.read));
  if (!read) return std::unexpected(read.error());
  auto write = above_stdio(std::move(ends.write));
  if (!write) return std::unexpected(write.error());
  return PipeEnds{std::move(*read), std::move(*write)};
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ready = false;
  bool actions_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

// The descriptors that must stay open in the parent until the child has been spawned, and
// the parent's own pipe ends.
struct StreamPlan {
  std::vector<UniqueFd> child_sides;
  UniqueFd parent_stdin;
  UniqueFd parent_stdout;
};

std::expected<void, std::string> plan_stream(const Stdio& stdio, int target, SpawnSetup& setup,
                                             StreamPlan& plan) {
  int error = 0;
  switch (stdio.kind()) {
    case Stdio::Kind::inherit:
      return {};
    case Stdio::Kind::null:
      error = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                               target == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case Stdio::Kind::pipe: {
      auto ends = make_pipe();
      if (!ends) return std::unexpected(ends.error());
      UniqueFd child_side = target == 0 ? std::move(ends->read) : std::move(ends->write);
      UniqueFd parent_side = target == 0 ? std::move(ends->write) : std::move(ends->read);
      error = posix_spawn_file_actions_adddup2(&setup.actions, child_side.get(), target);
      plan.child_sides.push_back(std::move(child_side));
      if (target == 0) {
        plan.parent_stdin = std::move(parent_side);
      } else if (target == 1) {
        plan.parent_stdout = std::move(parent_side);
      }
      // A piped standard error has no reader in this unit; its parent end is closed.
      break;
    }
    case Stdio::Kind::file: {
      if (target == 0) return std::unexpected(os_error_text(EINVAL));
      auto file = open_for_writing(stdio.path());
      if (!file) return std::unexpected(file.error());
      auto moved = above_stdio(std::move(*file));
      if (!moved) return std::unexpected(moved.error());
      error = posix_spawn_file_actions_adddup2(&setup.actions, moved->get(), target);
      plan.child_sides.push_back(std::move(*moved));
      break;
    }
    case Stdio::Kind::fd: {
      if (stdio.descriptor() < 0) return std::unexpected(os_error_text(EBADF));
      // The caller's descriptor may itself be 0, 1 or 2 (a program started with a closed
      // standard stream): a copy above them survives the other streams' duplications.
      const int copy = fcntl(stdio.descriptor(), F_DUPFD_CLOEXEC, 3);
      if (copy < 0) return os_failure(errno);
      error = posix_spawn_file_actions_adddup2(&setup.actions, copy, target);
      plan.child_sides.push_back(UniqueFd(copy));
      break;
    }
    case Stdio::Kind::same_as_stdout:
      if (target != 2) return std::unexpected(os_error_text(EINVAL));
      error = posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
      break;
  }
  if (error != 0) return os_failure(error);
  return {};
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& added,
    const std::vector<std::string>& removed) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : added) replaced = replaced || key == name;
    for (const auto& key : removed) replaced = replaced || key == name;
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [key, value] : added) entries.push_back(key + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus decode(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(const ChildOptions& options) {
  if (options.stdin_from.kind() == Stdio::Kind::same_as_stdout ||
      options.stdout_to.kind() == Stdio::Kind::same_as_stdout) {
    return std::unexpected(os_error_text(EINVAL));
  }
  SpawnSetup setup;
  if (const int error = posix_spawnattr_init(&setup.attr); error != 0) return os_failure(error);
  setup.attr_ready = true;
  if (const int error = posix_spawn_file_actions_init(&setup.actions); error != 0) {
    return os_failure(error);
  }
  setup.actions_ready = true;

  // The child starts with no blocked signals and default handlers, whatever this thread or
  // the program has set (an ignored SIGPIPE would otherwise be inherited across exec).
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  if (const int error = posix_spawnattr_setsigmask(&setup.attr, &none); error != 0) {
    return os_failure(error);
  }
  if (const int error = posix_spawnattr_setsigdefault(&setup.attr, &all); error != 0) {
    return os_failure(error);
  }
  if (const int error = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK |
                                                                  POSIX_SPAWN_SETSIGDEF);
      error != 0) {
    return os_failure(error);
  }

  StreamPlan plan;
  if (auto r = plan_stream(options.stdin_from, 0, setup, plan); !r) return std::unexpected(r.error());
  if (auto r = plan_stream(options.stdout_to, 1, setup, plan); !r) return std::unexpected(r.error());
  if (auto r = plan_stream(options.stderr_to, 2, setup, plan); !r) return std::unexpected(r.error());
  // Standard input, output and error are all the child gets, whatever other threads opened
  // meanwhile (a descriptor a library left inheritable, or the instance lock): the spawn
  // closes every other descriptor in the child, after the moves above, before the exec.
  if (const int error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); error != 0) {
    return os_failure(error);
  }
  if (options.working_dir) {
    if (const int error =
            posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir->c_str());
        error != 0) {
      return os_failure(error);
    }
  }

  std::vector<std::string> argv_texts;
  argv_texts.push_back(options.program.string());
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  auto argv = pointers(argv_texts);
  auto env_texts = child_environment(options.env, options.env_removed);
  auto envp = pointers(env_texts);

  const std::string& program = argv_texts.front();
  const bool search_path = program.find('/') == std::string::npos;
  pid_t pid = -1;
  const int error =
      search_path
          ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data())
          : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (error != 0) return os_failure(error);
  // plan.child_sides close here: the child holds its own copies now.
  return ChildProcess(pid, std::move(plan.parent_stdin), std::move(plan.parent_stdout));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)) {}

ChildProcess::~ChildProcess() {
  stdin_.reset();
  stdout_.reset();
  if (pid_ < 0 || status_) return;
  if (auto ended = try_wait(); ended && *ended) return;
  // Still running (or not answerable now): reap it whenever it ends, so it never stays a
  // zombie. Without a thread the child stays unreaped, which costs only a process-table entry.
  try {
    std::thread([pid = pid_] {
      name_this_thread("child-reaper");
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
  }
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ < 0) return os_failure(ECHILD);  // moved from
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == 0) return std::optional<ExitStatus>{};
    if (got == pid_) {
      status_ = decode(status);
      return status_;
    }
    if (errno != EINTR) return os_failure(errno);
  }
}

std::expected<ExitStatus, std::string> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ < 0) return os_failure(ECHILD);
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid_, &status, 0);
    if (got == pid_) {
      status_ = decode(status);
      return *status_;
    }
    if (errno != EINTR) return os_failure(errno);
  }
}

std::expected<void, std::string> ChildProcess::kill() {
  if (status_) return {};
  if (pid_ < 0) return os_failure(ESRCH);  // never signal -1: that is every process
  if (::kill(pid_, SIGKILL) != 0) return os_failure(errno);
  return {};
}

std::expected<CapturedRun, std::string> run_capturing_stdout(ChildOptions options) {
  options.stdout_to = Stdio::pipe();
  auto child = ChildProcess::start(options);
  if (!child) return std::unexpected(child.error());
  child->close_stdin();
  UniqueFd out = child->take_stdout();
  auto text = read_to_end(out.get());
  out.reset();
  auto status = child->wait();
  if (!text) return std::unexpected(text.error());
  if (!status) return std::unexpected(status.error());
  return CapturedRun{*status, std::move(*text)};
}

}  // namespace velna::platform
