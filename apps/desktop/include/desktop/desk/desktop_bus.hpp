#pragma once
// The tray icon and the media keys as a Linux desktop reaches them over the
// D-Bus session bus: a StatusNotifierItem with its menu (com.canonical.dbusmenu)
// and an MPRIS 2 player. Each serves its own connection on a thread of its
// own; the handlers run on that thread and must not wait for long.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/player.hpp"
#include "base/result.hpp"
#include "desktop/desk/tray.hpp"
#include "platform/shell/tray.hpp"

namespace desktop::bus {

inline constexpr std::string_view kStatusNotifierPath = "/StatusNotifierItem";
inline constexpr std::string_view kTrayMenuPath = "/MenuBar";
inline constexpr std::string_view kMprisName = "org.mpris.MediaPlayer2.corvash";
inline constexpr std::string_view kMprisPath = "/org/mpris/MediaPlayer2";

// The session bus, or (tests) the bus at `address`.
struct BusAddress {
  std::optional<std::string> address;
};

struct StatusNotifierSpec {
  std::string id;
  std::string title;
  std::string tooltip;
  std::vector<platform::shell::MenuEntry> menu;
  // A click on the icon (Activate: left, ContextMenu: right, SecondaryActivate: middle).
  std::function<void(const platform::shell::TrayClick&)> on_click;
  // A menu item chosen, by its id.
  std::function<void(const std::string&)> on_menu;
};

// The icon under "org.kde.StatusNotifierItem-<pid>-<n>", registered with the
// desktop's StatusNotifierWatcher now and whenever a watcher appears later.
class StatusNotifierItem {
 public:
  static base::Result<std::unique_ptr<StatusNotifierItem>> start(StatusNotifierSpec spec, BusAddress bus = {});
  ~StatusNotifierItem();
  const std::string& bus_name() const;

  struct Impl;

 private:
  explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What the player reads of the program without waiting for the engine.
struct PlayerReading {
  audio_engine::PlayerStateView state;
  std::optional<audio_engine::PlaybackProgress> progress;
  float speed = 1.0f;
};

struct MediaPlayerSpec {
  std::string identity;
  // PlayPause, Next and Previous, handed on as the name of the media key each
  // stands for. Called on the bus thread: it must return at once.
  std::function<void(std::string_view key)> on_key;
  // The player as it stands, read without waiting; none while the engine is
  // busy, and the last state shown stands in. Called on the bus thread.
  std::function<std::optional<PlayerReading>()> read;
  // The rest may wait for the engine: the player calls them on a worker
  // thread of its own, one call after another, never on the bus thread.
  PlayerLink player;
  std::function<base::Result<std::optional<audio_engine::PlaybackProgress>>()> request_progress;
  std::function<base::Result<void>(float speed)> set_speed;
  // Raise and Quit; each returns at once. None: CanRaise or CanQuit is false.
  std::function<void()> raise;
  std::function<void()> quit;
};

// The MPRIS 2 player: root and player interfaces, PropertiesChanged and
// Seeked. Values a client writes are clamped or refused before they reach
// the engine, and no call waits for it on the bus thread.
class MediaPlayer {
 public:
  static base::Result<std::unique_ptr<MediaPlayer>> start(MediaPlayerSpec spec, BusAddress bus = {});
  // Only the three keys, with nothing to show.
  static base::Result<std::unique_ptr<MediaPlayer>> start(std::string identity,
                                                          std::function<void(std::string_view key)> on_key,
                                                          BusAddress bus = {});
  // Waits for the call the worker is carrying out.
  ~MediaPlayer();

  // A state the program published. Returns at once (the engine thread calls
  // it); the clients hear of what changed in one signal for a burst.
  void show(const audio_engine::PlayerStateView& state);

  struct Impl;

 private:
  explicit MediaPlayer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop::bus
