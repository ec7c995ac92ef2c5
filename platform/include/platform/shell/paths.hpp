#pragma once
// Where the program keeps its files. One rule for the shell, the crash hook
// and the `kelo` client, so that they always agree on the folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace platform::shell {

inline constexpr std::string_view kAppIdentifier = "com.tavilune.desktop";
inline constexpr const char* kSmokeDirVariable = "TAVILUNE_SMOKE_DATA_DIR";
inline constexpr std::string_view kSmokeNotAbsolute = "Smoke data directory must be absolute";

// Reads one environment variable; tests pass a table instead of the process's.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

struct DataDir {
  std::filesystem::path path;
  // The folder came from TAVILUNE_SMOKE_DATA_DIR (set to any value, even an
  // empty or relative one: the crash hook writes there unchanged).
  bool smoke = false;
};

// The data directory as the variables name it, without judging a smoke value.
// Fails only when nothing names a folder (no override, no XDG_DATA_HOME, no HOME).
base::Result<DataDir> find_data_dir(const EnvLookup& env = process_env);

// The data directory of the running program: find_data_dir with a smoke value
// that is not absolute refused.
base::Result<std::filesystem::path> resolve_data_dir(const EnvLookup& env = process_env);

// The cache directory: the smoke folder's "caches", else XDG_CACHE_HOME or
// ~/.cache joined with the identifier.
base::Result<std::filesystem::path> resolve_cache_dir(const EnvLookup& env = process_env);

// The user's Downloads folder: XDG_DOWNLOAD_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs (~/.config by default; "$HOME/" expanded),
// else ~/Downloads; each only when it is a folder. None without either.
std::optional<std::filesystem::path> downloads_dir(const EnvLookup& env = process_env);

// The folder of the running executable.
base::Result<std::filesystem::path> resource_dir();

}  // namespace platform::shell
