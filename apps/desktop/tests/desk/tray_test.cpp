// The tray menu, the icon's clicks and the media keys against a fake engine
// that answers from a script and records what it is sent, with the
// published states recorded beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "desktop/desk/tray.hpp"
#include "platform/shell.hpp"
#include "temp_dir.hpp"

namespace desktop {
namespace {

using audio_engine::MusicCommand;
using audio_engine::PlaybackState;
using audio_engine::PlayerStateView;
using audio_engine::VoiceContext;
using platform::shell::ButtonState;
using platform::shell::MouseButton;
using platform::shell::ShortcutState;
using platform::shell::TrayClick;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The codes leave a gap: 132 lies between them, and the table of keys below uses it as a code that
// must send nothing.
constexpr std::uint32_t kPlayPause = 131;
constexpr std::uint32_t kNext = 134;
constexpr std::uint32_t kPrevious = 135;

// A safety net for waits on other threads, not a measurement.
constexpr std::chrono::seconds kWaitLimit{60};

// Without a track, current_track stays empty, which is what decides between PLAY and RESUME in the
// tray. The default revision of 7 differs from the 42 in FakePlayer's reply, so a test can tell
// the state asked for from the state replied.
PlayerStateView view(PlaybackState playback, bool track, std::uint64_t revision = 7) {
  PlayerStateView state;
  state.playback_state = playback;
  if (track) {
    state.current_track.emplace();
    state.current_track->title = "Cloud Dancer";
  }
  state.revision = revision;
  return state;
}

const MusicCommand kPlay{MusicCommand::Play{}};
const MusicCommand kPause{MusicCommand::Pause{}};
const MusicCommand kResume{MusicCommand::Resume{}};
const MusicCommand kNextCommand{MusicCommand::Next{}};
const MusicCommand kPreviousCommand{MusicCommand::Previous{}};

// The engine's answers are set by the test; everything asked of it and
// everything published is recorded.
struct FakePlayer {
  // Tests set state and reply before they call a handler. Left alone, the player is idle and
  // empty, and each command succeeds.
  base::Result<PlayerStateView> state = view(PlaybackState::Idle, false);
  base::Result<VoiceContext> reply = VoiceContext{"ok", view(PlaybackState::Playing, true, 42)};

  // Guards the records below, since the media key test calls the link from several threads at
  // once.
  std::mutex mutex;
  int state_requests = 0;
  std::vector<MusicCommand> sent;
  std::vector<PlayerStateView> emitted;

  // The functions capture this, so the player must outlive each use of its link.
  PlayerLink link() {
    return PlayerLink{
        .request_state =
            [this]() -> base::Result<PlayerStateView> {
              std::lock_guard lock(mutex);
              ++state_requests;
              return state;
            },
        .run_command =
            [this](MusicCommand command) -> base::Result<VoiceContext> {
              std::lock_guard lock(mutex);
              sent.push_back(std::move(command));
              return reply;
            },
        .emit_state =
            [this](const PlayerStateView& published) -> base::Result<void> {
              std::lock_guard lock(mutex);
              // The state is recorded before the failure is returned, so a test that sees a
              // published state also covers a handler whose publishing failed.
              emitted.push_back(published);
              return base::fail("no window");  // callers ignore it
            },
    };
  }
};

using base::testing::LogCapture;

// The shell is never run here: the handlers act on its "main" window directly. app_ is made from
// shell_, so shell_ has to be declared first.
class Tray : public ::testing::Test {
 protected:
  platform::shell::Shell shell_{platform::shell::ShellConfig{}};
  platform::shell::AppHandle app_ = shell_.handle();
  FakePlayer player_;

  // "visible minimized focused" as flags, e.g. "1 0 1".
  std::string main_state() {
    const auto state = *app_.window("main")->state();
    return fmt::format("{:d} {:d} {:d}", state.visible, state.minimized, state.focused);
  }
  // Returns the state after hiding and minimizing, so that a test can compare it with the state
  // after a click.
  std::string hidden_main() {
    auto window = app_.window("main");
    EXPECT_TRUE(window->hide());
    EXPECT_TRUE(window->minimize());
    return main_state();
  }
};

// Playing gives PAUSE whether or not there is a track. Otherwise the track decides: RESUME with
// one, PLAY without. A state that cannot be read also gives PLAY.
TEST_F(Tray, PlayPauseAsksTheStateAndSendsTheCommandItCalls) {
  struct Case {
    const char* name;
    base::Result<PlayerStateView> state;
    MusicCommand sent;
  };
  const Case cases[] = {
      {"state unreadable", base::fail("receiving on a closed channel"), kPlay},
      {"playing", view(PlaybackState::Playing, true), kPause},
      {"playing without a track", view(PlaybackState::Playing, false), kPause},
      {"paused with a track", view(PlaybackState::Paused, true), kResume},
      {"paused without a track", view(PlaybackState::Paused, false), kPlay},
      {"idle and empty", view(PlaybackState::Idle, false), kPlay},
      {"idle with a track", view(PlaybackState::Idle, true), kResume},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh player for each case keeps the count of requests and the list of commands from
    // adding up.
    FakePlayer player;
    player.state = c.state;
    handle_tray_menu(app_, "play-pause", player.link());
    EXPECT_EQ(player.state_requests, 1);
    EXPECT_THAT(player.sent, ElementsAre(c.sent));
    // PLAY goes without a query.
    if (auto* play = std::get_if<MusicCommand::Play>(&player.sent.at(0).action)) {
      EXPECT_FALSE(play->query);
    }
  }
}

TEST_F(Tray, CommandItemsPublishTheReplysStateOnceAndNothingWhenTheEngineRefuses) {
  for (const char* item : {"play-pause", "next"}) {
    SCOPED_TRACE(item);
    {
      FakePlayer player;
      handle_tray_menu(app_, item, player.link());
      ASSERT_EQ(player.emitted.size(), 1u);
      // For "play-pause" the state asked for is idle with revision 7, while the reply carries
      // revision 42; the published one must be the latter.
      EXPECT_EQ(player.emitted[0], player.reply->context);  // not the state asked before
    }
    {
      LogCapture log;
      FakePlayer player;
      // A refusal reaches the log with the engine's own text after the prefix, and the state that
      // "play-pause" had read before is not published in its place.
      player.reply = base::fail("это последний трек в списке");
      handle_tray_menu(app_, item, player.link());
      EXPECT_THAT(player.emitted, IsEmpty());
      EXPECT_THAT(log.lines(), ElementsAre("[tray] player command failed: это последний трек в списке"));
    }
  }
  FakePlayer player;
  handle_tray_menu(app_, "next", player.link());
  // "next" means the same in every state, so it is sent without asking.
  EXPECT_EQ(player.state_requests, 0);
  EXPECT_THAT(player.sent, ElementsAre(kNextCommand));
}

TEST_F(Tray, OpenAndTheLeftClickBringBackTheMainWindowOtherClicksDoNothing) {
  hidden_main();
  handle_tray_menu(app_, "open", player_.link());
  // The window was both hidden and minimized, so "1 0 1" shows that opening undoes both and gives
  // it the focus.
  EXPECT_EQ(main_state(), "1 0 1");

  // Only the release of the left button acts. If the press acted as well, one click would be
  // handled twice.
  for (TrayClick click : {TrayClick{MouseButton::Left, ButtonState::Down}, TrayClick{MouseButton::Right, ButtonState::Up},
                          TrayClick{MouseButton::Middle, ButtonState::Up}}) {
    const auto before = hidden_main();
    handle_tray_click(app_, click);
    EXPECT_EQ(main_state(), before);
  }
  hidden_main();
  handle_tray_click(app_, TrayClick{MouseButton::Left, ButtonState::Up});
  EXPECT_EQ(main_state(), "1 0 1");

  // Ids match exactly; nothing else reaches the engine.
  for (const char* id : {"Open", "next ", "play", ""}) handle_tray_menu(app_, id, player_.link());
  // player_ serves the whole test, so this also shows that "open" sent nothing to the engine.
  EXPECT_THAT(player_.sent, IsEmpty());
  EXPECT_EQ(player_.state_requests, 0);
}

TEST_F(Tray, IconHasItsIdTooltipAndMenuAndKeepsTheMenuOffTheLeftClick) {
  const auto config = tray_icon_config(app_);
  EXPECT_EQ(config.id, "tavilune-tray");
  EXPECT_EQ(config.tooltip, "Corvash · голосовое управление активно");
  EXPECT_FALSE(config.show_menu_on_left_click);
  std::vector<std::string> menu;
  // A divider is written as "---", so that one list checks ids, labels, order and the divider's
  // place.
  for (const auto& entry : config.menu) menu.push_back(entry.separator ? "---" : entry.id + "=" + entry.label);
  EXPECT_THAT(menu, ElementsAre("open=Открыть Corvash", "play-pause=Воспроизведение / пауза",
                                "next=Следующий трек", "---", "quit=Выйти"));
}

TEST(TrayInRunningShell, LeftClickShowsTheWindowWithoutTheMenuAndQuitEndsWithZero) {
  base::testing::TempDir data;
  platform::shell::ShellConfig config;
  // Replaces the environment for this shell: the smoke directory is the temporary folder and other
  // variables read as unset. The path is captured by value, so the function does not depend on
  // data.
  config.env = [dir = data.path().string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == platform::shell::kSmokeDirVariable) return dir;
    return std::nullopt;
  };
  platform::shell::Shell shell(std::move(config));
  const auto app = shell.handle();
  ASSERT_TRUE(app.create_tray(tray_icon_config(app)));
  // run() is given a thread of its own because it returns only when the shell ends. The future is
  // declared after shell, so its destructor, which waits for the task, comes while shell still
  // exists.
  auto exit_code = std::async(std::launch::async, [&shell] { return shell.run(); });

  ASSERT_TRUE(app.window("main")->hide());
  auto left = app.deliver_tray_click(TrayClick{MouseButton::Left, ButtonState::Up});
  ASSERT_TRUE(left);
  // False for the left click, in keeping with show_menu_on_left_click being false, and true for
  // the right click below.
  EXPECT_FALSE(*left);
  EXPECT_TRUE(app.window("main")->state()->visible);
  auto right = app.deliver_tray_click(TrayClick{MouseButton::Right, ButtonState::Up});
  ASSERT_TRUE(right);
  EXPECT_TRUE(*right);

  // Hidden again, so that quitting is tried with the main window out of sight.
  ASSERT_TRUE(app.window("main")->hide());
  EXPECT_TRUE(app.deliver_menu("quit"));
  // The wait is bounded, so a shell that does not quit is reported here before get() would block.
  ASSERT_EQ(exit_code.wait_for(kWaitLimit), std::future_status::ready);
  auto code = exit_code.get();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
}

TEST(MediaKeys, EachKeySendsItsCommandAndOnlyPlayPauseAsksTheState) {
  struct Case {
    const char* name;
    std::uint32_t code;
    base::Result<PlayerStateView> state;
    std::vector<MusicCommand> sent;
    int state_requests;
  };
  // Only a state read as playing gives PAUSE; anything else, an unreadable state included, gives
  // RESUME. The last column shows that next and previous do not ask.
  const Case cases[] = {
      {"play/pause while playing", kPlayPause, view(PlaybackState::Playing, true), {kPause}, 1},
      {"play/pause while paused", kPlayPause, view(PlaybackState::Paused, true), {kResume}, 1},
      // Unlike the tray: no PLAY; the engine's answer decides.
      {"play/pause with an empty player", kPlayPause, view(PlaybackState::Idle, false), {kResume}, 1},
      {"play/pause, state unreadable", kPlayPause, base::fail("sending on a closed channel"), {kResume}, 1},
      {"next", kNext, view(PlaybackState::Playing, true), {kNextCommand}, 0},
      {"previous", kPrevious, view(PlaybackState::Playing, true), {kPreviousCommand}, 0},
      {"another key", 132, view(PlaybackState::Playing, true), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlayer player;
    player.state = c.state;
    handle_media_key(player.link(), c.code);
    EXPECT_EQ(player.sent, c.sent);
    EXPECT_EQ(player.state_requests, c.state_requests);
    // Each accepted command publishes once, so the counts agree: 1 and 1 for a known key, 0 and 0
    // for code 132.
    EXPECT_EQ(player.emitted.size(), c.sent.size());
    // Code 132 publishes nothing, and then there is no first element to look at.
    if (!player.emitted.empty()) {
      EXPECT_EQ(player.emitted[0], player.reply->context);
    }
  }
}

TEST(MediaKeys, RefusedCommandIsLoggedAndNothingIsPublished) {
  LogCapture log;
  FakePlayer player;
  player.reply = base::fail("nothing is currently playing");
  handle_media_key(player.link(), kPrevious);
  EXPECT_THAT(player.emitted, IsEmpty());
  // Unlike the tray's line, this one has no "player command failed" between the tag and the
  // engine's text.
  EXPECT_THAT(log.lines(), ElementsAre("[media-keys] nothing is currently playing"));
}

TEST(MediaKeys, EveryPressGetsAThreadOfItsOwnAndAReleaseNone) {
  FakePlayer player;
  std::mutex mutex;
  std::condition_variable done;
  std::set<std::thread::id> threads;
  int handled = 0;
  // The count goes up only after handle_media_key has returned, so a count of 10 means that ten
  // commands have been sent and published.
  auto handle = [&](std::uint32_t code) {
    handle_media_key(player.link(), code);
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
    ++handled;
    // Notifying under the lock keeps the test from waking and destroying the condition variable
    // while this call is still using it.
    done.notify_all();
  };

  // The result tells whether a thread was started: false for a release, true for each press in the
  // loop.
  EXPECT_FALSE(start_media_key(ShortcutState::Released, kNext, handle));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(start_media_key(ShortcutState::Pressed, kNext, handle));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, kWaitLimit, [&] { return handled == 10; }));
  // The number of distinct ids is not checked, because an id may be used again once its thread has
  // ended. What must hold is that no handler ran on the test's thread.
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  std::lock_guard player_lock(player.mutex);
  // Ten presses send equal commands, so the order in which the threads ran does not matter.
  EXPECT_EQ(player.sent, std::vector<MusicCommand>(10, kNextCommand));
  EXPECT_EQ(player.emitted.size(), 10u);
}

}  // namespace
}  // namespace desktop
