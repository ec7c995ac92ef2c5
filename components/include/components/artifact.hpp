#pragma once
// Operations on one artifact of a verified catalogue: which artifact serves
// a platform, and whether a file on disk is exactly the artifact.
#include <cstddef>
#include <filesystem>

#include "components/manifest.hpp"

namespace components {

// The platform this program is built for.
ComponentOs build_os();
ComponentArch build_arch();

// The component's first artifact whose os and arch are absent or equal to
// the given ones; `NoArtifact` with the component's id when none is.
ComponentResult<const ComponentArtifact*> select_platform_artifact(const Component& component, ComponentOs os,
                                                                   ComponentArch arch);

// Files are hashed through one buffer of this size.
inline constexpr std::size_t kVerifyBlockSize = 262144;

// The file has the artifact's size (checked first, without reading it) and
// SHA-256. `Io`, `SizeMismatch` or `DigestMismatch` otherwise. The path is
// taken as given: callers join it under the root after validate_relative_path.
ComponentResult<void> verify_artifact_file(const std::filesystem::path& path, const ComponentArtifact& artifact);

}  // namespace components
