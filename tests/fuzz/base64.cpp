// The strict base64 codecs: a text they accept is the one canonical spelling
// of its bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/base64.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = base::base64_decode(text)) FUZZ_CHECK(base::base64_encode(*bytes) == text);
  if (auto bytes = base::base64url_decode(text)) FUZZ_CHECK(base::base64url_encode(*bytes) == text);
  (void)base::base64url_decode(text, base::Base64Tail::DropLeftover);
  return 0;
}
