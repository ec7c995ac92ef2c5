#include <gtest/gtest.h>

#include <map>

#include "platform/shell/paths.hpp"

namespace platform::shell {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

struct PathCase {
  const char* what;
  std::map<std::string, std::string> env;
  // Expected data and cache directories, or the error text (prefix "!").
  std::string data;
  std::string cache;
};

TEST(ShellPaths, DataAndCacheDirectoryRule) {
  const PathCase cases[] = {
      {"smoke folder wins over everything",
       {{"TAVILUNE_SMOKE_DATA_DIR", "/tmp/smoke"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/home/u"}},
       "/tmp/smoke", "/tmp/smoke/caches"},
      {"relative smoke folder refused",
       {{"TAVILUNE_SMOKE_DATA_DIR", "smoke"}, {"HOME", "/home/u"}},
       "!Smoke data directory must be absolute", "!Smoke data directory must be absolute"},
      {"empty smoke folder refused",
       {{"TAVILUNE_SMOKE_DATA_DIR", ""}, {"HOME", "/home/u"}},
       "!Smoke data directory must be absolute", "!Smoke data directory must be absolute"},
      {"XDG folders",
       {{"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/home/u"}},
       "/d/com.tavilune.desktop", "/c/com.tavilune.desktop"},
      {"HOME fallback",
       {{"HOME", "/home/u"}},
       "/home/u/.local/share/com.tavilune.desktop", "/home/u/.cache/com.tavilune.desktop"},
      {"relative or empty XDG values count as unset",
       {{"XDG_DATA_HOME", "rel"}, {"XDG_CACHE_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.local/share/com.tavilune.desktop", "/home/u/.cache/com.tavilune.desktop"},
      {"only XDG_CACHE_HOME",
       {{"XDG_CACHE_HOME", "/c"}},
       "!no data directory: neither XDG_DATA_HOME nor HOME is set", "/c/com.tavilune.desktop"},
      {"nothing set",
       {},
       "!no data directory: neither XDG_DATA_HOME nor HOME is set",
       "!no cache directory: neither XDG_CACHE_HOME nor HOME is set"},
  };
  auto show = [](const base::Result<std::filesystem::path>& r) {
    return r ? r->string() : "!" + r.error();
  };
  for (const auto& c : cases) {
    const auto env = env_of(c.env);
    EXPECT_EQ(show(resolve_data_dir(env)), c.data) << c.what;
    EXPECT_EQ(show(resolve_cache_dir(env)), c.cache) << c.what;
  }
}

TEST(ShellPaths, CrashHookSeesTheSmokeValueUnchanged) {
  auto relative = find_data_dir(env_of({{"TAVILUNE_SMOKE_DATA_DIR", "rel/dir"}, {"HOME", "/h"}}));
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->path, "rel/dir");
  EXPECT_TRUE(relative->smoke);

  auto user = find_data_dir(env_of({{"HOME", "/h"}}));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->path, "/h/.local/share/com.tavilune.desktop");
  EXPECT_FALSE(user->smoke);

  EXPECT_FALSE(find_data_dir(env_of({})));
}

}  // namespace
}  // namespace platform::shell
