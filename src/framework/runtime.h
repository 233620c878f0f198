// The shared async runtime: a few worker threads run tasks as C++20 coroutines, and a
// blocking pool that grows on demand runs the work that may block (engine exchanges, hashing,
// extraction, child processes, file steps). Created on first use, never torn down.
//
//   runtime::spawn(my_task(app));                         // detached task
//   auto r = co_await runtime::blocking([] { return f(); });  // std::expected<R, std::string>
//   co_await runtime::sleep(std::chrono::seconds(3));
//
// Tasks never block their worker thread. An exception escaping a blocking job becomes the
// job-failure text (see job_failure_text); an exception escaping a detached task is dropped.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>

namespace velna::framework::runtime {

template <class T>
using Task = asio::awaitable<T>;

// The runtime's executor context; starts the worker threads on first use.
asio::io_context& context();

// Runs fn on the blocking pool; a new thread is started when every pool thread is busy.
void submit_blocking(std::move_only_function<void()> fn);

// Starts a detached task.
void spawn(Task<void> task);

// Waits without holding a thread.
Task<void> sleep(std::chrono::steady_clock::duration duration);

// Text for a blocking job that ended by an exception: names the job and says whether it
// failed with a message, without one, or was cancelled.
std::string job_failure_text(std::uint64_t job_id, std::exception_ptr failure);

std::uint64_t next_job_id();

template <class R>
using JobResult = std::expected<R, std::string>;

// Runs fn on the blocking pool and resumes the awaiting task with its result, or with the
// job-failure text when fn throws.
template <class F>
auto blocking(F fn) -> Task<JobResult<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  using Result = JobResult<R>;
  const std::uint64_t job_id = next_job_id();
  auto initiate = [job_id, fn = std::move(fn)](auto handler) mutable {
    auto executor = asio::get_associated_executor(handler, context().get_executor());
    auto work = asio::make_work_guard(executor);
    submit_blocking([job_id, fn = std::move(fn), handler = std::move(handler),
                     work = std::move(work)]() mutable {
      Result result = [&]() -> Result {
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
            return {};
          } else {
            return fn();
          }
        } catch (...) {
          return std::unexpected(job_failure_text(job_id, std::current_exception()));
        }
      }();
      auto executor = work.get_executor();
      asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      work.reset();
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace velna::framework::runtime
