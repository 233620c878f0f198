/*
 * Keeps the one install-status record behind a breakable lock and changes it in short steps. Each
 * phase setter copies the stored record (or an empty one when none is stored yet), edits the copy
 * and stores it back within one hold of the lock. begin_install tests and marks the running state
 * in that same single hold, so two starts cannot both get through. On a broken lock, updates do
 * nothing, snapshots read as absent, and both begin_install and install_may_be_running answer
 * true.
 */
#include "packs/install_status.h"

#include <cmath>
#include <functional>

namespace velna::packs {

// Never torn down: a task may still update it while the process exits.
framework::BreakableMutex<std::optional<InstallStatus>>& install_status =
    *new framework::BreakableMutex<std::optional<InstallStatus>>();

namespace {

// One hold of the lock: change a copy of the record (the empty one when none is stored) and
// store it. A broken lock changes nothing.
void update(const std::function<void(InstallStatus&)>& change) {
  auto guard = install_status.lock();
  if (!guard) return;
  // Working on a copy means the first update of the process stores a full default record, not a
  // partial one.
  InstallStatus next = (*guard)->value_or(InstallStatus{});
  change(next);
  **guard = std::move(next);
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

void install_status_checking() {
  update([](InstallStatus& s) {
    // Starting from an empty record drops the previous run's pct, variant, error and done_version.
    s = InstallStatus{};
    s.active = true;
    s.phase = "checking";
  });
}

void install_status_downloading(std::string_view variant) {
  update([&](InstallStatus& s) {
    s.phase = "downloading";
    s.variant = std::string(variant);
    s.pct = 0;
  });
}

double install_progress_pct(std::uint64_t done_before, std::uint64_t done_in_part,
                            std::uint64_t total) {
  // Worked example: 30 bytes in earlier parts, 20 in this one, 200 in all: 50 / 200 * 900 = 225,
  // rounded to 225, divided by 10 gives 22.5.
  const double x = static_cast<double>(done_before + done_in_part);
  // A total of zero divides by one instead, so nothing done still gives 0.
  const double y = static_cast<double>(total == 0 ? 1 : total);
  // Rounding tenths: 1 of 7 bytes gives 900 / 7 = 128.57, rounded to 129, so 12.9.
  return std::round(x / y * 90 * 10) / 10;  // std::round rounds halves away from zero
}

void install_status_progress(std::uint64_t done_before, std::uint64_t done_in_part,
                             std::uint64_t total) {
  const double pct = install_progress_pct(done_before, done_in_part, total);
  update([&](InstallStatus& s) { s.pct = pct; });
}

void install_status_installing() {
  update([](InstallStatus& s) {
    s.phase = "installing";
    s.pct = 92;
  });
}

void install_status_testing() {
  update([](InstallStatus& s) {
    s.phase = "testing";
    s.pct = 96;
  });
}

void install_status_finish(const std::expected<std::string, std::string>& outcome) {
  update([&](InstallStatus& s) {
    s.active = false;
    if (outcome) {
      s.phase = "done";
      s.pct = 100;
      s.done_version = *outcome;
      // On failure the branch below keeps pct where the run stopped and keeps done_version from an
      // earlier success.
      s.error.reset();
    } else {
      s.phase = "failed";
      s.error = outcome.error();
    }
  });
}

Json install_status_json(const InstallStatus& status) {
  Json json = Json::object();
  json["active"] = status.active;
  json["phase"] = status.phase;
  json["pct"] = status.pct;
  json["variant"] = optional_text(status.variant);
  json["error"] = optional_text(status.error);
  json["done_version"] = optional_text(status.done_version);
  return json;
}

bool begin_install() {
  auto guard = install_status.lock();
  if (!guard) return true;  // broken: allowed, nothing stored
  std::optional<InstallStatus>& stored = **guard;
  if (stored && stored->active) return false;
  // Keeps the earlier pct, variant and done_version; install_engine_task's first step,
  // install_status_checking, clears them right after.
  InstallStatus next = stored.value_or(InstallStatus{});
  next.active = true;
  next.phase = "checking";
  next.error.reset();
  stored = std::move(next);
  return true;
}

std::optional<InstallStatus> install_status_snapshot() {
  auto guard = install_status.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

bool install_may_be_running() {
  auto guard = install_status.lock();
  if (!guard) return true;
  // Checks both that a record is stored and that it is active.
  return (*guard)->has_value() && (**guard)->active;
}

std::mutex& engines_tidy_mutex() {
  // Heap-allocated and never freed, like install_status, so it outlives static teardown.
  static std::mutex& mutex = *new std::mutex();
  return mutex;
}

}  // namespace velna::packs
