/*
 * Backs the runtime with two process-wide objects made on first use. Workers is an io_context run
 * by two to four detached threads that execute spawned tasks and timers. BlockingPool is a job
 * queue served by detached threads that start on demand and end after an idle spell. blocking()
 * reaches the pool through submit_blocking, and its results are posted back to the io_context.
 */
#include "platform/cat.h"
#include "framework/runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/cat.h"
#include "platform/threads.h"
#include <thread>
#include <typeinfo>

namespace velna::framework::runtime {
namespace {

constexpr unsigned kMinWorkers = 2;
constexpr unsigned kMaxWorkers = 4;
// An idle pool thread waits this long for more work before it ends.
constexpr auto kBlockingIdle = std::chrono::seconds(10);

struct Workers {
  asio::io_context io;
  // The work guard keeps io.run() from returning while no task is queued, so the worker threads
  // stay for the life of the process.
  asio::executor_work_guard<asio::io_context::executor_type> keep_alive =
      asio::make_work_guard(io);

  Workers() {
    // An unknown count (0) gives 2 threads, and 8 cores give 4.
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), kMinWorkers, kMaxWorkers);
    for (unsigned i = 0; i < n; ++i) {
      std::thread([this] {
        platform::name_this_thread("runtime-worker");
        io.run();
      }).detach();
    }
  }
};

// Threads are started when the queued jobs outnumber the idle threads, so a job never waits
// behind another; a thread ends after a while without work.
class BlockingPool {
 public:
  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // A thread starts when queued jobs outnumber idle waiters: with one idle thread and one job
    // already queued, pushing a second makes 2 > 1 and starts a new thread.
    if (jobs_.size() > idle_) {
      std::thread([this] {
        platform::name_this_thread("blocking-pool");
        serve();
      }).detach();
    } else {
      wake_.notify_one();
    }
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        // idle_ counts this thread only while it waits, and submit reads it to choose between
        // waking a thread and starting one; after kBlockingIdle with the queue still empty, the
        // thread returns and ends.
        const bool has_work = wake_.wait_for(lock, kBlockingIdle, [this] { return !jobs_.empty(); });
        --idle_;
        if (!has_work) return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      // The job runs without the lock, so other threads can submit and serve meanwhile.
      job();
      job = nullptr;  // destroy captured state outside the lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t idle_ = 0;
};

Workers& workers() {
  static auto* instance = new Workers();  // never torn down: tasks may outlive main
  return *instance;
}

BlockingPool& pool() {
  static auto* instance = new BlockingPool();
  return *instance;
}

}  // namespace

asio::io_context& context() { return workers().io; }

void submit_blocking(std::move_only_function<void()> fn) { pool().submit(std::move(fn)); }

void spawn(Task<void> task) {
  asio::co_spawn(context(), std::move(task), [](std::exception_ptr) {});
}

Task<void> sleep(std::chrono::steady_clock::duration duration) {
  // The timer uses the awaiting task's own executor, so the task resumes there and no thread is
  // held during the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

std::uint64_t next_job_id() {
  // Ids start at 1 and are unique across threads.
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

std::string job_failure_text(std::uint64_t job_id, std::exception_ptr failure) {
  try {
    // Rethrowing recovers the exception's type: a std::exception gives "job 7 failed with message
    // "boom"", and anything else gives "job 7 failed".
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return cat("job ", job_id, " failed with message \"", e.what(), "\"");
  } catch (...) {
    return cat("job ", job_id, " failed");
  }
}

}  // namespace velna::framework::runtime
