#include "desktop/desk/media_player.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>
#include <utility>
#include <vector>

#include "audio_engine/backend/output.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace desktop::bus {

namespace {

using audio_engine::MusicCommand;
using audio_engine::PlaybackProgress;
using audio_engine::PlaybackState;
using audio_engine::PlayerStateView;
using audio_engine::RepeatMode;

constexpr const char* kMprisRoot = "org.mpris.MediaPlayer2";
constexpr const char* kMprisPlayer = "org.mpris.MediaPlayer2.Player";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kNotSupported = "org.freedesktop.DBus.Error.NotSupported";
constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
constexpr std::string_view kTrackPathPrefix = "/com/tavilune/desktop/track/";
constexpr double kMinimumRate = audio_engine::kMinSpeed;
constexpr double kMaximumRate = audio_engine::kMaxSpeed;
// Calls waiting for the engine beyond this are refused, so that a client
// cannot pile up work while the engine is busy.
constexpr std::size_t kMaxPendingCalls = 64;
// States published together (key presses in a row, a command and the track
// it starts) reach the clients as one signal.
constexpr std::chrono::milliseconds kSettle{25};

using Metadata = std::map<std::string, sdbus::Variant>;

// A track's id as an object path: the UUID's hex digits, '-' made '_'.
std::string track_path(const base::Uuid& id) {
  std::string path(kTrackPathPrefix);
  for (char c : id.to_string()) path += c == '-' ? '_' : c;
  return path;
}

std::int64_t micros(std::uint64_t ms) {
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  return static_cast<std::int64_t>(std::min(ms, kMaxMs)) * 1000;
}

std::string status_text(PlaybackState state) {
  switch (state) {
    case PlaybackState::Playing: return "Playing";
    case PlaybackState::Paused: return "Paused";
    case PlaybackState::Idle: break;
  }
  return "Stopped";
}

std::string loop_text(RepeatMode mode) {
  switch (mode) {
    case RepeatMode::Track: return "Track";
    case RepeatMode::Queue: return "Playlist";
    case RepeatMode::Off: break;
  }
  return "None";
}

std::optional<RepeatMode> loop_mode(std::string_view text) {
  if (text == "None") return RepeatMode::Off;
  if (text == "Track") return RepeatMode::Track;
  if (text == "Playlist") return RepeatMode::Queue;
  return std::nullopt;
}

// The player's properties as the clients see them.
struct Shown {
  std::string status = "Stopped";
  std::optional<base::Uuid> track;
  std::string title;
  std::string artist;
  std::optional<std::int64_t> length_us;
  std::optional<std::string> art_url;
  double volume = 1.0;
  std::string loop = "None";
  bool shuffle = false;
  double rate = 1.0;
  bool can_seek = false;
  bool operator==(const Shown&) const = default;

  Metadata metadata() const {
    Metadata m;
    m["mpris:trackid"] = sdbus::Variant(sdbus::ObjectPath(track ? track_path(*track) : kNoTrack));
    if (!track) return m;
    if (length_us) m["mpris:length"] = sdbus::Variant(*length_us);
    m["xesam:title"] = sdbus::Variant(title);
    m["xesam:artist"] = sdbus::Variant(std::vector<std::string>{artist});
    if (art_url) m["mpris:artUrl"] = sdbus::Variant(*art_url);
    return m;
  }

  // The signalled properties whose value differs from `before`'s.
  std::map<std::string, sdbus::Variant> changed_since(const Shown& before) const {
    std::map<std::string, sdbus::Variant> changed;
    if (status != before.status) changed["PlaybackStatus"] = sdbus::Variant(status);
    if (track != before.track || title != before.title || artist != before.artist || length_us != before.length_us ||
        art_url != before.art_url)
      changed["Metadata"] = sdbus::Variant(metadata());
    if (volume != before.volume) changed["Volume"] = sdbus::Variant(volume);
    if (loop != before.loop) changed["LoopStatus"] = sdbus::Variant(loop);
    if (shuffle != before.shuffle) changed["Shuffle"] = sdbus::Variant(shuffle);
    if (rate != before.rate) changed["Rate"] = sdbus::Variant(rate);
    if (can_seek != before.can_seek) changed["CanSeek"] = sdbus::Variant(can_seek);
    return changed;
  }
};

}  // namespace

struct MediaPlayer::Impl {
  MediaPlayerConfig config;
  BusLoop loop;
  std::unique_ptr<sdbus::IObject> object;

  std::mutex mutex;
  std::condition_variable signal_wake;
  std::condition_variable work_wake;
  // Under `mutex`: the newest reading taken (its state, speed, jumps and the
  // progress with the track it was read for), what was last signalled, and
  // the work waiting for the worker.
  PlayerStateView latest;
  float speed = 1.0f;
  std::uint64_t jumps = 0;
  std::optional<std::uint64_t> sequence;
  std::optional<std::pair<base::Uuid, PlaybackProgress>> progress;
  Shown signalled;
  std::uint64_t signalled_jumps = 0;
  bool dirty = false;
  std::deque<std::function<void()>> calls;
  bool stopping = false;

  // The engine's calls; let go first, so that none comes into a player
  // being taken down.
  std::shared_ptr<void> watching;
  base::Thread signaller;
  base::Thread worker;

  ~Impl() {
    watching.reset();
    loop.stop();
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    signal_wake.notify_all();
    work_wake.notify_all();
    if (signaller.joinable()) signaller.join();
    if (worker.joinable()) worker.join();
  }

  // ---- what is shown ----

  Shown shown_locked() const {
    Shown s;
    s.status = status_text(latest.playback_state);
    s.volume = std::isfinite(latest.volume) ? std::clamp(static_cast<double>(latest.volume), 0.0, 1.0) : 1.0;
    s.loop = loop_text(latest.repeat);
    s.shuffle = latest.shuffle;
    s.rate = speed;
    if (const auto& t = latest.current_track) {
      s.track = t->id;
      s.title = t->title;
      s.artist = t->artist;
      if (t->artwork_url && !t->artwork_url->empty()) s.art_url = t->artwork_url;
      if (progress && progress->first == t->id && progress->second.duration_ms && !latest.loading)
        s.length_us = micros(*progress->second.duration_ms);
      s.can_seek = s.length_us.has_value() && *s.length_us > 0;
    }
    return s;
  }

  // Takes a reading unless a later one was taken already (a read on the bus
  // thread can overtake the engine's own call).
  void take_locked(PlayerReading reading) {
    if (sequence && reading.sequence < *sequence) return;
    sequence = reading.sequence;
    latest = std::move(reading.state);
    speed = reading.speed;
    jumps = reading.jumps;
    if (reading.progress && latest.current_track) progress.emplace(latest.current_track->id, *reading.progress);
  }

  // Reads the player now; the last reading taken stands in while the engine
  // is busy.
  Shown current() {
    auto reading = config.read ? config.read() : std::nullopt;
    std::lock_guard lock(mutex);
    if (reading) take_locked(std::move(*reading));
    return shown_locked();
  }

  // A getter's value: what is shown now.
  template <class F>
  auto shown(F f) {
    return f(current());
  }

  // The position in the last reading, for the shown track.
  std::int64_t position_locked() const {
    const auto& t = latest.current_track;
    if (!t || !progress || progress->first != t->id) return 0;
    return micros(progress->second.position_ms);
  }

  // A state the engine published: called on the engine thread, so it only
  // takes the reading and wakes the signaller.
  void told(PlayerReading reading) {
    std::lock_guard lock(mutex);
    take_locked(std::move(reading));
    dirty = true;
    signal_wake.notify_one();
  }

  void signal_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      signal_wake.wait(lock, [&] { return stopping || dirty; });
      if (stopping) return;
      // What comes within the settle (key presses in a row, a command and
      // the track it starts) goes out as one signal.
      signal_wake.wait_for(lock, kSettle, [&] { return stopping; });
      if (stopping) return;
      dirty = false;
      lock.unlock();
      Shown now = current();
      lock.lock();
      Shown before = std::exchange(signalled, now);
      // The position jumped on the same track: a seek, or the track began
      // again. A new track starts at its beginning and needs no Seeked.
      const bool seeked = jumps != std::exchange(signalled_jumps, jumps) && now.track && now.track == before.track;
      const std::int64_t position = position_locked();
      lock.unlock();
      emit_changes(now.changed_since(before));
      if (seeked) emit_seeked(position);
      lock.lock();
    }
  }

  void emit_changes(const std::map<std::string, sdbus::Variant>& changed) {
    if (changed.empty()) return;
    try {
      auto signal = object->createSignal(kPropertiesInterface, "PropertiesChanged");
      signal << std::string(kMprisPlayer) << changed << std::vector<std::string>{};
      object->emitSignal(signal);
    } catch (const sdbus::Error& error) {
      base::log("[media-keys] ", "PropertiesChanged not sent: {}", error_text(error));
    }
  }

  void emit_seeked(std::int64_t position) {
    try {
      object->emitSignal("Seeked").onInterface(kMprisPlayer).withArguments(position);
    } catch (const sdbus::Error& error) {
      base::log("[media-keys] ", "Seeked not sent: {}", error_text(error));
    }
  }

  // ---- the worker ----

  // Called on the bus thread: hands the call to the worker, or refuses it
  // when too many wait already.
  void queue(std::function<void()> call) {
    std::lock_guard lock(mutex);
    if (calls.size() >= kMaxPendingCalls) throw sdbus::Error(kLimitsExceeded, "the player is busy");
    calls.push_back(std::move(call));
    work_wake.notify_one();
  }

  void work_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      work_wake.wait(lock, [&] { return stopping || !calls.empty(); });
      if (stopping) return;
      auto call = std::move(calls.front());
      calls.pop_front();
      lock.unlock();
      call();
      lock.lock();
    }
  }

  // The rest runs on the worker.

  base::Result<PlayerStateView> request_state() const {
    if (!config.player.request_state) return base::fail("no player");
    return config.player.request_state();
  }

  std::optional<PlaybackProgress> request_progress() const {
    if (!config.request_progress) return std::nullopt;
    auto progress = config.request_progress();
    if (!progress) return std::nullopt;
    return *progress;
  }

  bool run(MusicCommand command) {
    if (!config.player.run_command) return false;
    auto reply = config.player.run_command(std::move(command));
    if (!reply) {
      base::log("[media-keys] ", "{}", reply.error());
      return false;
    }
    if (config.player.emit_state) (void)config.player.emit_state(reply->context);
    return true;
  }

  // A media key's command, and its state published after it as the keys do.
  void press(std::uint32_t code) const {
    if (config.player.run_command) handle_media_key(config.player, code);
  }

  void play() {
    auto state = request_state();
    if (state && state->playback_state == PlaybackState::Playing) return;
    run(tray_play_pause_command(state));
  }

  void pause() {
    auto state = request_state();
    if (state && state->playback_state == PlaybackState::Playing) run({MusicCommand::Pause{}});
  }

  // Seeked follows from the engine's published jumps.
  void seek_to(std::uint64_t ms) { run({MusicCommand::Seek{ms}}); }

  // No stop in the engine: a pause at the track's start, where Play begins
  // it again.
  void stop() {
    auto state = request_state();
    if (!state || !state->current_track) return;
    if (state->playback_state == PlaybackState::Playing && !run({MusicCommand::Pause{}})) return;
    seek_to(0);
  }

  void seek_by(std::int64_t offset_us) {
    if (!current().can_seek) return;
    auto progress = request_progress();
    if (!progress) return;
    const std::int64_t now_us = micros(progress->position_ms);
    const std::int64_t target_us =
        offset_us > 0 ? (now_us > std::numeric_limits<std::int64_t>::max() - offset_us ? std::numeric_limits<std::int64_t>::max()
                                                                                      : now_us + offset_us)
                      : std::max<std::int64_t>(0, now_us + offset_us);
    // Past the end is the next track, as the interface has it.
    if (progress->duration_ms && target_us > micros(*progress->duration_ms)) {
      run({MusicCommand::Next{}});
      return;
    }
    seek_to(static_cast<std::uint64_t>(target_us / 1000));
  }

  void set_position(const std::string& track, std::int64_t position_us) {
    if (!current().can_seek) return;
    auto state = request_state();
    if (!state || !state->current_track || track_path(state->current_track->id) != track) return;
    auto progress = request_progress();
    if (!progress || (progress->duration_ms && position_us > micros(*progress->duration_ms))) return;
    seek_to(static_cast<std::uint64_t>(position_us / 1000));
  }

  void set_rate(double rate) {
    if (!config.set_speed) return;
    if (auto done = config.set_speed(static_cast<float>(rate)); !done) base::log("[media-keys] ", "{}", done.error());
  }

  // ---- the interfaces ----

  void register_player() {
    auto& o = *object;
    using sdbus::Flags;
    auto constant = [&](const char* interface, const char* name, auto value) {
      o.registerProperty(name)
          .onInterface(interface)
          .withGetter([value] { return value; })
          .withUpdateBehavior(Flags::CONST_PROPERTY_VALUE);
    };

    // The root interface.
    o.registerMethod("Raise").onInterface(kMprisRoot).implementedAs([this] {
      if (config.raise) config.raise();
    });
    o.registerMethod("Quit").onInterface(kMprisRoot).implementedAs([this] {
      if (config.quit) config.quit();
    });
    constant(kMprisRoot, "CanQuit", static_cast<bool>(config.quit));
    constant(kMprisRoot, "CanRaise", static_cast<bool>(config.raise));
    constant(kMprisRoot, "HasTrackList", false);
    constant(kMprisRoot, "Identity", config.identity);
    // Nothing is opened by address, so no scheme and no type is offered.
    constant(kMprisRoot, "SupportedUriSchemes", std::vector<std::string>{});
    constant(kMprisRoot, "SupportedMimeTypes", std::vector<std::string>{});

    // The three keys, exactly as the keyboard's, on the worker like the rest.
    const auto& [play_pause, next, previous] = kMediaKeys;
    const std::pair<const char*, std::uint32_t> keys[] = {
        {"PlayPause", play_pause.code}, {"Next", next.code}, {"Previous", previous.code}};
    for (const auto& [method, code] : keys) {
      o.registerMethod(method).onInterface(kMprisPlayer).implementedAs([this, code] { queue([this, code] { press(code); }); });
    }

    o.registerMethod("Play").onInterface(kMprisPlayer).implementedAs([this] { queue([this] { play(); }); });
    o.registerMethod("Pause").onInterface(kMprisPlayer).implementedAs([this] { queue([this] { pause(); }); });
    o.registerMethod("Stop").onInterface(kMprisPlayer).implementedAs([this] { queue([this] { stop(); }); });
    o.registerMethod("Seek")
        .onInterface(kMprisPlayer)
        .withInputParamNames("Offset")
        .implementedAs([this](std::int64_t offset) { queue([this, offset] { seek_by(offset); }); });
    o.registerMethod("SetPosition")
        .onInterface(kMprisPlayer)
        .withInputParamNames("TrackId", "Position")
        .implementedAs([this](const sdbus::ObjectPath& track, std::int64_t position) {
          // Before the start is out of range, as the interface says.
          if (position < 0) return;
          queue([this, track = std::string(track), position] { set_position(track, position); });
        });
    o.registerMethod("OpenUri").onInterface(kMprisPlayer).withInputParamNames("Uri").implementedAs(
        [](const std::string&) { throw sdbus::Error(kNotSupported, "no URI scheme is supported"); });
    o.registerSignal("Seeked").onInterface(kMprisPlayer).withParameters<std::int64_t>("Position");

    o.registerProperty("PlaybackStatus").onInterface(kMprisPlayer).withGetter([this] {
      return shown([](const Shown& s) { return s.status; });
    });
    o.registerProperty("LoopStatus")
        .onInterface(kMprisPlayer)
        .withGetter([this] { return shown([](const Shown& s) { return s.loop; }); })
        .withSetter([this](const std::string& text) {
          auto mode = loop_mode(text);
          if (!mode) throw sdbus::Error(kInvalidArgs, fmt::format("no loop status {}", text));
          queue([this, mode = *mode] { run({MusicCommand::Repeat{mode}}); });
        });
    o.registerProperty("Rate")
        .onInterface(kMprisPlayer)
        .withGetter([this] { return shown([](const Shown& s) { return s.rate; }); })
        .withSetter([this](const double& rate) {
          if (!std::isfinite(rate)) throw sdbus::Error(kInvalidArgs, "the rate is not a number");
          // A rate of 0 is a pause, as the interface has it.
          if (rate == 0.0) return queue([this] { pause(); });
          if (rate < kMinimumRate || rate > kMaximumRate)
            throw sdbus::Error(kInvalidArgs, fmt::format("the rate must lie from {} to {}", kMinimumRate, kMaximumRate));
          queue([this, rate] { set_rate(rate); });
        });
    o.registerProperty("Shuffle")
        .onInterface(kMprisPlayer)
        .withGetter([this] { return shown([](const Shown& s) { return s.shuffle; }); })
        .withSetter([this](const bool& enabled) {
          queue([this, enabled] { run({MusicCommand::Shuffle{enabled}}); });
        });
    o.registerProperty("Metadata").onInterface(kMprisPlayer).withGetter([this] {
      return shown([](const Shown& s) { return s.metadata(); });
    });
    o.registerProperty("Volume")
        .onInterface(kMprisPlayer)
        .withGetter([this] { return shown([](const Shown& s) { return s.volume; }); })
        .withSetter([this](const double& volume) {
          if (!std::isfinite(volume)) throw sdbus::Error(kInvalidArgs, "the volume is not a number");
          // Below 0 is silence; the engine has no gain above 1.
          const auto level = static_cast<float>(std::clamp(volume, 0.0, 1.0));
          queue([this, level] { run({MusicCommand::SetVolume{level}}); });
        });
    // Read when asked; clients work it out between Seeked signals.
    o.registerProperty("Position")
        .onInterface(kMprisPlayer)
        .withGetter([this] {
          current();
          std::lock_guard lock(mutex);
          return position_locked();
        })
        .withUpdateBehavior(Flags::EMITS_NO_SIGNAL);
    constant(kMprisPlayer, "MinimumRate", kMinimumRate);
    constant(kMprisPlayer, "MaximumRate", kMaximumRate);
    o.registerProperty("CanSeek").onInterface(kMprisPlayer).withGetter([this] {
      return shown([](const Shown& s) { return s.can_seek; });
    });
    for (const char* name : {"CanGoNext", "CanGoPrevious", "CanPlay", "CanPause", "CanControl"}) {
      constant(kMprisPlayer, name, true);
    }
    o.finishRegistration();
  }

};

base::Result<std::unique_ptr<MediaPlayer>> MediaPlayer::start(MediaPlayerConfig config, BusAddress bus) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  auto connection = BusLoop::connect(bus);
  if (!connection) return base::fail(connection.error());
  impl->loop.connection = std::move(*connection);
  try {
    impl->object = sdbus::createObject(*impl->loop.connection, std::string(kMprisPath));
    impl->register_player();
    impl->loop.connection->requestName(std::string(kMprisName));
  } catch (const sdbus::Error& error) {
    return base::fail(fmt::format("{}: {}", kMprisName, error_text(error)));
  }
  // Watched before the first reading, so that no change falls between.
  if (impl->config.watch) impl->watching = impl->config.watch([p = impl.get()](PlayerReading r) { p->told(std::move(r)); });
  Shown first = impl->current();
  {
    std::lock_guard lock(impl->mutex);
    impl->signalled = std::move(first);
    impl->signalled_jumps = impl->jumps;
  }
  auto signaller = base::spawn_thread("mpris-signals", base::kDefaultStack, [p = impl.get()] { p->signal_loop(); });
  if (!signaller) return base::fail(signaller.error());
  impl->signaller = std::move(*signaller);
  auto worker = base::spawn_thread("mpris-player", base::kDefaultStack, [p = impl.get()] { p->work_loop(); });
  if (!worker) return base::fail(worker.error());
  impl->worker = std::move(*worker);
  if (auto served = impl->loop.serve("mpris-bus"); !served) return base::fail(served.error());
  return std::unique_ptr<MediaPlayer>(new MediaPlayer(std::move(impl)));
}

MediaPlayer::MediaPlayer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaPlayer::~MediaPlayer() = default;

}  // namespace desktop::bus
