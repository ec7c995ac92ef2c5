#pragma once
// Small text helpers shared by the shell's server, client and opener.
#include <fmt/format.h>

#include <cctype>
#include <string>
#include <string_view>

namespace platform::shell {

// Escapes every byte but the unreserved characters of URLs and those in `keep`.
inline std::string percent_encode(std::string_view text, std::string_view keep = {}) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace platform::shell
