// The track references the engine keeps for a deferred entry and hands back
// to be resolved: what the reader accepts, written again, reads back equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "desktop/core/track_ref.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ref = base::json::from_str<desktop::TrackRef>(text);
  if (!ref) return 0;
  (void)desktop::track_ref_key(*ref);
  const std::string stored = base::json::to_string(*ref);
  auto back = base::json::from_str<desktop::TrackRef>(stored);
  FUZZ_CHECK(back.has_value() && *back == *ref);
  return 0;
}
