#include "private_display.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "wait_until.h"
#include "x11_windows.h"

// Last: its macros (None, Bool, Status) stay out of the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace velna::test {

namespace {

// Numbers above the ones a desktop session or xvfb-run takes; each process starts at its own
// place among them, so tests running side by side rarely try the same one.
constexpr int kFirstDisplay = 200;
constexpr int kDisplays = 800;

// The process that holds /tmp/.X<number>-lock, or 0.
pid_t lock_holder(int number) {
  std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
  pid_t pid = 0;
  return lock >> pid ? pid : 0;
}

bool display_answers(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace

PrivateDisplay::PrivateDisplay() {
  // A number of our choosing rather than -displayfd: only then does Xvfb take the number's
  // lock file, the one thing two servers in different network namespaces both see (their
  // abstract sockets never meet, and the later one would take over the other's socket file).
  const int first = static_cast<int>(getpid() % kDisplays);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int number = kFirstDisplay + (first + attempt * 7) % kDisplays;
    const std::string name = ":" + std::to_string(number);
    // -noreset: by default the server starts over whenever its last client leaves, as the
    // readiness check and every look at the windows do, and a client that connects meanwhile
    // is refused.
    const char* argv[] = {"Xvfb", name.c_str(), "-screen", "0", "1400x900x24",
                          "-nolisten", "tcp", "-noreset", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv),
                                     environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return;
    // Ours once it answers and holds the lock; a server that ends found the number taken.
    bool ended = false;
    const bool ready = wait_until([&] {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return ended = true;
      return lock_holder(number) == pid && display_answers(name);
    }, std::chrono::seconds(10));
    if (ready && !ended) {
      pid_ = pid;
      name_ = name;
      return;
    }
    if (!ended) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
}

std::string PrivateDisplay::state() const {
  if (pid_ <= 0 || kill(pid_, 0) != 0) return "ended";
  return display_answers(name_) ? "answers" : "does not answer";
}

PrivateWindowManager::PrivateWindowManager(const std::string& display) {
  const std::string variable = "DISPLAY=" + display;
  std::vector<char*> env;
  for (char** entry = environ; *entry; ++entry) {
    if (std::string_view(*entry).rfind("DISPLAY=", 0) != 0) env.push_back(*entry);
  }
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  const char* argv[] = {"openbox", "--sm-disable", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid_, "openbox", &actions, nullptr, const_cast<char**>(argv),
                                   env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    return;
  }
  ready_ = wait_until([&] { return x11_window_manager_runs(display); },
                      std::chrono::seconds(10));
}

PrivateWindowManager::~PrivateWindowManager() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // openbox does not always end on it: once in many runs it slept on in its main loop and
  // ended only at a second signal. One that has not ended after a while is ended for good.
  const bool ended = wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                std::chrono::seconds(5));
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

PrivateDisplay::~PrivateDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace velna::test
