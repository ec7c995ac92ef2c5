#pragma once
// SHA-256 (FIPS 180-4) through OpenSSL, fed piece by piece so that files of
// any size hash in constant memory.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view bytes);
  // The digest of everything fed so far; the hasher starts afresh afterwards.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Sha256Digest sha256(std::string_view bytes);

// Lower-case hexadecimal, two digits a byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace base
