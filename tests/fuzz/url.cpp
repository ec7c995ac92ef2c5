// The URL parser, alone and against a base (links in service answers are
// joined onto the page they came from). The first line is the base.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t line = text.find('\n');
  if (line == std::string_view::npos) {
    if (auto url = platform::Url::parse(text)) (void)platform::Url::parse(url->href());
    return 0;
  }
  auto base = platform::Url::parse(text.substr(0, line));
  if (!base) return 0;
  if (auto joined = base->join(text.substr(line + 1))) (void)platform::Url::parse(joined->href());
  (void)platform::form_urlencoded_parse(text.substr(line + 1));
  return 0;
}
