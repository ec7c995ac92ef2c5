// The crash log: the entry's bytes, where it lands, and the hook chain; what
// a quit does to the music before the program ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "app/test_engine.hpp"
#include "desktop/app/lib.hpp"
#include "desktop/app/state.hpp"
#include "library/library_test_support.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

base::PanicInfo panic_at(std::optional<std::string> message) {
  return base::PanicInfo{std::move(message), {"apps/desktop/src/app/state.cpp", 42, 7}, "main"};
}

// Noon UTC on 1 January 2024.
constexpr std::int64_t kNoon2024 = 1704110400;

TEST(CrashLog, EntryHoldsTheTimeTheLocationAndAnyMessage) {
  struct Case {
    std::optional<std::string> message;
    std::int64_t secs;
    std::string entry;
  };
  // A missing message and an empty one give different entries. Without a message the line ends
  // after the column, while an empty one still adds the colon and then a blank line. A time before
  // 1970 is written as 0, so -5 gives "[0]".
  const Case cases[] = {
      {"Failed to setup app: Library migration required", kNoon2024,
       "[1704110400] panicked at apps/desktop/src/app/state.cpp:42:7:\nFailed to setup app: Library migration required\n"},
      {std::nullopt, kNoon2024, "[1704110400] panicked at apps/desktop/src/app/state.cpp:42:7\n"},
      {"", kNoon2024, "[1704110400] panicked at apps/desktop/src/app/state.cpp:42:7:\n\n"},
      {"before 1970", -5, "[0] panicked at apps/desktop/src/app/state.cpp:42:7:\nbefore 1970\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crash_log_entry(panic_at(c.message), c.secs), c.entry);
  }
}

// The lambda owns the map, so the lookup stays valid after the caller's argument is gone. A name
// that is not in the map reads as unset.
platform::shell::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

TEST(CrashLog, EntriesAreAppendedInAFolderMadeOnDemandBeforeThePreviousHookRuns) {
  base::testing::TempDir tmp;
  const auto dir = tmp.path() / "not" / "yet" / "there";
  // The clock counts milliseconds and the entry whole seconds. The extra 999 ms must be cut off
  // and not rounded up, so the first entry says 1704110400, and 1704110401 follows after one
  // second.
  base::ManualClock clock(kNoon2024 * 1000 + 999);
  std::vector<std::string> seen_by_previous;
  // The hook reads the log at the moment it is called, which is how the test sees that the entry
  // is on disk before the hook runs.
  base::PanicHook previous = [&](const base::PanicInfo& info) {
    seen_by_previous.push_back(info.message.value_or("<none>") + " | " + read_file(dir / "crash.log"));
  };
  const CrashLogEnv env{env_of({{"TAVILUNE_SMOKE_DATA_DIR", dir.string()}}), &clock};

  write_crash_log(panic_at("first"), previous, env);
  clock.advance(std::chrono::seconds(1));
  write_crash_log(panic_at(std::nullopt), previous, env);

  const std::string first = "[1704110400] panicked at apps/desktop/src/app/state.cpp:42:7:\nfirst\n";
  const std::string second = "[1704110401] panicked at apps/desktop/src/app/state.cpp:42:7\n";
  EXPECT_EQ(read_file(dir / "crash.log"), first + second);
  // The first call saw one entry and the second saw both, so the second write added to the file
  // and did not replace it.
  EXPECT_THAT(seen_by_previous, ::testing::ElementsAre("first | " + first, "<none> | " + first + second));
}

TEST(CrashLog, ALinkInItsPlaceIsNotWrittenThrough) {
  base::testing::TempDir tmp;
  const auto dir = tmp.path() / "data";
  const CrashLogEnv env{env_of({{"TAVILUNE_SMOKE_DATA_DIR", dir.string()}})};
  // This write makes the folder that the link is placed in below. The previous hook is empty here,
  // and the write has to cope with that.
  write_crash_log(panic_at("first"), {}, env);
  testing::write_file(tmp.path() / "mine.txt", "the user's own");
  // The log must go first, because create_symlink fails when its path already exists.
  fs::remove(dir / "crash.log");
  fs::create_symlink(tmp.path() / "mine.txt", dir / "crash.log");
  write_crash_log(panic_at("second"), {}, env);
  // Only the link's target is checked. What becomes of the second entry is left open.
  EXPECT_EQ(read_file(tmp.path() / "mine.txt"), "the user's own");
}

TEST(CrashLog, WithoutADataDirectoryOnlyThePreviousHookRuns) {
  int previous_calls = 0;
  write_crash_log(panic_at("lost"), [&](const base::PanicInfo&) { ++previous_calls; }, CrashLogEnv{env_of({})});
  EXPECT_EQ(previous_calls, 1);
}

TEST(CrashLog, AFolderThatCannotBeMadeLosesTheEntrySilently) {
  base::testing::TempDir tmp;
  testing::write_file(tmp.path() / "file", "not a folder");
  int previous_calls = 0;
  // The path runs through a regular file, so no folder can be created there.
  const CrashLogEnv env{env_of({{"TAVILUNE_SMOKE_DATA_DIR", (tmp.path() / "file" / "data").string()}})};
  write_crash_log(panic_at("lost"), [&](const base::PanicInfo&) { ++previous_calls; }, env);
  EXPECT_EQ(previous_calls, 1);
  EXPECT_EQ(read_file(tmp.path() / "file"), "not a folder");
}

TEST(CrashLog, WithoutOverrideTheEntryGoesToTheUsersDataFolder) {
  base::testing::TempDir tmp;
  const CrashLogEnv env{env_of({{"XDG_DATA_HOME", tmp.path().string()}})};
  write_crash_log(panic_at("here"), {}, env);
  // No clock is passed in, so the time in the entry is not known to the test and only its end is
  // compared.
  EXPECT_THAT(read_file(tmp.path() / "com.tavilune.desktop" / "crash.log"), ::testing::EndsWith(":\nhere\n"));
}

// The quit pauses what plays before the command channel closes; with
// nothing playing, or no engine at all, it returns at once.
TEST(Quit, PausesThePlayingTrack) {
  namespace ae = audio_engine;
  ae::Track track;
  track.id = base::Uuid::new_v4();
  track.title = "Song";
  track.artist = "Band";
  testing::TestEngine rig({{track, ae::PlaybackSource{ae::PlaybackSource::LocalFile{testing::tone_mp3("quit.mp3")}}}});
  base::testing::TempDir data;
  platform::shell::Shell shell(testing::smoke_shell_config(data.path()));
  const auto app = shell.handle();

  pause_for_quit(app);  // no application state yet

  auto state = std::make_shared<AppState>();
  // The state shares the rig's engine, so a pause made through the app handle shows up in
  // rig.state().
  state->engine = rig.engine;
  app.manage(state);
  pause_for_quit(app);  // nothing plays
  EXPECT_EQ(rig.state().playback_state, ae::PlaybackState::Idle);

  ASSERT_TRUE(ae::request_run_command(*rig.engine, ae::MusicCommand{ae::MusicCommand::Play{}}));
  // The track must really be playing at this point, or the check for Paused below would say
  // nothing about the quit.
  ASSERT_EQ(rig.state().playback_state, ae::PlaybackState::Playing);
  pause_for_quit(app);
  EXPECT_EQ(rig.state().playback_state, ae::PlaybackState::Paused);
}

}  // namespace
}  // namespace desktop
