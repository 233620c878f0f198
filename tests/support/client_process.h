// The built client (build folder's "velna") run as a child process of the test, with the
// test's environment (DISPLAY, XDG folders).
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace velna::test {

class ClientProcess {
 public:
  // Starts the client; started() tells whether it could be. Its standard error goes to
  // stderr_file when one is given.
  explicit ClientProcess(const std::optional<std::filesystem::path>& stderr_file = std::nullopt);
  // Ends a client that still runs (SIGTERM, then SIGKILL after a while) and reaps it.
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit code (128 + signal for a signal) once the client ended; nothing while it runs.
  std::optional<int> exit_status();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class StandInSite;

// Runs the client until the site's start page sent its first report, then ends it.
struct ClientRun {
  bool started = false;
  std::optional<nlohmann::json> report;  // nothing when the page did not report in time
  bool ran_until_report = false;         // the client had not ended on its own by then
};
ClientRun run_client_until_report(StandInSite& site);

}  // namespace velna::test
