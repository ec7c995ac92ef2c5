// Playlist share codes pasted by the user: whatever the reader accepts, the
// code written for it again reads back to the same playlist.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "desktop/library/playlists.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto shared = desktop::parse_share_code(text);
  if (!shared) return 0;
  const std::string code =
      std::string(desktop::kShareCodePrefix) + base::base64url_encode(base::json::to_string(*shared));
  auto again = desktop::parse_share_code(code);
  FUZZ_CHECK(again.has_value() && *again == *shared);
  return 0;
}
