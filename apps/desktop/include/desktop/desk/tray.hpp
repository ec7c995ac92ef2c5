#pragma once
// The tray icon with its menu and the keyboard's media keys: both bring the
// program back or steer playback while the main window is hidden. They speak
// to the engine through its request functions, send one music command each
// and publish the reply's state as "player-state".
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/command.hpp"
#include "audio_engine/player.hpp"
#include "base/result.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/tray.hpp"

namespace desktop {

inline constexpr std::string_view kTrayId = "tavilune-tray";
inline constexpr std::string_view kTrayTooltip = "Corvash · голосовое управление активно";
inline constexpr std::string_view kPlayerStateEvent = "player-state";
inline constexpr std::string_view kMainWindow = "main";

// Menu item ids.
inline constexpr std::string_view kTrayOpen = "open";
inline constexpr std::string_view kTrayPlayPause = "play-pause";
inline constexpr std::string_view kTrayNext = "next";
inline constexpr std::string_view kTrayQuit = "quit";

struct MediaKey {
  std::string_view name;  // the shortcut facility's key name, as the log prints it
  std::uint32_t code;
};
inline constexpr std::array<MediaKey, 3> kMediaKeys = {{
    {"MediaPlayPause", 131},
    {"MediaTrackNext", 134},
    {"MediaTrackPrevious", 135},
}};

// Each press runs on a thread of its own, so that a busy engine never holds
// up the event loop.
inline constexpr std::size_t kMediaKeyStack = 2 * 1024 * 1024;

// The five menu entries, in order.
std::vector<platform::shell::MenuEntry> tray_menu();

// What the tray and the keys need of the player: the engine's state, one
// command, and publishing a state. The program's link goes to the engine the
// setup stores as managed state beside AppState, and to emit_player_state;
// tests put fakes in.
struct PlayerLink {
  std::function<base::Result<audio_engine::PlayerStateView>()> request_state;
  std::function<base::Result<audio_engine::VoiceContext>(audio_engine::MusicCommand)> run_command;
  std::function<base::Result<void>(const audio_engine::PlayerStateView&)> emit_state;
};

// The program's link; none while the engine is not stored.
std::optional<PlayerLink> player_link(const platform::shell::AppHandle& app);

// Sends "player-state" with `state` to every window and listener.
base::Result<void> emit_player_state(const platform::shell::AppHandle& app,
                                     const audio_engine::PlayerStateView& state);

// Unminimizes, shows and focuses "main", each step's failure ignored.
void show_main_window(const platform::shell::AppHandle& app);

// ---- the tray ----

// The command the play-pause item sends for the engine's answer to a state
// request.
audio_engine::MusicCommand tray_play_pause_command(const base::Result<audio_engine::PlayerStateView>& state);

// The menu handler. Waits for the engine on the calling (event-loop) thread.
void handle_tray_menu(const platform::shell::AppHandle& app, const std::string& id);
void handle_tray_menu(const platform::shell::AppHandle& app, const std::string& id, const PlayerLink& player);
// Logs a failed reply; publishes a successful one's state.
void finish_tray_command(const PlayerLink& player, const base::Result<audio_engine::VoiceContext>& reply);
// The icon's click handler: a released left button shows the main window.
void handle_tray_click(const platform::shell::AppHandle& app, const platform::shell::TrayClick& click);

// The tray icon as the shell takes it: id, tooltip, menu, both handlers, the
// window icon when there is one; the menu opens on the context click only.
platform::shell::TrayIconConfig tray_icon_config(const platform::shell::AppHandle& app);

// Creates the tray icon (the shell's error when it cannot), then shows it on
// the desktop when a session bus is there; a desktop that cannot show it is
// logged and does not fail.
base::Result<void> build_tray(const platform::shell::AppHandle& app);

// ---- the media keys ----

// The command for a key code; none for a code that is no media key.
// `request_state` is asked only for the play/pause key.
std::optional<audio_engine::MusicCommand> media_key_command(
    std::uint32_t code, const std::function<base::Result<audio_engine::PlayerStateView>()>& request_state);

// Registers the three keys with the shell and, on a desktop, as an MPRIS
// player; each key that cannot be registered is logged, and the others still
// are.
void register_media_keys(const platform::shell::AppHandle& app);

// The shell's shortcut handler: a press starts handle_media_key on a new
// thread and returns at once; a release does nothing.
void on_media_shortcut(const platform::shell::AppHandle& app, const platform::shell::Shortcut& shortcut,
                       platform::shell::ShortcutState state);
// The same with the work of a press given: true when its thread started.
bool start_media_key(platform::shell::ShortcutState state, std::uint32_t code,
                     std::function<void(std::uint32_t)> handle);

void handle_media_key(const platform::shell::AppHandle& app, std::uint32_t code);
void handle_media_key(const PlayerLink& player, std::uint32_t code);

}  // namespace desktop
