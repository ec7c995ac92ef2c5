/*
 * Works out the data, cache and download folders from environment values, and the executable's
 * folder from /proc. The environment comes in as an EnvLookup, so callers decide where values are
 * read from. find_data_dir chooses between the smoke folder and the XDG one; both resolve
 * functions build on it and add the absolute-path check it leaves out. No folder is created here.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/shell/paths.hpp"

namespace platform::shell {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  // Copied because a later change to the environment may invalidate getenv's pointer. A variable
  // set to nothing gives an empty string, not nullopt.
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
  // Being set is enough: an empty value still selects smoke mode, and resolve_data_dir then
  // refuses it as not absolute.
  if (auto smoke = env(kSmokeDirVariable)) return DataDir{std::filesystem::path(*smoke), true};
  auto base = xdg_base(env, "XDG_DATA_HOME", ".local/share");
  if (!base) return base::fail("no data directory: neither XDG_DATA_HOME nor HOME is set");
  // With XDG_DATA_HOME unset and HOME=/home/u, this is /home/u/.local/share followed by
  // kAppIdentifier.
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
  // Smoke mode is tested first so that caches stay inside the smoke folder. A failed data lookup
  // is not an error here, since XDG_CACHE_HOME alone may be enough.
  if (auto data = find_data_dir(env); data && data->smoke) {
    if (refused_smoke(*data)) return base::fail(std::string(kSmokeNotAbsolute));
    return data->path / "caches";
  }
  auto base = xdg_base(env, "XDG_CACHE_HOME", ".cache");
  if (!base) return base::fail("no cache directory: neither XDG_CACHE_HOME nor HOME is set");
  return *base / kAppIdentifier;
}

namespace {

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload makes a missing or unreachable path answer false instead of throwing.
  return std::filesystem::is_directory(path, ec);
}

// XDG_DOWNLOAD_DIR as user-dirs.dirs writes it: a double-quoted path,
// absolute or beginning with "$HOME", backslash escapes allowed.
std::optional<std::filesystem::path> read_user_download_dir(const std::filesystem::path& file,
                                                            const std::string& home) {
  std::ifstream in(file);
  std::string line;
  std::optional<std::filesystem::path> found;
  // A file that could not be opened ends this loop at once, leaving nothing found.
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with(kKey)) continue;
    rest.remove_prefix(kKey.size());
    if (!rest.starts_with('"')) continue;
    rest.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // The character after a backslash is taken literally, so an escaped quote does not end the
      // value.
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        value += rest[++i];
      } else if (rest[i] == '"') {
        closed = true;
        break;
      } else {
        value += rest[i];
      }
    }
    // Skipping an unusable line keeps whatever an earlier valid one set.
    if (!closed) continue;
    // The slash keeps "$HOMEX/a" from matching. Dropping the five characters of "$HOME" turns
    // "$HOME/dl" into "/home/u/dl" when home is /home/u.
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      if (home.empty()) continue;
      value = home + value.substr(5);
    }
    if (!value.starts_with('/')) continue;
    found = std::filesystem::path(value);  // the last assignment counts, as in a shell
  }
  return found;
}

}  // namespace

std::optional<std::filesystem::path> downloads_dir(const EnvLookup& env) {
  const std::string home = env("HOME").value_or("");
  if (auto config = xdg_base(env, "XDG_CONFIG_HOME", ".config")) {
    // A configured folder that does not exist falls through to Downloads under HOME.
    if (auto dir = read_user_download_dir(*config / "user-dirs.dirs", home); dir && is_folder(*dir)) return dir;
  }
  if (!home.empty() && is_folder(std::filesystem::path(home) / "Downloads")) {
    return std::filesystem::path(home) / "Downloads";
  }
  return std::nullopt;
}

base::Result<std::filesystem::path> resource_dir() {
  std::error_code ec;
  // The link names the running binary whatever the working directory or argv[0].
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("cannot find the executable: " + ec.message());
  return exe.parent_path();
}

}  // namespace platform::shell
