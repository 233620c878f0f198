// The engine self-test: a freshly unpacked engine is run once with "--selftest" and passes
// when it ends by itself with exit code 0 within the time limit. Its output goes to
// "engine-install-selftest.log" in the log folder, emptied first.
#pragma once
#include <chrono>
#include <filesystem>

namespace velna::packs {

// The time limit: this many polls, one interval apart (about 300 s).
inline constexpr int kSelftestPolls = 3000;
inline constexpr std::chrono::milliseconds kSelftestPollInterval{100};

struct SelftestLimits {
  int polls = kSelftestPolls;
  std::chrono::milliseconds poll_interval = kSelftestPollInterval;
};

// Blocks for the whole test (run it on the blocking pool). Every failure counts as not passed:
// a missing engine, a start failure, an exit code other than 0, an end by a signal, the time
// limit (the engine is then killed and reaped). The log folder must exist already.
bool engine_selftest(const std::filesystem::path& exe, const std::filesystem::path& log_dir,
                     SelftestLimits limits = {});

}  // namespace velna::packs
