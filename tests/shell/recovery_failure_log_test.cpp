// record_render_failure: which earlier render-process failures still count.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "shell/recovery.h"

namespace velna::shell {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

struct Case {
  const char* name;
  std::vector<Ms> earlier;
  Ms now;
  // Counts only the earlier failures, not the new one: "third at 60 s" counts its 0 s and 30 s
  // entries, so 2.
  std::size_t counted;
  std::vector<Ms> kept;  // the log afterwards, now included
};

TEST(RenderFailureLogTest, KeepsFailuresYoungerThan120Seconds) {
  // At exactly 120 s, the 0 s entry is dropped and only 5 s stays, so the count is 1. At 119.9 s,
  // both earlier entries are kept.
  const Case cases[] = {
      {"first failure", {}, 0ms, 0, {0ms}},
      {"second at 30 s", {0ms}, 30s, 1, {0ms, 30s}},
      {"third at 60 s", {0ms, 30s}, 60s, 2, {0ms, 30s, 60s}},
      {"fourth at 200 s", {0ms, 30s, 60s}, 200s, 0, {200s}},
      {"119.9 s old still counts", {0ms, 5s}, 119900ms, 2, {0ms, 5s, 119900ms}},
      {"exactly 120 s old does not", {0ms, 5s}, 120s, 1, {5s, 120s}},
      {"order kept", {10s, 20s, 130s}, 135s, 2, {20s, 130s, 135s}},
  };
  const auto base = RecoveryClock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderFailureLog log;
    for (auto at : c.earlier) log.instants.push_back(base + at);
    // The call both returns the count and leaves the log pruned, with the new instant appended.
    EXPECT_EQ(record_render_failure(log, base + c.now), c.counted);
    std::vector<Ms> kept;
    for (auto at : log.instants) kept.push_back(std::chrono::duration_cast<Ms>(at - base));
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
}  // namespace velna::shell
