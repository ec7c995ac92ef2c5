// The signed component catalogue: the reader, every catalogue rule and the
// Ed25519 check, with the key the program trusts (the seeds are the shipped
// catalogues, so the fuzzer starts from inputs that pass the signature).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/base64.hpp"
#include "components/manifest.hpp"
#include "fuzz_check.hpp"

namespace {
constexpr std::string_view kVerifyingKey = "zlleFv36Glj883Isi7sxJlz7ru1+cbrA8HLKCjtyK2g=";

const components::VerifyingKey& trusted_key() {
  static const components::VerifyingKey key = *components::VerifyingKey::from_bytes(*base::base64_decode(kVerifyingKey));
  return key;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto manifest = components::parse_signed_manifest(bytes);
  if (!manifest) return 0;
  (void)components::validate_manifest(*manifest);
  (void)components::verify_manifest_signature(*manifest, trusted_key());
  (void)components::canonical_signed_bytes(*manifest);
  for (const auto& component : manifest->components)
    for (const auto& artifact : component.artifacts) (void)components::validate_relative_path(artifact.path);
  // A key taken from outside is 32 bytes that must name a curve point.
  if (size >= 32) (void)components::VerifyingKey::from_bytes(bytes.substr(0, 32));
  return 0;
}
