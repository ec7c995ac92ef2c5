#pragma once
// The signer's side of the catalogue format: the maintainer's signing tool
// and the tests use it; the program itself only verifies.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "components/manifest.hpp"

namespace components {

class SigningKey {
 public:
  // A fresh key from the system's random source.
  static SigningKey generate();
  // A PKCS#8 PEM private key, as `openssl genpkey -algorithm ed25519` writes it.
  static base::Result<SigningKey> from_pem(std::string_view pem);

  std::string to_pem() const;
  // The 32-byte public key.
  std::string public_key() const;
  std::array<std::uint8_t, 64> sign(std::string_view message) const;

  struct Key;

 private:
  SigningKey() = default;
  std::shared_ptr<const Key> key_;
};

// The catalogue with its signature set over its canonical bytes, after the
// catalogue rules passed.
ComponentResult<SignedComponentManifest> sign_manifest(SignedComponentManifest manifest, const SigningKey& key);

// How a catalogue is stored: two-space indentation, declared key order,
// absent optional fields left out, a final line end.
std::string catalogue_text(const SignedComponentManifest& manifest);

}  // namespace components
