// The strict JSON reader: whatever it accepts, the writer writes back in a
// form the reader accepts again and writes the same way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = base::json::parse(text);
  if (!value) return 0;
  const std::string once = base::json::to_string(*value);
  auto again = base::json::parse(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(base::json::to_string(*again) == once);
  FUZZ_CHECK(base::json::to_string_sorted(*again) == base::json::to_string_sorted(*value));
  return 0;
}
