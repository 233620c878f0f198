#include "packs/engine_selftest.h"

#include <thread>

#include "platform/child_process.h"

namespace velna::packs {

namespace fs = std::filesystem;
using platform::ChildOptions;
using platform::ChildProcess;
using platform::Stdio;

bool engine_selftest(const fs::path& exe, const fs::path& log_dir, SelftestLimits limits) {
  const fs::path log_path = log_dir / "engine-install-selftest.log";
  // Standard output writes from its own position, starting at the beginning of the emptied
  // file; standard error appends, so neither overwrites the other.
  auto out = platform::open_for_writing(log_path);
  auto err = platform::open_for_appending(log_path);

  ChildOptions options;
  options.program = exe;
  options.args = {"--selftest"};
  options.working_dir = exe.parent_path();
  options.env = {{"VELNA_LOG_DIR", log_dir.string()}, {"PYTHONUNBUFFERED", "1"}};
  options.stdin_from = Stdio::null();
  options.stdout_to = out ? Stdio::fd(out->get()) : Stdio::null();
  options.stderr_to = err ? Stdio::fd(err->get()) : Stdio::null();

  auto child = ChildProcess::start(options);
  if (!child) return false;

  for (int poll = 0; poll < limits.polls; ++poll) {
    auto status = child->try_wait();
    // A failed question counts as still running.
    if (status && status->has_value()) return (*status)->success();
    std::this_thread::sleep_for(limits.poll_interval);
  }
  (void)child->kill();
  (void)child->wait();
  return false;
}

}  // namespace velna::packs
