// Ed25519 verification through OpenSSL's EVP interface. OpenSSL checks
// exactly the rule our catalogues are signed under: s below the group order,
// R compared byte for byte with the encoding of [s]B - [k]A, no cofactor and
// no refusal of small-order points.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>

#include "base/panic.hpp"
#include "components/manifest.hpp"

namespace components {

struct VerifyingKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

struct BnCtx {
  BN_CTX* ctx = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(ctx); }
};
struct Bn {
  BIGNUM* n = BN_new();
  ~Bn() { BN_free(n); }
  operator BIGNUM*() const { return n; }
};

// True when the encoding names a point: the low 255 bits are y (taken
// modulo p, as the verifier takes them), and (y² - 1) / (d·y² + 1) must have
// a square root modulo p = 2^255 - 19. The sign bit can always be met.
bool decodes_to_point(const std::array<std::uint8_t, 32>& encoding) {
  std::array<std::uint8_t, 32> big_endian{};
  std::reverse_copy(encoding.begin(), encoding.end(), big_endian.begin());
  big_endian[0] &= 0x7F;

  BnCtx ctx;
  Bn p, d, y, y2, u, v, w, exponent, one, two, t;
  if (!ctx.ctx || !p.n || !d.n || !y.n || !y2.n || !u.n || !v.n || !w.n || !exponent.n || !one.n || !two.n || !t.n)
    base::panic("out of memory checking an Ed25519 key");
  bool ok = BN_one(one) && BN_set_word(two, 2) && BN_lshift(p, one, 255) && BN_sub_word(p, 19) &&
            // d = -121665 / 121666 mod p
            BN_set_word(t, 121666) && BN_mod_inverse(d, t, p, ctx.ctx) && BN_mul_word(d, 121665) &&
            BN_sub(d, p, d) && BN_nnmod(d, d, p, ctx.ctx) &&
            BN_bin2bn(big_endian.data(), 32, y) && BN_mod_sqr(y2, y, p, ctx.ctx) &&
            BN_mod_sub(u, y2, one, p, ctx.ctx) && BN_mod_mul(v, d, y2, p, ctx.ctx) &&
            BN_mod_add(v, v, one, p, ctx.ctx);
  if (!ok) base::panic("Ed25519 key check failed");
  // d is no square, so d·y² + 1 is never 0.
  ok = BN_sub(exponent, p, two) && BN_mod_exp(w, v, exponent, p, ctx.ctx) && BN_mod_mul(w, w, u, p, ctx.ctx);
  if (!ok) base::panic("Ed25519 key check failed");
  if (BN_is_zero(w)) return true;
  // Euler's criterion: w^((p-1)/2) is 1 for a square.
  ok = BN_sub(exponent, p, one) && BN_rshift1(exponent, exponent) && BN_mod_exp(t, w, exponent, p, ctx.ctx);
  if (!ok) base::panic("Ed25519 key check failed");
  return BN_is_one(t);
}

}  // namespace

ComponentResult<VerifyingKey> VerifyingKey::from_bytes(std::string_view bytes) {
  if (bytes.size() != 32) return std::unexpected(ComponentError::malformed("key must contain 32 bytes"));
  VerifyingKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  if (!decodes_to_point(key.bytes_)) return std::unexpected(ComponentError::malformed("signature error"));
  auto owned = std::make_shared<Key>();
  owned->pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes_.data(), key.bytes_.size());
  if (!owned->pkey) return std::unexpected(ComponentError::malformed("signature error"));
  key.key_ = std::move(owned);
  return key;
}

bool VerifyingKey::verify(std::string_view message, std::span<const std::uint8_t, 64> signature) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  bool valid = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
               EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return valid;
}

}  // namespace components
