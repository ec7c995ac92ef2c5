#pragma once
// FNV-1a, 64 bits: a stable, cheap hash of bytes for keys that must come out
// the same in every run and on every machine.
#include <cstdint>
#include <string_view>

namespace base {

inline constexpr std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace base
