#pragma once
// Base64 in the two forms the program uses: the standard alphabet with "="
// padding (RFC 4648 section 4) and the URL-safe alphabet without padding
// (section 5). Decoding is strict: every byte outside the alphabet, "=" out of
// place, missing or surplus padding and non-zero unused bits in the last
// symbol are refused, so one text has exactly one byte sequence.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Error texts: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}"
// (a last group of one symbol), "Invalid padding", "Invalid last symbol
// {byte}, offset {i}.". Offsets count bytes from 0.
Result<std::string> base64_decode(std::string_view text);

enum class Base64Tail {
  Strict,
  // Leftover bits at the end (fewer than 8, even a lone last symbol) are
  // dropped without a check; every byte must still be in the alphabet.
  DropLeftover,
};
Result<std::string> base64url_decode(std::string_view text, Base64Tail tail = Base64Tail::Strict);

}  // namespace base
