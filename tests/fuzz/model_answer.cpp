// The language model's answer to a voice request: the JSON object picked out
// of free text, read as a player command or a chat reply. The first line is
// what the listener said.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "voice_core/intent_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t line = text.find('\n');
  const std::string_view message = line == std::string_view::npos ? std::string_view() : text.substr(0, line);
  const std::string_view answer = line == std::string_view::npos ? text : text.substr(line + 1);
  (void)voice_core::read_model_answer(answer, message);
  return 0;
}
