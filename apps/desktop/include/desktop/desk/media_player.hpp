#pragma once
// The media keys as a Linux desktop reaches them over the session bus: an
// MPRIS 2 player, with its root and player interfaces, PropertiesChanged and
// Seeked.
//
// Threads: the player serves its own connection on the "mpris-bus" thread,
// which answers property reads at once and hands every call that may wait
// for the engine to the "mpris-player" worker, in a line per client, one
// call of each client in turn; the engine's thread tells it of each state
// it publishes, and the "mpris-signals" thread gathers what changed into
// one signal for a burst. They share what is shown under one mutex, held
// only for short steps and never while waiting for the engine.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "base/result.hpp"
#include "desktop/desk/bus_loop.hpp"
#include "desktop/desk/tray.hpp"

namespace desktop::bus {

inline constexpr std::string_view kMprisName = "org.mpris.MediaPlayer2.corvash";
inline constexpr std::string_view kMprisPath = "/org/mpris/MediaPlayer2";
// The calls one client may have waiting for their answers; more are refused
// until some are answered, so that no client holds the player for the others.
inline constexpr std::size_t kCallsPerClient = 64;

// What the player reads of the program without waiting for the engine: a
// state the engine published.
struct PlayerReading {
  audio_engine::PlayerStateView state;
  std::optional<audio_engine::PlaybackProgress> progress;
  float speed = 1.0f;
  // How often the position moved other than by playing (a seek, a track
  // opened again), and which of the engine's states this is: a reading with
  // a smaller sequence than one already taken is older.
  std::uint64_t jumps = 0;
  std::uint64_t sequence = 0;
  // Whether Next and Previous would start another track now.
  audio_engine::Moves moves;
};

struct MediaPlayerConfig {
  std::string identity;
  // The player as it stands, read without waiting; none while the engine is
  // busy, and the last reading taken stands in. Called on the bus thread.
  std::function<std::optional<PlayerReading>()> read;
  // Has the engine tell the player of each state it publishes with something
  // new in it, whatever made the change; the player signals what the clients
  // see change. The call comes on the engine thread and returns at once. The
  // watch lasts as long as what `watch` returns.
  std::function<std::shared_ptr<void>(std::function<void(PlayerReading)>)> watch;
  // The rest may wait for the engine: the player calls them on its worker,
  // one call after another, never on the bus thread. PlayPause, Next and
  // Previous send the command of the media key each stands for and publish
  // its reply's state, as the keys do.
  PlayerLink player;
  std::function<base::Result<std::optional<audio_engine::PlaybackProgress>>()> request_progress;
  std::function<base::Result<void>(float speed)> set_speed;
  // Raise and Quit; each returns at once. None: CanRaise or CanQuit is false.
  std::function<void()> raise;
  std::function<void()> quit;
};

// Values a client writes are clamped or refused before they reach the
// engine, and no call waits for it on the bus thread.
class MediaPlayer {
 public:
  static base::Result<std::unique_ptr<MediaPlayer>> start(MediaPlayerConfig config, BusAddress bus = {});
  // Waits for the call the worker is carrying out.
  ~MediaPlayer();

  struct Impl;

 private:
  explicit MediaPlayer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop::bus
