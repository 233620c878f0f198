// The built client (build folder's "velna") run as a child process of the test, with the
// test's environment (DISPLAY, XDG folders).
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velna::test {

// How long a client may take to show its window or ask for its first page: a sanitized client
// on a machine busy with other tests can take half a minute.
inline constexpr std::chrono::seconds kClientStart{60};

class ClientProcess {
 public:
  // Starts the client (the build's, or program); started() tells whether it could be. Its
  // standard error goes to stderr_file when one is given.
  explicit ClientProcess(const std::optional<std::filesystem::path>& stderr_file = std::nullopt,
                         const std::optional<std::filesystem::path>& program = std::nullopt);
  // Takes charge of a client this test did not start itself (one started by a restart, which
  // became a child of the test once its parent ended: see adopt_orphans).
  struct Adopted {
    pid_t pid;
  };
  explicit ClientProcess(Adopted adopted) : pid_(adopted.pid) {}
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

// Makes the processes that lose their parent below this one (a client started by a restart,
// the children of a client that ended) children of this process, so it can wait for them.
bool adopt_orphans();
// Reaps the children of this process that have ended and that nobody else waits for.
void reap_ended_children(const std::vector<pid_t>& except = {});

// Looks at processes through /proc.
std::string process_name(pid_t pid);                     // "velna"; empty when gone
int descriptor_count(pid_t pid);                         // -1 when gone
std::vector<pid_t> zombie_children(pid_t parent);        // ended, not reaped
std::vector<pid_t> child_clients();  // the running children of this process named "velna"
std::vector<pid_t> processes_holding(const std::filesystem::path& file);  // open descriptors
// For a failure's message, headed "processes:": root and every process below it, their threads
// by name, state and the kernel function they wait in.
std::string describe_processes(pid_t root);

class StandInSite;

// Runs the client until the site's start page sent its first report, then ends it.
struct ClientRun {
  bool started = false;
  std::optional<nlohmann::json> report;  // nothing when the page did not report in time
  bool ran_until_report = false;         // the client had not ended on its own by then
};
ClientRun run_client_until_report(StandInSite& site);

}  // namespace velna::test
