// The signature check is OpenSSL's Ed25519 rule: the RFC 8032 vectors pass,
// s must be below the group order, and small-order points are not refused.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "components/manifest.hpp"
#include "components/signing.hpp"

namespace components {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::array<std::uint8_t, 64> signature_bytes(std::string_view bytes) {
  std::array<std::uint8_t, 64> out{};
  for (std::size_t i = 0; i < 64; ++i) out[i] = static_cast<std::uint8_t>(bytes.at(i));
  return out;
}

struct Vector {
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
constexpr Vector kRfcVectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, RfcVectorsVerifyAndAnyFlippedBitDoesNot) {
  for (const auto& v : kRfcVectors) {
    SCOPED_TRACE(v.public_key);
    auto key = VerifyingKey::from_bytes(unhex(v.public_key));
    ASSERT_TRUE(key) << key.error().text;
    const std::string message = unhex(v.message);
    auto sig = signature_bytes(unhex(v.signature));
    EXPECT_TRUE(key->verify(message, sig));
    for (std::size_t byte : {0u, 31u, 32u, 63u}) {
      auto flipped = sig;
      flipped[byte] ^= 0x01;
      EXPECT_FALSE(key->verify(message, flipped)) << byte;
    }
    EXPECT_FALSE(key->verify(message + "x", sig));
  }
}

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

TEST(Ed25519, SPlusTheGroupOrderIsRefusedThoughTheEquationStillHolds) {
  const auto& v = kRfcVectors[1];
  auto key = VerifyingKey::from_bytes(unhex(v.public_key));
  ASSERT_TRUE(key);
  auto sig = signature_bytes(unhex(v.signature));
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + kGroupOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);  // s + L still fits in 32 bytes
  EXPECT_FALSE(key->verify(unhex(v.message), sig));
}

TEST(Ed25519, SmallOrderKeyAndRAreNotRefused) {
  // The neutral point (y = 1) as key and as R with s = 0: [0]B - [k]A is the
  // neutral point for every message, so the rule accepts it. A verifier that
  // refuses small-order points (libsodium's) would not.
  std::string identity(32, '\0');
  identity[0] = 1;
  auto key = VerifyingKey::from_bytes(identity);
  ASSERT_TRUE(key) << key.error().text;
  std::array<std::uint8_t, 64> sig{};
  sig[0] = 1;
  EXPECT_TRUE(key->verify("any message", sig));
  EXPECT_TRUE(key->verify("", sig));
  // A non-canonical spelling of the same R (y = 1 + p) never matches.
  std::array<std::uint8_t, 64> noncanonical{};
  noncanonical[0] = 0xEE;  // 1 + (2^255 - 19) = 2^255 - 18, little-endian
  for (std::size_t i = 1; i < 31; ++i) noncanonical[i] = 0xFF;
  noncanonical[31] = 0x7F;
  EXPECT_FALSE(key->verify("any message", noncanonical));
}

TEST(Ed25519, KeyBytesMustBe32AndNameAPoint) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  std::string not_a_point(32, '\0');
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  const Case cases[] = {
      {std::string(31, '\x01'), "malformed key, signature or manifest: key must contain 32 bytes"},
      {std::string(33, '\x01'), "malformed key, signature or manifest: key must contain 32 bytes"},
      {"", "malformed key, signature or manifest: key must contain 32 bytes"},
      {not_a_point, "malformed key, signature or manifest: signature error"},
  };
  for (const auto& c : cases) {
    auto key = VerifyingKey::from_bytes(c.bytes);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text, c.expected);
  }
  // Fresh keys always decode.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(VerifyingKey::from_bytes(SigningKey::generate().public_key()));
}

TEST(Ed25519, SigningKeySurvivesItsPemForm) {
  const SigningKey key = SigningKey::generate();
  auto back = SigningKey::from_pem(key.to_pem());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->public_key(), key.public_key());
  auto verifier = VerifyingKey::from_bytes(key.public_key());
  EXPECT_TRUE(verifier->verify("m", back->sign("m")));
  EXPECT_EQ(SigningKey::from_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").error(),
            "not a PEM private key");
}

}  // namespace
}  // namespace components
