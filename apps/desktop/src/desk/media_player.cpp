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
#include "desktop/desk/unanswered_calls.hpp"
#include "platform/http.hpp"
#include "platform/url.hpp"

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
// Kept short: a client that floods the player is sent many.
constexpr const char* kTooManyCalls = "too many calls of this client wait";
constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
constexpr std::string_view kTrackPathPrefix = "/com/tavilune/desktop/track/";
constexpr double kMinimumRate = audio_engine::kMinSpeed;
constexpr double kMaximumRate = audio_engine::kMaxSpeed;
// Calls of all clients waiting for the worker: beyond this, memory, not
// fairness, is at stake, and the newest are refused.
constexpr std::size_t kCallsWaiting = 1024;
// The line of the values clients wrote: one call per property at most.
constexpr std::string_view kWrites = "";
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

// A cover's address as the desktop may fetch it: a local file, or https to
// a public host (the artwork comes from the web or stored records, so it
// must not point the desktop at this machine or the local network). None
// for any other.
std::optional<std::string> art_address(const std::string& address) {
  auto url = platform::Url::parse(address);
  if (!url) return std::nullopt;
  if ((url->scheme() == "file" && !url->host()) || platform::http::is_public_https(*url)) return url->href();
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
  bool can_go_next = false;
  bool can_go_previous = false;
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
    if (can_go_next != before.can_go_next) changed["CanGoNext"] = sdbus::Variant(can_go_next);
    if (can_go_previous != before.can_go_previous) changed["CanGoPrevious"] = sdbus::Variant(can_go_previous);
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
  audio_engine::Moves moves;
  std::optional<std::uint64_t> sequence;
  std::optional<std::pair<base::Uuid, PlaybackProgress>> progress;
  // Stop was called and nothing has played since: the engine, which has no
  // stop, holds the track paused at its start. The revision of the state
  // Stop left: a state playing from before then is no play since.
  std::optional<std::uint64_t> stopped_since;
  Shown shown_now;  // what `latest` shows, worked out once per reading
  Shown signalled;
  std::uint64_t signalled_jumps = 0;
  bool dirty = false;
  bool stopping = false;

  // Under `mutex`: the calls waiting for the worker, in a line per client
  // (its unique bus name), and the clients whose turn comes, in order. A
  // client's unanswered calls are those waiting and the one carried out.
  using Call = std::move_only_function<void()>;
  struct Line {
    std::deque<Call> waiting;
    bool carried_out = false;
  };
  std::map<std::string, Line, std::less<>> lines;
  std::deque<std::string> turns;
  std::size_t waiting = 0;
  // Values written and not yet carried out; a later write replaces an
  // earlier one, so a burst of writes is one command.
  std::optional<float> wanted_volume;
  std::optional<double> wanted_rate;
  std::optional<RepeatMode> wanted_loop;
  std::optional<bool> wanted_shuffle;

  // The bus thread's own: the property calls unanswered, and whether the
  // one being answered is refused.
  std::optional<UnansweredCalls> unanswered;
  bool refusing = false;
  sdbus::Slot property_watch;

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
    s.status = stopped_since ? "Stopped" : status_text(latest.playback_state);
    s.volume = std::isfinite(latest.volume) ? std::clamp(static_cast<double>(latest.volume), 0.0, 1.0) : 1.0;
    s.loop = loop_text(latest.repeat);
    s.shuffle = latest.shuffle;
    s.rate = speed;
    s.can_go_next = moves.next;
    s.can_go_previous = moves.previous;
    if (const auto& t = latest.current_track) {
      s.track = t->id;
      s.title = t->title;
      s.artist = t->artist;
      if (t->artwork_url) s.art_url = art_address(*t->artwork_url);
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
    // The same state read again (the position asked for) changes what is
    // shown only if the track's length came with it.
    const bool same_state = sequence == reading.sequence;
    const auto length = [this] {
      return progress ? std::optional(std::pair(progress->first, progress->second.duration_ms)) : std::nullopt;
    };
    const auto length_before = length();
    sequence = reading.sequence;
    latest = std::move(reading.state);
    speed = reading.speed;
    jumps = reading.jumps;
    moves = reading.moves;
    if (stopped_since && latest.playback_state == PlaybackState::Playing && latest.revision >= *stopped_since)
      stopped_since.reset();
    if (reading.progress && latest.current_track) progress.emplace(latest.current_track->id, *reading.progress);
    if (!same_state || length() != length_before) shown_now = shown_locked();
  }

  // Reads the player now; the last reading taken stands in while the engine
  // is busy. Only the position needs it: every other change comes with the
  // engine's call.
  void read_now() {
    auto reading = config.read ? config.read() : std::nullopt;
    std::lock_guard lock(mutex);
    if (reading) take_locked(std::move(*reading));
  }

  // A getter's value: what is shown now. Reads, so many at once, cost no
  // more than a copy.
  template <class F>
  auto shown(F f) {
    std::lock_guard lock(mutex);
    return f(shown_now);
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
      Shown now = shown_now;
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

  // ---- reads ----

  // Properties are read and written on the bus thread, where sd-bus answers
  // them at once, so they cannot wait in a client's line as method calls
  // do. Past kCallsPerClient of one client unanswered (waiting unread on the
  // socket, or answered with the answer not yet taken by the daemon), its
  // calls are refused with a short error. The daemon takes the player's
  // answers more slowly than it hands it calls, and its work for each call
  // grows with the calls handed on and not yet answered, so long answers to
  // a client that sends without pause would keep every other client's calls
  // waiting. A client that waits for each answer, or keeps a few calls
  // going, is not refused.
  void note_property_call(const sdbus::Message& call) {
    refusing = unanswered && unanswered->take(call.getSender()) > kCallsPerClient;
  }

  // In every getter and setter, first: sd-bus answers the call with the
  // error, and a read of all properties stops at the first.
  void refuse_flooding() const {
    if (refusing) throw sdbus::Error(kLimitsExceeded, kTooManyCalls);
  }

  template <class F>
  auto answer(F f) {
    refuse_flooding();
    return shown(f);
  }

  // ---- the worker ----

  // Called on the bus thread for a method call: the worker carries it out
  // and answers it then; the caller is known by the call itself. A client
  // with kCallsPerClient calls unanswered has the next one refused at once,
  // as has anyone while kCallsWaiting wait.
  void defer(sdbus::MethodCall call, std::move_only_function<void()> work) {
    std::string client = call.getSender();
    std::unique_lock lock(mutex);
    Line& line = lines[client];
    if (line.waiting.size() + line.carried_out >= kCallsPerClient || waiting >= kCallsWaiting) {
      if (line.waiting.empty() && !line.carried_out) lines.erase(client);
      lock.unlock();
      if (!call.doesntExpectReply()) call.createErrorReply(sdbus::Error(kLimitsExceeded, kTooManyCalls)).send();
      return;
    }
    enqueue_locked(client, [work = std::move(work), call = std::move(call)]() mutable {
      work();
      if (!call.doesntExpectReply()) call.createReply().send();
    });
  }

  // A value written (on the bus thread): the one call that carries out what
  // `slot` holds then is queued only when none waits already.
  template <class T>
  void want(std::optional<T> Impl::*slot, T value, void (Impl::*apply)(T)) {
    std::lock_guard lock(mutex);
    const bool queued = (this->*slot).has_value();
    this->*slot = value;
    if (queued) return;
    enqueue_locked(std::string(kWrites), [this, slot, apply] {
      std::optional<T> wanted;
      {
        std::lock_guard lock(mutex);
        wanted = std::exchange(this->*slot, std::nullopt);
      }
      if (wanted) (this->*apply)(*wanted);
    });
  }

  void enqueue_locked(const std::string& client, Call call) {
    Line& line = lines[client];
    if (line.waiting.empty() && !line.carried_out) turns.push_back(client);
    line.waiting.push_back(std::move(call));
    ++waiting;
    work_wake.notify_one();
  }

  // One call of each client in turn. A client is in `turns` while it has a
  // call waiting and none carried out; it goes to the back after each call.
  void work_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      work_wake.wait(lock, [&] { return stopping || !turns.empty(); });
      if (stopping) return;
      const std::string client = std::move(turns.front());
      turns.pop_front();
      auto line = lines.find(client);
      Call call = std::move(line->second.waiting.front());
      line->second.waiting.pop_front();
      line->second.carried_out = true;
      --waiting;
      lock.unlock();
      call();
      call = nullptr;
      lock.lock();
      line->second.carried_out = false;
      if (line->second.waiting.empty()) {
        lines.erase(line);
      } else {
        turns.push_back(client);
      }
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

  // The state the command left, none when it failed.
  std::optional<PlayerStateView> run(MusicCommand command) {
    if (!config.player.run_command) return std::nullopt;
    auto reply = config.player.run_command(std::move(command));
    if (!reply) {
      base::log("[media-keys] ", "{}", reply.error());
      return std::nullopt;
    }
    if (config.player.emit_state) (void)config.player.emit_state(reply->context);
    return std::move(reply->context);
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
  std::optional<PlayerStateView> seek_to(std::uint64_t ms) { return run({MusicCommand::Seek{ms}}); }

  // No stop in the engine: a pause at the track's start, where Play begins
  // it again. It shows as stopped until something plays.
  void stop() {
    auto state = request_state();
    if (!state || !state->current_track) return;
    if (state->playback_state == PlaybackState::Playing && !run({MusicCommand::Pause{}})) return;
    const auto sought = seek_to(0);
    if (!sought || sought->playback_state == PlaybackState::Playing) return;
    std::lock_guard lock(mutex);
    stopped_since = sought->revision;
    shown_now = shown_locked();
    dirty = true;
    signal_wake.notify_one();
  }

  void seek_by(std::int64_t offset_us) {
    if (!shown([](const Shown& s) { return s.can_seek; })) return;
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
    if (!shown([](const Shown& s) { return s.can_seek; })) return;
    auto state = request_state();
    if (!state || !state->current_track || track_path(state->current_track->id) != track) return;
    auto progress = request_progress();
    if (!progress || (progress->duration_ms && position_us > micros(*progress->duration_ms))) return;
    seek_to(static_cast<std::uint64_t>(position_us / 1000));
  }

  void set_volume(float level) { run({MusicCommand::SetVolume{level}}); }
  void set_loop(RepeatMode mode) { run({MusicCommand::Repeat{mode}}); }
  void set_shuffle(bool enabled) { run({MusicCommand::Shuffle{enabled}}); }

  // A rate of 0 is a pause, as the interface has it.
  void set_rate(double rate) {
    if (rate == 0.0) return pause();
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
          .withGetter([this, value] {
            refuse_flooding();
            return value;
          })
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

    // The calls that may wait for the engine go to the worker, with their
    // answer; the arguments are read here, where the call came in.
    auto deferred = [&](const char* name, const char* signature, std::vector<std::string> names,
                        std::function<std::move_only_function<void()>(sdbus::MethodCall&)> work) {
      o.registerMethod(kMprisPlayer, name, signature, names, "", {}, [this, work](sdbus::MethodCall call) {
        auto carried_out = work(call);
        defer(std::move(call), std::move(carried_out));
      });
    };
    // The three keys, exactly as the keyboard's.
    const auto& [play_pause, next, previous] = kMediaKeys;
    const std::pair<const char*, std::uint32_t> keys[] = {
        {"PlayPause", play_pause.code}, {"Next", next.code}, {"Previous", previous.code}};
    for (const auto& [method, code] : keys) {
      deferred(method, "", {}, [this, code](sdbus::MethodCall&) { return [this, code] { press(code); }; });
    }
    const std::pair<const char*, void (Impl::*)()> plain[] = {
        {"Play", &Impl::play}, {"Pause", &Impl::pause}, {"Stop", &Impl::stop}};
    for (const auto& [method, work] : plain) {
      deferred(method, "", {}, [this, work](sdbus::MethodCall&) { return [this, work] { (this->*work)(); }; });
    }
    deferred("Seek", "x", {"Offset"}, [this](sdbus::MethodCall& call) -> std::move_only_function<void()> {
      std::int64_t offset = 0;
      call >> offset;
      return [this, offset] { seek_by(offset); };
    });
    deferred("SetPosition", "ox", {"TrackId", "Position"},
             [this](sdbus::MethodCall& call) -> std::move_only_function<void()> {
               sdbus::ObjectPath track;
               std::int64_t position = 0;
               call >> track >> position;
               // Before the start is out of range, as the interface says.
               if (position < 0) return [] {};
               return [this, track = std::string(track), position] { set_position(track, position); };
             });
    o.registerMethod("OpenUri").onInterface(kMprisPlayer).withInputParamNames("Uri").implementedAs(
        [](const std::string&) { throw sdbus::Error(kNotSupported, "no URI scheme is supported"); });
    o.registerSignal("Seeked").onInterface(kMprisPlayer).withParameters<std::int64_t>("Position");

    o.registerProperty("PlaybackStatus").onInterface(kMprisPlayer).withGetter([this] {
      return answer([](const Shown& s) { return s.status; });
    });
    o.registerProperty("LoopStatus")
        .onInterface(kMprisPlayer)
        .withGetter([this] { return answer([](const Shown& s) { return s.loop; }); })
        .withSetter([this](const std::string& text) {
          refuse_flooding();
          auto mode = loop_mode(text);
          if (!mode) throw sdbus::Error(kInvalidArgs, fmt::format("no loop status {}", text));
          want(&Impl::wanted_loop, *mode, &Impl::set_loop);
        });
    o.registerProperty("Rate")
        .onInterface(kMprisPlayer)
        .withGetter([this] { return answer([](const Shown& s) { return s.rate; }); })
        .withSetter([this](const double& rate) {
          refuse_flooding();
          if (!std::isfinite(rate)) throw sdbus::Error(kInvalidArgs, "the rate is not a number");
          if (rate != 0.0 && (rate < kMinimumRate || rate > kMaximumRate))
            throw sdbus::Error(kInvalidArgs,
                               fmt::format("the rate must lie from {} to {}", kMinimumRate, kMaximumRate));
          want(&Impl::wanted_rate, rate, &Impl::set_rate);
        });
    o.registerProperty("Shuffle")
        .onInterface(kMprisPlayer)
        .withGetter([this] { return answer([](const Shown& s) { return s.shuffle; }); })
        .withSetter([this](const bool& enabled) {
          refuse_flooding();
          want(&Impl::wanted_shuffle, enabled, &Impl::set_shuffle);
        });
    o.registerProperty("Metadata").onInterface(kMprisPlayer).withGetter([this] {
      return answer([](const Shown& s) { return s.metadata(); });
    });
    o.registerProperty("Volume")
        .onInterface(kMprisPlayer)
        .withGetter([this] { return answer([](const Shown& s) { return s.volume; }); })
        .withSetter([this](const double& volume) {
          refuse_flooding();
          if (!std::isfinite(volume)) throw sdbus::Error(kInvalidArgs, "the volume is not a number");
          // Below 0 is silence; the engine has no gain above 1.
          want(&Impl::wanted_volume, static_cast<float>(std::clamp(volume, 0.0, 1.0)), &Impl::set_volume);
        });
    // Read when asked; clients work it out between Seeked signals.
    o.registerProperty("Position")
        .onInterface(kMprisPlayer)
        .withGetter([this] {
          refuse_flooding();
          read_now();
          std::lock_guard lock(mutex);
          return position_locked();
        })
        .withUpdateBehavior(Flags::EMITS_NO_SIGNAL);
    constant(kMprisPlayer, "MinimumRate", kMinimumRate);
    constant(kMprisPlayer, "MaximumRate", kMaximumRate);
    o.registerProperty("CanSeek").onInterface(kMprisPlayer).withGetter([this] {
      return answer([](const Shown& s) { return s.can_seek; });
    });
    o.registerProperty("CanGoNext").onInterface(kMprisPlayer).withGetter([this] {
      return answer([](const Shown& s) { return s.can_go_next; });
    });
    o.registerProperty("CanGoPrevious").onInterface(kMprisPlayer).withGetter([this] {
      return answer([](const Shown& s) { return s.can_go_previous; });
    });
    for (const char* name : {"CanPlay", "CanPause", "CanControl"}) {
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
    // Seen before the object answers them (sd-bus runs its matches first).
    CallKind property_calls{std::string(kMprisPath), kPropertiesInterface};
    impl->unanswered.emplace(impl->loop.connection->getEventLoopPollData().fd, property_calls, kCallsPerClient + 1);
    impl->property_watch = impl->loop.connection->addMatch(
        fmt::format("type='method_call',path='{}',interface='{}'", property_calls.path, property_calls.interface),
        [p = impl.get()](sdbus::Message& call) { p->note_property_call(call); });
    impl->loop.connection->requestName(std::string(kMprisName));
  } catch (const sdbus::Error& error) {
    return base::fail(fmt::format("{}: {}", kMprisName, error_text(error)));
  }
  // Watched before the first reading, so that no change falls between.
  if (impl->config.watch)
    impl->watching = impl->config.watch([p = impl.get()](PlayerReading r) { p->told(std::move(r)); });
  impl->read_now();
  {
    std::lock_guard lock(impl->mutex);
    impl->signalled = impl->shown_now;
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
