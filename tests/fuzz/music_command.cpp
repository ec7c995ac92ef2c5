// A player command read from JSON text (the voice model's answers, the
// command channel's arguments).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio_engine/command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)audio_engine::parse_music_command_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
