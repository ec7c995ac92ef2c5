/*
 * Supplies wall time in Unix units and a steady time for measuring spans. SystemClock asks the
 * operating system at each call, while ManualClock answers from stored counters that the caller
 * moves. Seconds are derived from now_unix_ms(), so both clocks round them alike. set_unix_ns()
 * moves the wall time alone; advance() moves wall and steady time together.
 */
#include "base/clock.hpp"

namespace base {

std::int64_t Clock::now_unix_secs() const {
  std::int64_t ms = now_unix_ms();
  // Division in C++ cuts towards zero, so times before 1970 are rounded down by hand: -1 ms gives
  // -(1000 / 1000) = -1, and -1001 ms gives -(2000 / 1000) = -2.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::int64_t SystemClock::now_unix_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::now_unix_ns() const {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point SystemClock::monotonic() const { return std::chrono::steady_clock::now(); }

std::chrono::steady_clock::time_point ManualClock::monotonic() const {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(monotonic_ms_.load()));
}

void ManualClock::set_unix_ns(std::int64_t unix_ns) {
  // Rounded towards the past, so that the part below stays positive.
  std::int64_t ms = unix_ns / 1'000'000;
  std::int64_t rest = unix_ns % 1'000'000;
  // For -1 ns the division gives ms 0 and rest -1; this turns them into ms -1 and rest 999999,
  // which is the same instant.
  if (rest < 0) {
    rest += 1'000'000;
    --ms;
  }
  unix_ms_.store(ms);
  sub_ms_ns_.store(rest);
}

void ManualClock::advance(std::chrono::milliseconds by) {
  // The part below a millisecond is kept, since the step is in whole milliseconds.
  unix_ms_.fetch_add(by.count());
  monotonic_ms_.fetch_add(by.count());
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace base
