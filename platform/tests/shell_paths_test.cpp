/*
 * Checks how the data, cache and downloads directories are worked out from environment variables,
 * without touching the real environment. The tests hand the path functions a lookup built from a
 * map, so a case is fully described by the variables it lists. The data and cache rules are
 * compared as plain path text in a table, while the downloads rule also depends on what exists on
 * disk and so runs inside a temporary folder. That last test changes its folder step by step, so
 * the order of its checks matters.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/shell/paths.hpp"

namespace platform::shell {
namespace {

// The returned lookup owns the map, so it stays usable after the caller's temporary is gone. A
// missing name gives nullopt but a name mapped to "" gives an empty string, which lets the cases
// tell unset from empty.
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
  // Folds a result into one string so that a single comparison covers success and failure.
  // Expected paths start with "/", so an error marked "!" cannot pass for one.
  auto show = [](const base::Result<std::filesystem::path>& r) {
    return r ? r->string() : "!" + r.error();
  };
  for (const auto& c : cases) {
    const auto env = env_of(c.env);
    // Data and cache are resolved separately because one can fail while the other succeeds, as
    // when only XDG_CACHE_HOME is set.
    EXPECT_EQ(show(resolve_data_dir(env)), c.data) << c.what;
    EXPECT_EQ(show(resolve_cache_dir(env)), c.cache) << c.what;
  }
}

// Unlike resolve_data_dir, which refuses a relative smoke folder, find_data_dir hands back
// "rel/dir" as it stands and flags it as smoke.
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

namespace platform::shell {
namespace {

// A fresh folder of the test's own, removed with it.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    // mkdtemp overwrites the X characters in place, so it needs a writable, named string rather
    // than a temporary's c_str().
    std::string templ = (std::filesystem::temp_directory_path() / "downloads-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

// An existing file is truncated, so a second call replaces the earlier settings. The temporary
// stream closes at the end of its statement, so the text is written out before the next lookup
// reads it.
void write_text(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(ShellPaths, DownloadsFolderFromUserDirsElseHome) {
  ScratchDir scratch;
  const auto home = scratch.path / "home";
  const auto config = scratch.path / "config";
  std::filesystem::create_directories(home / "Downloads");
  std::filesystem::create_directories(home / "Загрузки");
  std::filesystem::create_directories(scratch.path / "elsewhere");
  const std::string home_text = home.string();

  // Without a user-dirs file (or without the folder it names), ~/Downloads.
  EXPECT_EQ(downloads_dir(env_of({{"HOME", home_text}})), home / "Downloads");
  write_text(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n");
  EXPECT_EQ(downloads_dir(env_of({{"HOME", home_text}})), home / "Загрузки");

  write_text(config / "user-dirs.dirs",
             "# comment\nXDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_DOWNLOAD_DIR=\"" + (scratch.path / "elsewhere").string() +
                 "\"\n");
  // The file under XDG_CONFIG_HOME is used even though the one in ~/.config still names another
  // existing folder.
  EXPECT_EQ(downloads_dir(env_of({{"HOME", home_text}, {"XDG_CONFIG_HOME", config.string()}})),
            scratch.path / "elsewhere");
  write_text(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/missing\"\n");
  EXPECT_EQ(downloads_dir(env_of({{"HOME", home_text}, {"XDG_CONFIG_HOME", config.string()}})), home / "Downloads");

  // With the named folder missing and the fallback gone too, the answer is nullopt rather than a
  // path that does not exist.
  std::filesystem::remove(home / "Downloads");
  EXPECT_EQ(downloads_dir(env_of({{"HOME", home_text}, {"XDG_CONFIG_HOME", config.string()}})), std::nullopt);
  EXPECT_EQ(downloads_dir(env_of({})), std::nullopt);
}

}  // namespace
}  // namespace platform::shell
