#include "base/clock.hpp"

namespace base {

std::int64_t Clock::now_unix_secs() const {
  std::int64_t ms = now_unix_ms();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::int64_t SystemClock::now_unix_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point SystemClock::monotonic() const { return std::chrono::steady_clock::now(); }

std::chrono::steady_clock::time_point ManualClock::monotonic() const {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(monotonic_ms_.load()));
}

void ManualClock::advance(std::chrono::milliseconds by) {
  unix_ms_.fetch_add(by.count());
  monotonic_ms_.fetch_add(by.count());
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace base
