#pragma once
// The signed component catalogue: its records, how it is read, the rules it
// must keep, the exact bytes its Ed25519 signature covers, and the one error
// type of the components library. Everything here is free of state.
//
//   auto manifest = components::parse_signed_manifest(bytes);
//   auto key = components::VerifyingKey::from_bytes(raw32);
//   if (auto ok = components::verify_manifest_signature(*manifest, *key); !ok) ... ok.error().text()
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace components {

enum class ComponentOs { Windows, Macos, Linux };
enum class ComponentArch { X86_64, Aarch64 };

// "windows", "macos", "linux"; "x86_64", "aarch64".
std::string_view os_name(ComponentOs os);
std::string_view arch_name(ComponentArch arch);

struct ComponentArtifact {
  std::string path;  // relative to the component root
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::optional<std::string> archive_path;
  std::optional<ComponentOs> os;      // absent: every system
  std::optional<ComponentArch> arch;  // absent: every processor
  friend bool operator==(const ComponentArtifact&, const ComponentArtifact&) = default;
};

struct Component {
  std::string id;
  std::string title;
  std::vector<ComponentArtifact> artifacts;
  friend bool operator==(const Component&, const Component&) = default;
};

struct SignedComponentManifest {
  std::uint32_t version = 0;
  std::vector<Component> components;
  std::string signature;  // standard base64 of 64 bytes
  friend bool operator==(const SignedComponentManifest&, const SignedComponentManifest&) = default;
};

// The one error of the library. Callers embed `text` in their own messages,
// so the texts are part of the interface.
struct ComponentError {
  enum class Kind {
    UnsupportedVersion,
    NoComponents,
    BadSignature,
    InvalidComponent,
    InvalidArtifact,
    MultipleArtifacts,
    NoArtifact,
    UnsupportedPlatform,
    UnsafePath,
    Malformed,
    Io,
    SizeMismatch,
    DigestMismatch,
  };
  Kind kind;
  std::string text;

  static ComponentError unsupported_version(std::uint32_t version);
  static ComponentError no_components();
  static ComponentError bad_signature();
  static ComponentError invalid_component(std::string_view id);
  static ComponentError invalid_artifact(std::string_view component_id);
  static ComponentError multiple_artifacts(std::string_view component_id, std::string_view platform);
  static ComponentError no_artifact(std::string_view component_id);
  static ComponentError unsupported_platform(std::string_view what);
  static ComponentError unsafe_path(std::string_view path);
  static ComponentError malformed(std::string_view message);
  static ComponentError io(std::string_view system_text);
  static ComponentError size_mismatch(std::uint64_t expected, std::uint64_t actual);
  static ComponentError digest_mismatch();

  friend bool operator==(const ComponentError&, const ComponentError&) = default;
};

template <class T>
using ComponentResult = std::expected<T, ComponentError>;

// An Ed25519 public key: its 32-byte encoding, known to decode to a curve
// point. Cheap to copy; safe to share between threads.
class VerifyingKey {
 public:
  // `Malformed` "key must contain 32 bytes" for another length, "signature
  // error" for bytes that name no point of the curve.
  static ComponentResult<VerifyingKey> from_bytes(std::string_view bytes);

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

  // RFC 8032 Ed25519 as OpenSSL checks it: s must be below the group order,
  // [s]B - [k]A is encoded and compared with R byte for byte; no cofactor,
  // small-order keys and R values are not refused.
  bool verify(std::string_view message, std::span<const std::uint8_t, 64> signature) const;

  struct Key;

 private:
  VerifyingKey() = default;
  std::array<std::uint8_t, 32> bytes_{};
  std::shared_ptr<const Key> key_;
};

// Reads a catalogue from JSON bytes. Only the shape is checked here; a fault
// is `Malformed` with the reader's text and place.
ComponentResult<SignedComponentManifest> parse_signed_manifest(std::string_view bytes);

// Every rule of the catalogue, in order, then the signature. Changes nothing.
ComponentResult<void> verify_manifest_signature(const SignedComponentManifest& manifest, const VerifyingKey& key);

// The rules alone, without the signature: for a signer checking what it is
// about to sign.
ComponentResult<void> validate_manifest(const SignedComponentManifest& manifest);

// The compact JSON of the signed body (version and components), fields in
// declared order, absent optional fields left out, only JSON's mandatory
// escapes. Re-indenting, reordering keys or adding unknown keys does not
// change it.
std::string canonical_signed_bytes(const SignedComponentManifest& manifest);

// Accepts a relative path whose parts are plain names or "."; "/" and "\"
// both separate parts. Refuses the empty text, a leading separator, a drive
// letter and colon at the start, and any ".." part.
ComponentResult<void> validate_relative_path(std::string_view path);

}  // namespace components

template <>
struct base::json::Enum<components::ComponentOs> {
  static constexpr std::string_view name = "ComponentOs";
  static constexpr std::array values = {named("windows", components::ComponentOs::Windows),
                                        named("macos", components::ComponentOs::Macos),
                                        named("linux", components::ComponentOs::Linux)};
};

template <>
struct base::json::Enum<components::ComponentArch> {
  static constexpr std::string_view name = "ComponentArch";
  static constexpr std::array values = {named("x86_64", components::ComponentArch::X86_64),
                                        named("aarch64", components::ComponentArch::Aarch64)};
};

template <>
struct base::json::Record<components::ComponentArtifact> {
  using T = components::ComponentArtifact;
  static constexpr std::string_view name = "ComponentArtifact";
  static constexpr auto fields = std::tuple{
      field("path", &T::path),
      field("url", &T::url),
      field("size", &T::size),
      field("sha256", &T::sha256),
      field("archive_path", &T::archive_path).skip_none(),
      field("os", &T::os).skip_none(),
      field("arch", &T::arch).skip_none(),
  };
};

template <>
struct base::json::Record<components::Component> {
  using T = components::Component;
  static constexpr std::string_view name = "Component";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("title", &T::title),
      field("artifacts", &T::artifacts),
  };
};

template <>
struct base::json::Record<components::SignedComponentManifest> {
  using T = components::SignedComponentManifest;
  static constexpr std::string_view name = "SignedComponentManifest";
  static constexpr bool no_array_form = true;  // the document is an object
  static constexpr auto fields = std::tuple{
      field("version", &T::version),
      field("components", &T::components),
      field("signature", &T::signature),
  };
};
