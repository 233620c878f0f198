// Polls a condition from a test thread (not the UI thread: nothing is pumped) until it holds
// or the time is up; the condition's last answer.
#pragma once
#include <chrono>
#include <thread>

namespace velna::test {

template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace velna::test
