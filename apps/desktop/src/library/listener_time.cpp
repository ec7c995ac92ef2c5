/*
 * Keeps the listener's UTC offset in minutes in one process-wide atomic, zero until set and
 * clamped to the allowed range on each store.
 */
#include "desktop/library/listener_time.hpp"

#include <algorithm>
#include <atomic>

namespace desktop {

namespace {

std::atomic<std::int32_t> utc_offset_minutes{0};

}  // namespace

std::int32_t listener_utc_offset() { return utc_offset_minutes.load(std::memory_order_relaxed); }

void listen_set_timezone(std::int32_t minutes) {
  utc_offset_minutes.store(std::clamp(minutes, -kMaxUtcOffsetMinutes, kMaxUtcOffsetMinutes),
                           std::memory_order_relaxed);
}

}  // namespace desktop
