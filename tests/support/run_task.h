// Runs a task on the shared runtime from a test's thread and waits for its value.
#pragma once
#include <future>

#include "framework/runtime.h"

namespace velna::test {

template <class T>
T run_task(framework::runtime::Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  framework::runtime::spawn([](framework::runtime::Task<T> inner,
                               std::promise<T> out) -> framework::runtime::Task<void> {
    out.set_value(co_await std::move(inner));
  }(std::move(task), std::move(promise)));
  return future.get();
}

inline void run_task(framework::runtime::Task<void> task) {
  std::promise<void> promise;
  auto future = promise.get_future();
  framework::runtime::spawn([](framework::runtime::Task<void> inner,
                               std::promise<void> out) -> framework::runtime::Task<void> {
    co_await std::move(inner);
    out.set_value();
  }(std::move(task), std::move(promise)));
  future.get();
}

}  // namespace velna::test
