/*
 * Picks a component's artifact for a platform and checks a file on disk against its size and
 * SHA-256. The platform is settled at compile time, so it is the build's target and not the
 * machine the program runs on. The choice is a pointer into the caller's component, while a failed
 * check or system call comes back as a ComponentError.
 */
#include "components/artifact.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/sha256.hpp"

namespace components {

ComponentOs build_os() {
#if defined(_WIN32)
  return ComponentOs::Windows;
#elif defined(__APPLE__)
  return ComponentOs::Macos;
#else
  return ComponentOs::Linux;
#endif
}

ComponentArch build_arch() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return ComponentArch::Aarch64;
#else
  return ComponentArch::X86_64;
#endif
}

// The pointer leads into component.artifacts and is valid only as long as that vector stays
// unchanged. In a catalogue that passed validate_manifest at most one artifact serves a platform,
// so order matters only for unchecked ones.
ComponentResult<const ComponentArtifact*> select_platform_artifact(const Component& component, ComponentOs os,
                                                                   ComponentArch arch) {
  for (const auto& artifact : component.artifacts) {
    if ((!artifact.os || *artifact.os == os) && (!artifact.arch || *artifact.arch == arch)) return &artifact;
  }
  return std::unexpected(ComponentError::no_artifact(component.id));
}

namespace {

ComponentError io_error(int errnum) { return ComponentError::io(base::os_error_text(errnum)); }

}  // namespace

ComponentResult<void> verify_artifact_file(const std::filesystem::path& path, const ComponentArtifact& artifact) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error(errno));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length != artifact.size) return std::unexpected(ComponentError::size_mismatch(artifact.size, length));

  base::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(io_error(errno));
  base::Sha256 hasher;
  std::vector<char> buffer(kVerifyBlockSize);
  // To the end of the file as it is now, even if it grew or shrank since
  // the size was compared.
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal arrived before any byte was read, so reading again loses nothing.
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  // Compared as text: an upper-case digest would not match, and validate_manifest admits only
  // lower case.
  if (base::hex_lower(hasher.finish()) != artifact.sha256) return std::unexpected(ComponentError::digest_mismatch());
  return {};
}

}  // namespace components
