// The saved playback session: what the reader accepts, the writer saves and
// the reader reads back to the same session.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio_engine/session.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto snapshot = audio_engine::deserialize_snapshot(text);
  if (!snapshot) return 0;
  auto saved = audio_engine::serialize_snapshot(*snapshot);
  if (!saved) return 0;  // a path that is not UTF-8 is refused, not written
  auto again = audio_engine::deserialize_snapshot(*saved);
  FUZZ_CHECK(again.has_value());
  auto resaved = audio_engine::serialize_snapshot(*again);
  FUZZ_CHECK(resaved.has_value() && *resaved == *saved);
  return 0;
}
