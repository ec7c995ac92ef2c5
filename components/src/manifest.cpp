/*
 * Turns catalogue bytes into records, applies the catalogue's rules and checks its signature.
 * Parsing settles only the shape; verify_manifest_signature then runs validate_manifest, decodes
 * the signature and checks it over bytes written afresh from the records, not over the text that
 * was read. Checking stops at the first fault, so the order of the checks decides which error a
 * caller sees. Error texts are built in one place, the ComponentError factories, and no state
 * outlives a call.
 */
#include "components/manifest.hpp"

#include <fmt/format.h>

#include <array>
#include <set>
#include <utility>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace components {
namespace {

// What the signature covers: the catalogue without its signature.
struct SignedBody {
  std::uint32_t version = 0;
  std::vector<Component> components;
};

bool is_blank(std::string_view text) { return base::text::trim(text).empty(); }

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct Platform {
  ComponentOs os;
  ComponentArch arch;
};

// The order in which platforms are examined wherever they are examined in turn.
constexpr std::array<Platform, 6> kPlatforms = {{
    {ComponentOs::Windows, ComponentArch::X86_64},
    {ComponentOs::Windows, ComponentArch::Aarch64},
    {ComponentOs::Macos, ComponentArch::X86_64},
    {ComponentOs::Macos, ComponentArch::Aarch64},
    {ComponentOs::Linux, ComponentArch::X86_64},
    {ComponentOs::Linux, ComponentArch::Aarch64},
}};

// An absent os or arch matches any value. This is the same condition as in
// select_platform_artifact and must stay so, or validation would count other artifacts than
// selection finds.
bool serves(const ComponentArtifact& a, Platform p) {
  return (!a.os || *a.os == p.os) && (!a.arch || *a.arch == p.arch);
}

// A bad path is reported as UnsafePath with the path itself, while every other fault here, a bad
// archive_path included, is InvalidArtifact with the component's id.
ComponentResult<void> validate_artifact(const Component& component, const ComponentArtifact& artifact) {
  if (auto ok = validate_relative_path(artifact.path); !ok) return ok;
  if (artifact.archive_path && !validate_relative_path(*artifact.archive_path))
    return std::unexpected(ComponentError::invalid_artifact(component.id));
  if (!artifact.url.starts_with("https://") || artifact.size == 0 || !is_lower_hex_digest(artifact.sha256))
    return std::unexpected(ComponentError::invalid_artifact(component.id));
  return {};
}

// seen_ids holds views into the components' own id strings, so the manifest must outlive the set.
// The insert doubles as the test for duplicates: its second value is false when an earlier
// component had the same id.
ComponentResult<void> validate_component(const Component& component, std::set<std::string_view>& seen_ids) {
  if (is_blank(component.id) || is_blank(component.title) || !seen_ids.insert(component.id).second ||
      component.artifacts.empty())
    return std::unexpected(ComponentError::invalid_component(component.id));
  for (const auto& artifact : component.artifacts) {
    if (auto ok = validate_artifact(component, artifact); !ok) return ok;
  }
  // Counting per platform finds overlaps that comparing the fields would miss. With one artifact
  // for linux on any processor and another for linux on x86_64, the pair Linux and X86_64 counts 2
  // and the error names "linux-x86_64". A count of 0 is allowed here; select_platform_artifact
  // reports it when that platform is asked for.
  for (Platform p : kPlatforms) {
    std::size_t matching = 0;
    for (const auto& artifact : component.artifacts) matching += serves(artifact, p) ? 1 : 0;
    if (matching > 1) {
      return std::unexpected(ComponentError::multiple_artifacts(
          component.id, fmt::format("{}-{}", os_name(p.os), arch_name(p.arch))));
    }
  }
  return {};
}

}  // namespace
}  // namespace components

// The specialization belongs to base::json, so the components namespace is closed around it, and
// it has to stand before canonical_signed_bytes, which uses it.
template <>
struct base::json::Record<components::SignedBody> {
  using T = components::SignedBody;
  static constexpr std::string_view name = "SignedBody";
  // These names and their order go into the signed bytes; changing either makes existing
  // signatures fail.
  static constexpr auto fields = std::tuple{
      field("version", &T::version),
      field("components", &T::components),
  };
};

namespace components {

std::string_view os_name(ComponentOs os) {
  switch (os) {
    case ComponentOs::Windows: return "windows";
    case ComponentOs::Macos: return "macos";
    case ComponentOs::Linux: return "linux";
  }
  // Reached only by a value outside the enumeration. Leaving out a default case lets compilers
  // warn when a new enumerator is not handled.
  return "";
}

std::string_view arch_name(ComponentArch arch) {
  switch (arch) {
    case ComponentArch::X86_64: return "x86_64";
    case ComponentArch::Aarch64: return "aarch64";
  }
  return "";
}

// ---- errors ----

using K = ComponentError::Kind;

ComponentError ComponentError::unsupported_version(std::uint32_t version) {
  return {K::UnsupportedVersion, fmt::format("unsupported component manifest version {}", version)};
}
ComponentError ComponentError::no_components() { return {K::NoComponents, "component manifest has no components"}; }
ComponentError ComponentError::bad_signature() { return {K::BadSignature, "component manifest signature is invalid"}; }
ComponentError ComponentError::invalid_component(std::string_view id) {
  return {K::InvalidComponent, fmt::format("invalid component: {}", id)};
}
ComponentError ComponentError::invalid_artifact(std::string_view component_id) {
  return {K::InvalidArtifact, fmt::format("invalid component artifact: {}", component_id)};
}
ComponentError ComponentError::multiple_artifacts(std::string_view component_id, std::string_view platform) {
  return {K::MultipleArtifacts, fmt::format("component {} has multiple artifacts for {}", component_id, platform)};
}
ComponentError ComponentError::no_artifact(std::string_view component_id) {
  return {K::NoArtifact, fmt::format("no artifact for component {} on this platform", component_id)};
}
ComponentError ComponentError::unsupported_platform(std::string_view what) {
  return {K::UnsupportedPlatform, fmt::format("unsupported platform: {}", what)};
}
ComponentError ComponentError::unsafe_path(std::string_view path) {
  return {K::UnsafePath, fmt::format("unsafe relative component path: {}", path)};
}
ComponentError ComponentError::malformed(std::string_view message) {
  return {K::Malformed, fmt::format("malformed key, signature or manifest: {}", message)};
}
ComponentError ComponentError::io(std::string_view system_text) {
  return {K::Io, fmt::format("component I/O failed: {}", system_text)};
}
// The text gives the actual size first, the reverse of the parameters: (1000, 999) reads
// "component has 999 bytes instead of 1000".
ComponentError ComponentError::size_mismatch(std::uint64_t expected, std::uint64_t actual) {
  return {K::SizeMismatch, fmt::format("component has {} bytes instead of {}", actual, expected)};
}
ComponentError ComponentError::digest_mismatch() {
  return {K::DigestMismatch, "component SHA-256 does not match the signed manifest"};
}

// ---- reading and checking ----

ComponentResult<SignedComponentManifest> parse_signed_manifest(std::string_view bytes) {
  auto read = base::json::read_str<SignedComponentManifest>(bytes);
  if (!read) return std::unexpected(ComponentError::malformed(read.error().text()));
  return std::move(*read);
}

// The version comes first, since the other rules are those of version 1.
ComponentResult<void> validate_manifest(const SignedComponentManifest& manifest) {
  if (manifest.version != 1) return std::unexpected(ComponentError::unsupported_version(manifest.version));
  if (manifest.components.empty()) return std::unexpected(ComponentError::no_components());
  std::set<std::string_view> seen_ids;
  for (const auto& component : manifest.components) {
    if (auto ok = validate_component(component, seen_ids); !ok) return ok;
  }
  return {};
}

ComponentResult<void> verify_manifest_signature(const SignedComponentManifest& manifest, const VerifyingKey& key) {
  if (auto ok = validate_manifest(manifest); !ok) return ok;
  auto signature = base::base64_decode(manifest.signature);
  if (!signature) return std::unexpected(ComponentError::malformed(signature.error()));
  // Base64 that decodes to another length is Malformed, not BadSignature. The check also keeps the
  // copy below within its 64 bytes.
  if (signature->size() != 64) return std::unexpected(ComponentError::malformed("signature error"));
  std::array<std::uint8_t, 64> raw{};
  std::copy(signature->begin(), signature->end(), raw.begin());
  if (!key.verify(canonical_signed_bytes(manifest), raw)) return std::unexpected(ComponentError::bad_signature());
  return {};
}

// The signature cannot cover itself, so it is left out. sign_manifest and
// verify_manifest_signature both take their bytes from here and must go on doing so. Run
// validate_manifest first: a manifest of version 2 would give the same bytes as one of version 1.
std::string canonical_signed_bytes(const SignedComponentManifest& manifest) {
  // Version 1 is the only one that passes the checks, so it is always written so.
  return base::json::to_string(SignedBody{1, manifest.components});
}

ComponentResult<void> validate_relative_path(std::string_view path) {
  auto refuse = [&] { return std::unexpected(ComponentError::unsafe_path(path)); };
  if (path.empty() || path.front() == '/' || path.front() == '\\') return refuse();
  // Only a single letter before the colon counts as a drive: "C:x" is refused, "1:x" and "ab:c"
  // are not.
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (drive) return refuse();
  std::size_t start = 0;
  // Each part is compared whole, so "a/.." is refused at its second part while "..." and "..a"
  // pass. Empty parts, as in "a//b" or after a final separator, pass as well. After the last part
  // start becomes size + 1, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return refuse();
    start = end + 1;
  }
  return {};
}

}  // namespace components
