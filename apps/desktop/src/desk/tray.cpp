/*
 * Connects the tray icon, its menu and the media keys to the audio engine and the main window.
 * Menu choices and keys are turned into a MusicCommand, sent through a PlayerLink, and the context
 * that comes back is emitted as the player's new state. The link is looked up again for each
 * choice or key, and without an engine the window and quit entries still work. The shell and the
 * desktop bus both end in the same handlers, the bus side by posting to the app's loop. Tray and
 * keys are each set up by one call, build_tray and register_media_keys, which park the bus objects
 * for the life of the process.
 */
#include "desktop/desk/tray.hpp"

#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>

#include "audio_engine/handle.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "desktop/desk/media_player.hpp"
#include "desktop/desk/status_notifier.hpp"

namespace desktop {

using audio_engine::MusicCommand;
using audio_engine::PlaybackState;
using audio_engine::PlayerStateView;
using audio_engine::VoiceContext;
using platform::shell::AppHandle;
using platform::shell::MenuEntry;

namespace {

constexpr std::string_view kProductName = "Corvash";

// The desktop's side of the tray and the keys lives as long as the process,
// like the tray icon itself: nothing here is ever torn down.
void keep_for_process(std::shared_ptr<void> object) {
  static std::mutex mutex;
  // The vector is made with new and never deleted, so no static destructor runs over the kept
  // objects at exit.
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(object));
}

// No engine means no link. Otherwise the two request callbacks share ownership of the handle, so
// it lives at least as long as any copy of them.
std::optional<PlayerLink> link_to_engine(const AppHandle& app, std::shared_ptr<audio_engine::EngineHandle> engine) {
  if (!engine) return std::nullopt;
  return PlayerLink{
      .request_state = [engine] { return audio_engine::request_player_state(*engine); },
      .run_command = [engine](MusicCommand command) {
        return audio_engine::request_run_command(*engine, std::move(command));
      },
      .emit_state = [app](const PlayerStateView& view) { return emit_player_state(app, view); },
  };
}

// Every field is taken from the one published snapshot, so state, progress and counters in a
// reading belong to the same moment.
bus::PlayerReading reading_of(const audio_engine::PublishedState& published) {
  return bus::PlayerReading{
      .state = audio_engine::published_view(published),
      .progress = audio_engine::published_progress(published),
      .speed = audio_engine::published_speed(published),
      .jumps = audio_engine::published_jumps(published),
      .sequence = audio_engine::published_sequence(published),
      .moves = audio_engine::published_moves(published),
  };
}

// On a desktop the keys reach the program as an MPRIS player: it reads and
// watches the engine's published state, and sends the engine the keys'
// commands and its own from the player's worker, one after another.
bus::MediaPlayerConfig media_player_config(const AppHandle& app) {
  // Null when the app holds no engine; the player is then still configured, but with less in it.
  auto engine = app.try_state<audio_engine::EngineHandle>();
  bus::MediaPlayerConfig config;
  config.identity = std::string(kProductName);
  // Both callbacks post to the app's loop and reuse the tray menu's handler, so raising or
  // quitting from the desktop does the same as the matching menu entry.
  config.raise = [app] { app.post([app] { handle_tray_menu(app, std::string(kTrayOpen)); }); };
  config.quit = [app] { app.post([app] { handle_tray_menu(app, std::string(kTrayQuit)); }); };
  // Without an engine the config carries just the identity, raise and quit; whatever reads or
  // steers playback stays unset.
  if (!engine) return config;
  config.read = [engine]() -> std::optional<bus::PlayerReading> {
    auto published = audio_engine::published_state(*engine);
    if (!published) return std::nullopt;
    return reading_of(*published);
  };
  config.watch = [engine](std::function<void(bus::PlayerReading)> tell) {
    return audio_engine::watch_published_state(
        *engine, [tell = std::move(tell)](const std::shared_ptr<const audio_engine::PublishedState>& published) {
          tell(reading_of(*published));
        });
  };
  // link_to_engine gives nothing only for a null engine, which the return above has ruled out, so
  // the optional can be dereferenced.
  config.player = *link_to_engine(app, engine);
  config.request_progress = [engine] {
    return audio_engine::request_engine<std::optional<audio_engine::PlaybackProgress>>(
        *engine, [](auto reply) { return audio_engine::msg::GetProgress{std::move(reply)}; });
  };
  config.set_speed = [engine](float speed) {
    return audio_engine::request_engine<void>(
        *engine, [&](auto reply) { return audio_engine::msg::SetSpeed{std::move(reply), speed}; });
  };
  return config;
}

}  // namespace

// The ids are what handle_tray_menu compares against: an entry added here does nothing until it
// gets a branch there. Both the shell's icon and the status notifier item take their menu from
// this list.
std::vector<MenuEntry> tray_menu() {
  return {
      MenuEntry::item(std::string(kTrayOpen), "Открыть Corvash"),
      MenuEntry::item(std::string(kTrayPlayPause), "Воспроизведение / пауза"),
      MenuEntry::item(std::string(kTrayNext), "Следующий трек"),
      MenuEntry::divider(),
      MenuEntry::item(std::string(kTrayQuit), "Выйти"),
  };
}

// Looked up on each call instead of being kept, so an engine that joins the app's state later is
// found by the next click or key.
std::optional<PlayerLink> player_link(const AppHandle& app) {
  return link_to_engine(app, app.try_state<audio_engine::EngineHandle>());
}

base::Result<void> emit_player_state(const AppHandle& app, const PlayerStateView& state) {
  return app.emit_json(kPlayerStateEvent, base::json::to_string(state));
}

void show_main_window(const AppHandle& app) {
  auto window = app.window(kMainWindow);
  // The three steps below run in order and their results are dropped, so one that fails does not
  // keep the others from being tried.
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

// ---- the tray ----

MusicCommand tray_play_pause_command(const base::Result<PlayerStateView>& state) {
  // When the state cannot be read the entry still does something: it asks for Play.
  if (!state) return {MusicCommand::Play{}};
  if (state->playback_state == PlaybackState::Playing) return {MusicCommand::Pause{}};
  // Resume needs a track to go on with. Paused with a track gives Resume, while stopped with none
  // gives Play.
  if (!state->current_track) return {MusicCommand::Play{}};
  return {MusicCommand::Resume{}};
}

// Only a successful reply carries a context to emit; after a failure the last emitted state stands
// and the error goes to the log.
void finish_tray_command(const PlayerLink& player, const base::Result<VoiceContext>& reply) {
  if (!reply) {
    base::log("[tray] ", "player command failed: {}", reply.error());
    return;
  }
  (void)player.emit_state(reply->context);
}

// An id that matches no branch is ignored. The play/pause branch makes two requests, first for the
// state and then for the command chosen from it.
void handle_tray_menu(const AppHandle& app, const std::string& id, const PlayerLink& player) {
  if (id == kTrayOpen) {
    show_main_window(app);
  } else if (id == kTrayPlayPause) {
    // The overload below passes an empty PlayerLink when there is no engine, and calling an empty
    // std::function would throw.
    if (!player.run_command) return;
    finish_tray_command(player, player.run_command(tray_play_pause_command(player.request_state())));
  } else if (id == kTrayNext) {
    if (!player.run_command) return;
    finish_tray_command(player, player.run_command({MusicCommand::Next{}}));
  } else if (id == kTrayQuit) {
    app.quit(0);
  }
}

void handle_tray_menu(const AppHandle& app, const std::string& id) {
  // The empty link stands in for a missing engine, so that open and quit, which do not use it,
  // keep working.
  handle_tray_menu(app, id, player_link(app).value_or(PlayerLink{}));
}

void handle_tray_click(const AppHandle& app, const platform::shell::TrayClick& click) {
  // Acting on the release alone makes one click, a press and a release, show the window once.
  if (click.button == platform::shell::MouseButton::Left && click.state == platform::shell::ButtonState::Up) {
    show_main_window(app);
  }
}

// The left click is kept for showing the window, which is why the menu is told not to open on it.
platform::shell::TrayIconConfig tray_icon_config(const AppHandle& app) {
  return platform::shell::TrayIconConfig{
      .id = std::string(kTrayId),
      .tooltip = std::string(kTrayTooltip),
      .icon = app.default_window_icon(),
      .menu = tray_menu(),
      .show_menu_on_left_click = false,
      .on_menu = [](const AppHandle& a, const std::string& id) { handle_tray_menu(a, id); },
      .on_click = handle_tray_click,
  };
}

base::Result<void> build_tray(const AppHandle& app) {
  // A failure of the shell's own icon ends the call with an error. A failure of the status
  // notifier item further down is only logged, and the result is still ok.
  if (auto created = app.create_tray(tray_icon_config(app)); !created) return created;
  // The desktop reaches the same handlers through the shell, on its loop;
  // the bus thread only posts and never waits for the engine.
  auto item = bus::StatusNotifierItem::start(bus::StatusNotifierConfig{
      .id = std::string(kTrayId),
      .title = std::string(kProductName),
      .tooltip = std::string(kTrayTooltip),
      .menu = tray_menu(),
      .on_click = [app](const platform::shell::TrayClick& click) {
        // The click is copied into the posted task, since the reference may be gone by the time
        // the loop runs it.
        app.post([app, click] { (void)app.deliver_tray_click(click); });
      },
      .on_menu = [app](const std::string& id) { app.post([app, id] { (void)app.deliver_menu(id); }); },
  });
  if (!item) {
    base::log("[tray] ", "the desktop cannot show the tray icon: {}", item.error());
  } else {
    // Without this the item would be destroyed when the function returns.
    keep_for_process(std::shared_ptr<bus::StatusNotifierItem>(std::move(*item)));
  }
  return base::ok();
}

// ---- the media keys ----

std::optional<MusicCommand> media_key_command(std::uint32_t code,
                                              const std::function<base::Result<PlayerStateView>()>& request_state) {
  // The names are bound by position, so kMediaKeys has to stay in the order play/pause, next,
  // previous.
  const auto& [play_pause, next, previous] = kMediaKeys;
  if (code == previous.code) return MusicCommand{MusicCommand::Previous{}};
  if (code == next.code) return MusicCommand{MusicCommand::Next{}};
  if (code == play_pause.code) {
    // The state is asked for only here; next and previous are decided without a request to the
    // engine.
    auto state = request_state();
    if (state && state->playback_state == PlaybackState::Playing) return MusicCommand{MusicCommand::Pause{}};
    // An unreadable state ends here too, so the key sends Resume where the tray's entry would send
    // Play.
    return MusicCommand{MusicCommand::Resume{}};
  }
  return std::nullopt;
}

void register_media_keys(const AppHandle& app) {
  // Results are collected first and reported after the player has started, so each key gets at
  // most one log line.
  std::vector<base::Result<void>> registered;
  for (const auto& key : kMediaKeys) registered.push_back(app.register_shortcut(key.name));
  auto player = bus::MediaPlayer::start(media_player_config(app));
  for (std::size_t i = 0; i < kMediaKeys.size(); ++i) {
    auto& result = registered[i];
    // A key counts as registered only if the player started as well. A key's own error is kept in
    // preference to the player's.
    if (result && !player) result = base::fail(player.error());
    if (!result) base::log("[media-keys] ", "could not register {}: {}", kMediaKeys[i].name, result.error());
  }
  if (!player) return;
  keep_for_process(std::shared_ptr<bus::MediaPlayer>(std::move(*player)));
}

bool start_media_key(platform::shell::ShortcutState state, std::uint32_t code,
                     std::function<void(std::uint32_t)> handle) {
  // The release of a key is ignored, so a press and its release send one command.
  if (state != platform::shell::ShortcutState::Pressed) return false;
  // The handler waits for the engine's replies, so it gets a thread of its own. It owns the
  // callback and the code, because the thread is detached and may outlive this call.
  auto thread = base::spawn_thread("", kMediaKeyStack, [handle = std::move(handle), code] { handle(code); });
  if (!thread) {
    base::log("[media-keys] ", "{}", thread.error());
    return false;
  }
  thread->detach();
  return true;
}

void on_media_shortcut(const AppHandle& app, const platform::shell::Shortcut& shortcut,
                       platform::shell::ShortcutState state) {
  // The app handle is captured by value for the same reason: the thread may still run after this
  // function has returned.
  start_media_key(state, shortcut.code, [app](std::uint32_t code) { handle_media_key(app, code); });
}

void handle_media_key(const PlayerLink& player, std::uint32_t code) {
  // A code outside kMediaKeys gives no command, and nothing is sent or emitted.
  auto command = media_key_command(code, player.request_state);
  if (!command) return;
  auto reply = player.run_command(std::move(*command));
  if (!reply) {
    base::log("[media-keys] ", "{}", reply.error());
    return;
  }
  (void)player.emit_state(reply->context);
}

void handle_media_key(const AppHandle& app, std::uint32_t code) {
  // Without an engine the key is dropped silently. This check is also what lets the overload above
  // call the link's functions without testing them.
  if (auto player = player_link(app)) handle_media_key(*player, code);
}

}  // namespace desktop
