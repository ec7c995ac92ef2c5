#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/shell/paths.hpp"

namespace platform::shell {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

namespace {

// XDG base directories must be absolute; an empty or relative value counts as
// unset, as the XDG rules say.
std::optional<std::filesystem::path> xdg_base(const EnvLookup& env, const char* variable,
                                              const char* home_relative) {
  if (auto value = env(variable); value && value->starts_with('/')) return *value;
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / home_relative;
  }
  return std::nullopt;
}

}  // namespace

base::Result<DataDir> find_data_dir(const EnvLookup& env) {
  if (auto smoke = env(kSmokeDirVariable)) return DataDir{std::filesystem::path(*smoke), true};
  auto base = xdg_base(env, "XDG_DATA_HOME", ".local/share");
  if (!base) return base::fail("no data directory: neither XDG_DATA_HOME nor HOME is set");
  return DataDir{*base / kAppIdentifier, false};
}

namespace {

// The running program takes a smoke folder only when it is absolute; the
// crash hook reads find_data_dir directly and writes wherever it points.
bool refused_smoke(const DataDir& dir) { return dir.smoke && !dir.path.native().starts_with('/'); }

}  // namespace

base::Result<std::filesystem::path> resolve_data_dir(const EnvLookup& env) {
  auto data = find_data_dir(env);
  if (!data) return base::fail(data.error());
  if (refused_smoke(*data)) return base::fail(std::string(kSmokeNotAbsolute));
  return data->path;
}

base::Result<std::filesystem::path> resolve_cache_dir(const EnvLookup& env) {
  if (auto data = find_data_dir(env); data && data->smoke) {
    if (refused_smoke(*data)) return base::fail(std::string(kSmokeNotAbsolute));
    return data->path / "caches";
  }
  auto base = xdg_base(env, "XDG_CACHE_HOME", ".cache");
  if (!base) return base::fail("no cache directory: neither XDG_CACHE_HOME nor HOME is set");
  return *base / kAppIdentifier;
}

base::Result<std::filesystem::path> resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("cannot find the executable: " + ec.message());
  return exe.parent_path();
}

}  // namespace platform::shell
