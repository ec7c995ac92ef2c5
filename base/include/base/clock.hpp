#pragma once
// Injectable time. Modules whose behaviour depends on the time take a
// `const Clock&`; production code passes `system_clock()`, tests a ManualClock.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time since 1970-01-01 UTC; negative before it.
  virtual std::int64_t now_unix_ms() const = 0;
  // Whole seconds, rounded towards the past.
  std::int64_t now_unix_secs() const;
  // Wall-clock time in nanoseconds, for what needs the part below a
  // millisecond; by default the milliseconds scaled.
  virtual std::int64_t now_unix_ns() const { return now_unix_ms() * 1'000'000; }
  // A clock that never goes back, for measuring intervals.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_unix_ms() const override;
  std::int64_t now_unix_ns() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
};

// A clock that moves only when told to. Safe to read and move from several
// threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unix_ms = 0) : unix_ms_(unix_ms) {}
  std::int64_t now_unix_ms() const override { return unix_ms_.load(); }
  std::int64_t now_unix_ns() const override { return unix_ms_.load() * 1'000'000 + sub_ms_ns_.load(); }
  std::chrono::steady_clock::time_point monotonic() const override;

  // Moves wall and monotonic time forward together.
  void advance(std::chrono::milliseconds by);
  // Sets the wall clock only, as when the system time is changed.
  void set_unix_ms(std::int64_t unix_ms) {
    unix_ms_.store(unix_ms);
    sub_ms_ns_.store(0);
  }
  // The same to the nanosecond.
  void set_unix_ns(std::int64_t unix_ns);

 private:
  std::atomic<std::int64_t> unix_ms_;
  std::atomic<std::int64_t> sub_ms_ns_{0};  // 0..999 999, below unix_ms_
  std::atomic<std::int64_t> monotonic_ms_{0};
};

// The process-wide system clock.
const Clock& system_clock();

}  // namespace base
