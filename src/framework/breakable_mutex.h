// A mutex around a value that stays broken ("poisoned") for the rest of the run when a holder
// leaves it while an exception unwinds, so later users learn that the value may be half-updated.
//
//   BreakableMutex<std::optional<Engine>> slot;
//   auto guard = slot.lock();            // std::expected<Guard, LockError>
//   if (!guard) return "engine_lock";     // broken
//   (*guard)->value ...
//
// try_lock() tells a busy mutex from a broken one. Thread-safe; a guard must be released on
// the thread that took it.
#pragma once
#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace velna::framework {

enum class LockError { busy, broken };

template <class T>
class BreakableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Marks the mutex broken on purpose (a holder that found the value inconsistent).
    void break_lock() { owner_->broken_.store(true); }

   private:
    friend class BreakableMutex;
    explicit Guard(BreakableMutex* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    void release() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_.store(true);
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }
    BreakableMutex* owner_;
    int exceptions_;
  };

  BreakableMutex() = default;
  explicit BreakableMutex(T value) : value_(std::move(value)) {}
  BreakableMutex(const BreakableMutex&) = delete;
  BreakableMutex& operator=(const BreakableMutex&) = delete;

  // Waits for the mutex; fails only when it is broken (the mutex is then released again).
  std::expected<Guard, LockError> lock() {
    mutex_.lock();
    return checked(Guard(this));
  }

  // Never waits.
  std::expected<Guard, LockError> try_lock() {
    if (!mutex_.try_lock()) {
      return std::unexpected(broken_.load() ? LockError::broken : LockError::busy);
    }
    return checked(Guard(this));
  }

  bool is_broken() const { return broken_.load(); }

 private:
  std::expected<Guard, LockError> checked(Guard guard) {
    if (broken_.load()) return std::unexpected(LockError::broken);  // guard releases
    return guard;
  }

  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_{};
};

}  // namespace velna::framework
