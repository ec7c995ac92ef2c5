// The assistant's memory file (conversation.json).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "voice_core/memory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto memory = base::json::from_str<voice_core::Memory>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!memory) return 0;
  const std::string saved = base::json::to_string(*memory);
  auto again = base::json::from_str<voice_core::Memory>(saved);
  // Compares the two saved texts, not the input, which may be spaced differently. The second read
  // must succeed before its value is used, hence the order of the conditions.
  FUZZ_CHECK(again.has_value() && base::json::to_string(*again) == saved);
  return 0;
}
