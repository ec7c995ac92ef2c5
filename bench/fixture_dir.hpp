#pragma once
// The folder of a benchmark's generated files: the one named by
// --fixtures=DIR (kept, so that a script can hand a peer the very same
// files), else a temporary one removed at exit.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "temp_dir.hpp"

namespace bench {

inline std::optional<std::filesystem::path>& fixtures_flag() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

inline const std::filesystem::path& fixture_root() {
  static const std::filesystem::path root = [] {
    if (fixtures_flag()) {
      std::filesystem::create_directories(*fixtures_flag());
      return *fixtures_flag();
    }
    static base::testing::TempDir temp;
    return temp.path();
  }();
  return root;
}

// The arguments without --fixtures=DIR, which sets fixtures_flag().
inline std::vector<char*> take_fixtures_flag(int argc, char** argv) {
  constexpr std::string_view flag = "--fixtures=";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(flag)) fixtures_flag() = std::filesystem::path(argv[i] + flag.size());
    else rest.push_back(argv[i]);
  }
  return rest;
}

}  // namespace bench
