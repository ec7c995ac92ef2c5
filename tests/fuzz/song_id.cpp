// The answers of the song identification and the speech-to-text server. The
// first byte picks the reader: fpcalc's output, the AcoustID lookup answer,
// or the speech server's answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "desktop/voice/song_id.hpp"
#include "fuzz_check.hpp"
#include "voice_core/stt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: (void)desktop::read_fpcalc_output(text); break;
    case 1: {
      auto answer = base::json::from_str<desktop::LookupResponse>(text);
      if (answer) (void)desktop::choose_song_match(*answer);
      break;
    }
    default: {
      auto answer = base::json::from_str<voice_core::WhisperServerResponse>(text);
      if (!answer) break;
      auto back = base::json::from_str<voice_core::WhisperServerResponse>(base::json::to_string(*answer));
      FUZZ_CHECK(back.has_value() && *back == *answer);
      break;
    }
  }
  return 0;
}
