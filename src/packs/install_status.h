// The install status: the in-memory record of the engine-pack install that the page polls,
// its six updates, and begin_install, which lets at most one install run at a time.
//
// Every update takes the lock once for a short step on the small record; none is ever held
// across a wait, a file or a network operation. Once a holder failed while holding the lock,
// the updates change nothing and the record reads as absent.
#pragma once
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/breakable_mutex.h"
#include "framework/json.h"

namespace velna::packs {

struct InstallStatus {
  bool active = false;
  std::string phase;  // "checking", "downloading", "installing", "testing", "done", "failed"
  double pct = 0;     // 0 to 100
  std::optional<std::string> variant;       // of the pack whose download started last
  std::optional<std::string> error;         // of the install that failed last
  std::optional<std::string> done_version;  // installed by the last successful install
};

// Nothing is stored until the first install starts; from then on a record always is.
extern framework::BreakableMutex<std::optional<InstallStatus>>& install_status;

// The start of a run: active, "checking", pct 0, variant, error and done_version cleared.
void install_status_checking();
// A pack's download begins: "downloading" with its variant, pct 0.
void install_status_downloading(std::string_view variant);
// Bytes done in earlier parts, in the current part, and in all: pct from 0 to 90, one decimal.
void install_status_progress(std::uint64_t done_before, std::uint64_t done_in_part,
                             std::uint64_t total);
// Unpacking: "installing", pct 92.
void install_status_installing();
// Self-test: "testing", pct 96.
void install_status_testing();
// The end of a run: success with the installed version, or failure with its error text.
void install_status_finish(const std::expected<std::string, std::string>& outcome);

// The percentage that install_status_progress stores.
double install_progress_pct(std::uint64_t done_before, std::uint64_t done_in_part,
                            std::uint64_t total);

// The JSON form: active, done_version, error, pct (a floating-point number), phase, variant.
Json install_status_json(const InstallStatus& status);

// Tests whether an install is running and, when none is, marks one as running (active,
// "checking", error cleared) in the same hold of the lock. False: one is running, nothing
// changed. A broken lock allows the start without storing anything.
bool begin_install();

// A copy of the stored record; nothing when none is stored or the lock is broken.
std::optional<InstallStatus> install_status_snapshot();

// Whether an install may be running: true while the stored record is active, and when the
// lock is broken (then nobody can tell).
bool install_may_be_running();

// Keeps the update check's tidy-up of engines_dir apart from the folders of a running install:
// the tidy-up holds it while it tests install_may_be_running() and prunes; an install takes it
// for a moment before it creates its staging folder, so it waits for a tidy-up that has begun,
// and every later one finds it running and leaves engines_dir alone.
std::mutex& engines_tidy_mutex();

}  // namespace velna::packs
