#pragma once
// 128-bit identifiers. Written as 36 lower-case hyphenated characters; read
// from the hyphenated, simple (32 hex digits), braced and URN forms.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/random.hpp"
#include "base/result.hpp"

namespace base {

class Uuid {
 public:
  // The nil UUID (all zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random UUID, version 4 (RFC 9562).
  static Uuid new_v4(Random& random = system_random());

  // Accepts "67e55044-10b1-426f-9247-bb680e5fe0c8", the same without
  // hyphens, "{67e55044-…}" and "urn:uuid:67e55044-…"; hex digits of either
  // case. The error text says what is wrong and where (1-based offset).
  static Result<Uuid> parse(std::string_view text);

  // "67e55044-10b1-426f-9247-bb680e5fe0c8"
  std::string to_string() const;

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const;
  // The version nibble (4 for new_v4).
  int version() const { return bytes_[6] >> 4; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace base

template <>
struct std::hash<base::Uuid> {
  std::size_t operator()(const base::Uuid& u) const noexcept;
};
