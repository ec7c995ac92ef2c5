#pragma once
// The listener's UTC offset, set by the front end and read wherever a listen
// or a pick needs the listener's local time.
#include <cstdint>

namespace desktop {

inline constexpr std::int32_t kMaxUtcOffsetMinutes = 840;
// Minutes east of UTC; 0 until `listen_set_timezone`.
std::int32_t listener_utc_offset();
// `listen_set_timezone`: keeps the offset within ±14 hours.
void listen_set_timezone(std::int32_t minutes);

}  // namespace desktop
