/*
 * Computes SHA-256 through OpenSSL, in pieces or in one call, and renders bytes as lowercase hex.
 * A failing OpenSSL call ends in a panic, so callers get no error value to check.
 */
#include "base/sha256.hpp"

#include <openssl/evp.h>

#include "base/panic.hpp"

namespace base {

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Context() {
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) panic("SHA-256 is not available");
  }
  ~Context() { EVP_MD_CTX_free(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
// Defined here, where Context is complete, because destroying it needs the full type.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) panic("SHA-256 update failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  // After the digest is written the context is started afresh, so the same object can hash another
  // message.
  if (EVP_DigestFinal_ex(context_->ctx, out.data(), &n) != 1 || n != out.size() ||
      EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1)
    panic("SHA-256 finish failed");
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half goes first: 0xaf becomes af.
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

}  // namespace base
