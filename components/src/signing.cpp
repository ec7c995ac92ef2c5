/*
 * Makes, loads and stores Ed25519 private keys through OpenSSL and signs catalogues with them. A
 * key comes from generate or from_pem, and copies of it share one OpenSSL key, freed with the last
 * copy. Unusable PEM text is returned as an error, while an OpenSSL failure in generating, writing
 * or signing panics. sign_manifest signs the same canonical bytes that verification rebuilds.
 */
#include "components/signing.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/base64.hpp"
#include "base/panic.hpp"

namespace components {

struct SigningKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

SigningKey SigningKey::generate() {
  auto owned = std::make_shared<Key>();
  owned->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!owned->pkey) base::panic("cannot generate an Ed25519 key");
  SigningKey key;
  key.key_ = std::move(owned);
  return key;
}

base::Result<SigningKey> SigningKey::from_pem(std::string_view pem) {
  // The BIO reads straight from pem's memory without copying it, so pem must stay valid until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return base::fail("out of memory");
  auto owned = std::make_shared<Key>();
  owned->pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!owned->pkey) return base::fail("not a PEM private key");
  // The PEM reader accepts other key types too, such as RSA. On refusal owned frees the key.
  if (EVP_PKEY_get_id(owned->pkey) != EVP_PKEY_ED25519) return base::fail("not an Ed25519 private key");
  SigningKey key;
  key.key_ = std::move(owned);
  return key;
}

std::string SigningKey::to_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_PrivateKey(bio, key_->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    base::panic("cannot write the private key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string SigningKey::public_key() const {
  std::string out(32, '\0');
  std::size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(out.data()), &n) != 1 || n != 32)
    base::panic("cannot read the public key");
  return out;
}

std::array<std::uint8_t, 64> SigningKey::sign(std::string_view message) const {
  std::array<std::uint8_t, 64> out{};
  std::size_t n = out.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing and takes the whole message
  // in one call.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1 &&
            n == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) base::panic("Ed25519 signing failed");
  return out;
}

ComponentResult<SignedComponentManifest> sign_manifest(SignedComponentManifest manifest, const SigningKey& key) {
  // A catalogue that breaks a rule is never signed, and any signature already in it is replaced
  // below.
  if (auto ok = validate_manifest(manifest); !ok) return std::unexpected(ok.error());
  manifest.signature = base::base64_encode(key.sign(canonical_signed_bytes(manifest)));
  return manifest;
}

std::string catalogue_text(const SignedComponentManifest& manifest) {
  return base::json::to_string_pretty(manifest) + "\n";
}

}  // namespace components
