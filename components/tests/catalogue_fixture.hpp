/*
 * Supplies the tests with a catalogue that passes the rules, helpers to sign it and a way to
 * compare results as text. A test makes a SigningKey, passes it to signed_manifest and checks the
 * result with the key from verifying_key.
 */
#pragma once
// A small catalogue and an ephemeral signing key made at test time.
#include <string>

#include "base/base64.hpp"
#include "components/manifest.hpp"
#include "components/signing.hpp"

namespace components::testing {

inline constexpr const char* kDigestA = "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe";
inline constexpr const char* kDigestB = "6a1a2eb6d15622bf3c96857206351ba97e1af16c30d7a74ee38970e434e9407e";

inline SignedComponentManifest sample_manifest() {
  SignedComponentManifest m;
  m.version = 1;
  // One component serves every platform and the other only some, with no overlap, so both outcomes
  // of a selection can be tested.
  m.components = {
      Component{"whisper-base",
                "Распознавание речи",
                {ComponentArtifact{"models/whisper/ggml-base.bin", "https://models.example.test/ggml-base.bin",
                                   147951465, kDigestA, std::nullopt, std::nullopt, std::nullopt}}},
      Component{"tool",
                "A tool",
                {ComponentArtifact{"bin/tool.exe", "https://code.example.test/tool.exe", 10, kDigestB, std::nullopt,
                                   ComponentOs::Windows, ComponentArch::X86_64},
                 ComponentArtifact{"bin/tool", "https://code.example.test/tool_linux", 11, kDigestB, std::nullopt,
                                   ComponentOs::Linux, std::nullopt}}},
  };
  // 86 digits and two padding signs decode to 64 bytes, so this placeholder has the length of a
  // signature without being made by a key.
  m.signature = std::string(86, 'A') + "==";
  return m;
}

inline VerifyingKey verifying_key(const SigningKey& key) { return *VerifyingKey::from_bytes(key.public_key()); }

// The result is dereferenced unchecked, so the manifest must pass validate_manifest.
inline SignedComponentManifest signed_manifest(const SigningKey& key,
                                               SignedComponentManifest manifest = sample_manifest()) {
  return *sign_manifest(std::move(manifest), key);
}

// Gives success a text as well, so a table of cases can hold one expected string per row.
inline std::string outcome(const ComponentResult<void>& r) { return r ? "ok" : r.error().text; }

}  // namespace components::testing
