#pragma once
// The removal of leftovers that nobody must trip over but nobody waits for.
#include <filesystem>
#include <system_error>

namespace desktop {

// Removes the file (or empty folder) when it is there, ignoring every failure.
inline void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace desktop
