/*
 * Starts the client as a child process, ends it, and inspects processes through /proc.
 * ClientProcess keeps the child's pid and caches its exit status once waitpid reports it, and its
 * destructor checks that cache to decide whether the client still needs a signal. The /proc
 * helpers all build on all_processes, which reads the state and parent from each numbered folder's
 * stat. zombie_children, child_clients, describe_processes and reap_ended_children then filter
 * that list. run_client_until_report ties one client's whole life to a single wait for the site's
 * first report.
 */
#include "client_process.h"

#include "stand_in_site.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace velna::test {

ClientProcess::ClientProcess(const std::optional<std::filesystem::path>& stderr_file,
                             const std::optional<std::filesystem::path>& program) {
  // Without a program the build folder's velna is run, and argv holds only its name.
  const std::string binary = program ? program->string() : std::string(VELNA_BUILD_DIR) + "/velna";
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stderr_file) {
    // Descriptor 2 is reopened in the child only, so the test's own standard error stays as it is;
    // an existing file is truncated.
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // A failed spawn leaves pid_ at -1, which started() reports as false and which the destructor
  // and exit_status() treat as no child.
  if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ClientProcess::~ClientProcess() {
  // There is nothing to end when no child was started or its status is already known.
  if (!started() || exit_status()) return;
  kill(pid_, SIGTERM);
  // Up to 50 checks 100 ms apart, about five seconds, give the client time to end on SIGTERM
  // before SIGKILL.
  for (int i = 0; i < 50 && !exit_status(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!exit_status()) {
    kill(pid_, SIGKILL);
    // The blocking wait after SIGKILL reaps the child, so no zombie is left behind.
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> ClientProcess::exit_status() {
  // Once cached, the status is returned without waitpid, because a child that was reaped cannot be
  // waited for again.
  if (status_ || !started()) return status_;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  // A client ended by SIGTERM (15) gives 143, and one that exits with code 3 gives 3.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

namespace {

namespace fs = std::filesystem;

// The text of a file under /proc; what was read so far when the process ends meanwhile (its
// files then fail with ESRCH, which a stream's buffer would throw from the middle of a read).
std::string read_text(const fs::path& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  // The read is retried after EINTR; end of file or any other error stops it with the text read so
  // far.
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR);) {
    if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// The name in a process's or thread's folder under /proc ("comm", without its newline).
std::string comm_of(const fs::path& folder) {
  std::string name = read_text(folder / "comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The state letter and the parent in a stat text of a process or thread: they follow the name
// in parentheses, which may hold anything. Nothing when the text is cut short.
struct StatFields {
  char state;
  pid_t parent;
};
std::optional<StatFields> stat_fields(const std::string& stat) {
  const auto close = stat.rfind(')');
  // For "12 (a b) S 1 ...", the last ')' is at 7, the state 'S' is at 9 and the parent's digits
  // start at 11. rfind copes with a ')' inside the name, and the size check rejects text that was
  // cut short.
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  return StatFields{stat[close + 2], static_cast<pid_t>(std::atoi(stat.c_str() + close + 4))};
}

// Every process: its number, state letter and parent, from /proc/<pid>/stat.
struct ProcessEntry {
  pid_t pid;
  char state;
  pid_t parent;
};
std::vector<ProcessEntry> all_processes() {
  std::vector<ProcessEntry> list;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only folders whose whole name is a number are processes: "self" fails to parse, and "12abc"
    // fails the end check.
    if (error != std::errc() || end != name.data() + name.size()) continue;
    // A process that ended between listing and reading gives empty text and is skipped.
    if (const auto fields = stat_fields(read_text(it->path() / "stat"))) {
      list.push_back({pid, fields->state, fields->parent});
    }
  }
  return list;
}

}  // namespace

// Orphaned descendants are then reparented to this process instead of the system's init, so this
// process can wait for them.
bool adopt_orphans() { return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

void reap_ended_children(const std::vector<pid_t>& except) {
  for (pid_t pid : zombie_children(getpid())) {
    if (std::find(except.begin(), except.end(), pid) == except.end()) {
      // WNOHANG keeps this from blocking on a pid someone else reaped meanwhile; pids in except
      // stay unreaped for whoever waits for them.
      waitpid(pid, nullptr, WNOHANG);
    }
  }
}

std::string process_name(pid_t pid) { return comm_of(fs::path("/proc") / std::to_string(pid)); }

int descriptor_count(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  // An error while opening or reading the folder gives -1 and discards any partial count.
  return ec ? -1 : n;
}

std::vector<pid_t> zombie_children(pid_t parent) {
  std::vector<pid_t> zombies;
  for (const auto& entry : all_processes()) {
    if (entry.parent == parent && entry.state == 'Z') zombies.push_back(entry.pid);
  }
  return zombies;
}

std::string describe_processes(pid_t root) {
  const auto list = all_processes();
  std::vector<pid_t> tree{root};
  // Parents come before their children in the tree; a pass adds the next generation.
  for (std::size_t done = 0; done < tree.size(); ++done) {
    for (const auto& entry : list) {
      if (entry.parent == tree[done]) tree.push_back(entry.pid);
    }
  }
  std::string text = "processes:";
  for (pid_t pid : tree) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    text += "\n  " + std::to_string(pid) + " " + process_name(pid) + ":";
    std::map<std::string, int> threads;  // alike threads once, with their count
    std::error_code ec;
    for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const auto fields = stat_fields(read_text(it->path() / "stat"));
      const char state = fields ? fields->state : '?';
      // The key joins the name, state letter and wchan, so eight workers asleep in the same kernel
      // function appear once, with " x8".
      ++threads[comm_of(it->path()) + " " + state + " " + read_text(it->path() / "wchan")];
    }
    for (const auto& [thread, count] : threads) {
      text += " [" + thread + (count > 1 ? " x" + std::to_string(count) : "") + "]";
    }
  }
  return text;
}

std::vector<pid_t> child_clients() {
  std::vector<pid_t> clients;
  for (const auto& entry : all_processes()) {
    // Zombies are left out because they are clients that ended but were not reaped yet.
    if (entry.parent == getpid() && entry.state != 'Z' && process_name(entry.pid) == "velna") {
      clients.push_back(entry.pid);
    }
  }
  return clients;
}

std::vector<pid_t> processes_holding(const fs::path& file) {
  std::vector<pid_t> holders;
  struct stat wanted {};
  if (stat(file.c_str(), &wanted) != 0) return holders;
  for (const auto& entry : all_processes()) {
    std::error_code ec;
    const fs::path fds = fs::path("/proc") / std::to_string(entry.pid) / "fd";
    for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      struct stat held {};
      // Files are matched by device and inode after stat follows the descriptor's link, so the
      // same file under another path still counts.
      if (stat(it->path().c_str(), &held) == 0 && held.st_dev == wanted.st_dev &&
          held.st_ino == wanted.st_ino) {
        holders.push_back(entry.pid);
        // Each holder is listed once, even when it holds several descriptors on the file.
        break;
      }
    }
  }
  return holders;
}

ClientRun run_client_until_report(StandInSite& site) {
  ClientRun run;
  // The client lives only inside this function, and its destructor ends it on return.
  ClientProcess client;
  run.started = client.started();
  if (!run.started) return run;
  run.report = site.wait_report(1, std::chrono::seconds(30));
  // Checked after the wait: true when the client still ran once the report came or the 30 seconds
  // ran out.
  run.ran_until_report = !client.exit_status();
  return run;
}

}  // namespace velna::test
