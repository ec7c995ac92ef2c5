#pragma once
// Poisonable locks: a guard destroyed while an exception unwinds marks its lock
// poisoned, so later users see that another thread failed inside it.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace base {

// The guard of a lock below: it unlocks when dropped. An exclusive guard
// destroyed while an exception unwinds marks its lock poisoned; a shared one
// only reads, so it leaves the value as it found it.
template <class Lock, class Value, bool Exclusive>
class LockGuard {
 public:
  LockGuard(LockGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), depth_(o.depth_) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  LockGuard& operator=(LockGuard&&) = delete;
  ~LockGuard() {
    if (!owner_) return;
    if constexpr (Exclusive) {
      if (std::uncaught_exceptions() > depth_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    } else {
      owner_->mutex_.unlock_shared();
    }
  }
  Value& operator*() const { return owner_->value_; }
  Value* operator->() const { return &owner_->value_; }

 private:
  friend Lock;
  explicit LockGuard(Lock* owner) : owner_(owner), depth_(std::uncaught_exceptions()) {}
  Lock* owner_;
  int depth_;
};

template <class T>
class Mutex {
 public:
  using Guard = LockGuard<Mutex, T, true>;

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}

  // Empty when the lock is poisoned.
  std::optional<Guard> lock() {
    mutex_.lock();
    Guard g(this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(g));
  }
  // For readers that know what they do with a half-changed value.
  Guard lock_ignoring_poison() {
    mutex_.lock();
    return Guard(this);
  }
  // Empty when another holder has the lock right now; poisoning is ignored.
  std::optional<Guard> try_lock_ignoring_poison() {
    if (!mutex_.try_lock()) return std::nullopt;
    return std::optional<Guard>(Guard(this));
  }
  bool is_poisoned() const { return poisoned_; }
  void clear_poison() { poisoned_ = false; }

 private:
  friend Guard;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

template <class T>
class RwLock {
 public:
  using ReadGuard = LockGuard<RwLock, const T, false>;
  using WriteGuard = LockGuard<RwLock, T, true>;

  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}

  std::optional<ReadGuard> read() {
    mutex_.lock_shared();
    ReadGuard g(this);
    if (poisoned_) return std::nullopt;
    return std::optional<ReadGuard>(std::move(g));
  }
  std::optional<WriteGuard> write() {
    mutex_.lock();
    WriteGuard g(this);
    if (poisoned_) return std::nullopt;
    return std::optional<WriteGuard>(std::move(g));
  }
  bool is_poisoned() const { return poisoned_; }

 private:
  friend ReadGuard;
  friend WriteGuard;
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// A process-wide slot filled once; the first value wins and readers see
// nullptr until then. The value is never replaced or destroyed before exit.
template <class T>
class SetOnce {
 public:
  // True when this call stored the value.
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      value_.emplace(std::move(value));
      ready_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }
  T* get() { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace base
