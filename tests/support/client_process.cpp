#include "client_process.h"

#include "stand_in_site.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace velna::test {

ClientProcess::ClientProcess(const std::optional<std::filesystem::path>& stderr_file) {
  const std::string binary = std::string(VELNA_BUILD_DIR) + "/velna";
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stderr_file) {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ClientProcess::~ClientProcess() {
  if (!started() || exit_status()) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 50 && !exit_status(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!exit_status()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> ClientProcess::exit_status() {
  if (status_ || !started()) return status_;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

ClientRun run_client_until_report(StandInSite& site) {
  ClientRun run;
  ClientProcess client;
  run.started = client.started();
  if (!run.started) return run;
  run.report = site.wait_report(1, std::chrono::seconds(30));
  run.ran_until_report = !client.exit_status();
  return run;
}

}  // namespace velna::test
