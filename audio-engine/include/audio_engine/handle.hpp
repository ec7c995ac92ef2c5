#pragma once
// The engine handle: the one way into the engine thread. A caller sends an
// `EngineCommand` on the engine's command channel and, for a request, waits
// on a reply channel made for that one message. Requests wait without a
// time limit, so they must never be made on the engine thread (the listeners
// run there) nor on the shell's event-loop thread.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "audio_engine/channel.hpp"
#include "audio_engine/command.hpp"
#include "audio_engine/player.hpp"
#include "audio_engine/track.hpp"
#include "base/clock.hpp"
#include "base/lock.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "base/uuid.hpp"

namespace audio_engine {

// Set to true to ask a fetch to give up.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Turns a deferred source's reference into a playable local file, on a fetch
// worker thread; may take many seconds and may run on two threads at once.
using TrackResolver =
    std::shared_ptr<const std::function<base::Result<std::filesystem::path>(std::string reference, CancelFlag cancel)>>;

// Both run on the engine thread and must never wait for the engine.
using StateListener = std::move_only_function<void(const PlayerStateView&)>;
using ListenListener = std::move_only_function<void(std::vector<ListenEvent>)>;

using EntryList = std::vector<LibraryEntry>;

// The sending end of a reply channel; the engine sends at most one value.
template <class T>
using ReplySender = mpsc::Sender<base::Result<T>>;

struct QueueOp {
  struct Get {};
  // Into the catalog and the queue: next to play, or at the end.
  struct Add {
    Track track;
    PlaybackSource source;
    bool next = false;
  };
  struct Remove {
    base::Uuid id;
  };
  // Nothing happens unless both are below the queue length.
  struct Move {
    std::size_t from = 0;
    std::size_t to = 0;
  };
  // Takes the id out of the queue and starts it now.
  struct Jump {
    base::Uuid id;
  };
  std::variant<Get, Add, Remove, Move, Jump> value;
};

struct EngineCommand;
class Output;
// Where the engine thread publishes the player as it stands (engine_state.hpp).
struct StateBoard;
struct PublishedState;

// Whether the NEXT and PREVIOUS commands would start another track (or, in
// an endless or filling list, wait for the one to come).
struct Moves {
  bool next = false;
  bool previous = false;
  friend bool operator==(const Moves&, const Moves&) = default;
};

namespace msg {
// Carried out only while `guard` (called on the engine thread) says the
// wrapped message is still wanted. Never nested.
struct Guarded {
  std::move_only_function<bool()> guard;
  std::unique_ptr<EngineCommand> command;
};
struct Queue {
  ReplySender<QueueState> reply;
  QueueOp op;
};
struct GetLibrary {
  ReplySender<std::vector<Track>> reply;
};
struct GetState {
  ReplySender<PlayerStateView> reply;
};
// Carried out at most once per `command_id`.
struct RunCommandOnce {
  ReplySender<VoiceContext> reply;
  base::Uuid command_id;
  MusicCommand command;
};
struct RunCommand {
  ReplySender<VoiceContext> reply;
  MusicCommand command;
};
struct PlayEntry {
  ReplySender<VoiceContext> reply;
  Track track;
  PlaybackSource source;
};
// Replies with the whole catalog after the merge.
struct AddEntries {
  ReplySender<std::vector<Track>> reply;
  EntryList entries;
};
struct PlayEntries {
  ReplySender<VoiceContext> reply;
  EntryList entries;
};
struct SetStateListener {
  StateListener listener;
};
struct SetListenListener {
  ListenListener listener;
};
// None when nothing is current or the output knows no position.
struct GetProgress {
  ReplySender<std::optional<PlaybackProgress>> reply;
};
struct SetSpeed {
  ReplySender<void> reply;
  float speed = 1.0f;
};
// Carried out only while `generation` is the handle's current one.
struct PlayFrom {
  ReplySender<VoiceContext> reply;
  EntryList entries;
  std::size_t start = 0;
  std::uint64_t generation = 0;
};
struct Supersede {
  std::uint64_t generation = 0;
};
struct SetBoundedContext {
  bool bounded = false;
  bool filling = false;
};
struct SetEndless {
  bool endless = false;
};
}  // namespace msg

struct EngineCommand {
  // The order is fixed: the engine dispatches on it.
  using Message = std::variant<msg::Guarded, msg::Queue, msg::GetLibrary, msg::GetState, msg::RunCommandOnce,
                               msg::RunCommand, msg::PlayEntry, msg::AddEntries, msg::PlayEntries,
                               msg::SetStateListener, msg::SetListenListener, msg::GetProgress, msg::SetSpeed,
                               msg::PlayFrom, msg::Supersede, msg::SetBoundedContext, msg::SetEndless>;
  Message message;

  template <class M>
    requires(!std::same_as<std::remove_cvref_t<M>, EngineCommand> && std::constructible_from<Message, M &&>)
  EngineCommand(M&& m) : message(std::forward<M>(m)) {}
};

// One per process; shared by every command body and worker thread.
class EngineHandle {
 public:
  // The play-request generation. A sender that begins a new play request
  // takes `generation->fetch_add(1) + 1`; the engine acts on `Supersede` and
  // `PlayFrom` only while they carry the current value.
  std::shared_ptr<std::atomic<std::uint64_t>> generation;

  EngineHandle(std::shared_ptr<std::atomic<std::uint64_t>> generation, mpsc::Sender<EngineCommand> sender,
               std::shared_ptr<StateBoard> board = nullptr);

 private:
  friend base::Result<void> send_engine_command(const EngineHandle& handle, EngineCommand command);
  friend std::shared_ptr<const PublishedState> published_state(const EngineHandle& handle);
  friend std::shared_ptr<void> watch_published_state(
      const EngineHandle& handle, std::function<void(const std::shared_ptr<const PublishedState>&)> watch);
  mutable base::Mutex<mpsc::Sender<EngineCommand>> sender_;
  std::shared_ptr<StateBoard> board_;
};

// What tests replace; production uses the defaults.
struct EngineOptions {
  // Where the sound goes; empty: the system's default sound device.
  std::function<base::Result<std::unique_ptr<Output>>()> output;
  std::shared_ptr<base::Random> random;  // empty: the system's random source
  const base::Clock* clock = nullptr;    // null: the system clock
  std::chrono::milliseconds message_wait{250};
  std::chrono::milliseconds output_retry{2000};
  std::function<void()> on_exit;  // called last on the engine thread
};

// Starts the engine thread (unnamed, 2 MiB stack, detached). `store_path`
// none: no persistence; `resolver` none: deferred tracks are never fetched.
// The thread ends once every handle is gone. Panics when the thread cannot
// start.
std::shared_ptr<EngineHandle> spawn_engine(EntryList entries, std::optional<std::filesystem::path> store_path,
                                           TrackResolver resolver, EngineOptions options = {});

// Fails with "poisoned lock: another task failed inside" or "sending on a
// closed channel"; the message is then discarded.
base::Result<void> send_engine_command(const EngineHandle& handle, EngineCommand command);

// Sends the message `make(reply_sender)` builds and waits for its reply
// without a limit. "receiving on a closed channel" when the engine drops the
// message unanswered; an engine error's text passes through unchanged.
template <class T, class Make>
base::Result<T> request_engine(const EngineHandle& handle, Make make) {
  auto [reply, replies] = mpsc::channel<base::Result<T>>();
  if (auto sent = send_engine_command(handle, make(std::move(reply))); !sent) return base::fail(sent.error());
  auto answer = replies.recv();
  if (!answer) return base::fail("receiving on a closed channel");
  return std::move(*answer);
}

base::Result<VoiceContext> request_play_entry(const EngineHandle& handle, Track track, PlaybackSource source);
base::Result<VoiceContext> request_play_entries(const EngineHandle& handle, EntryList entries);
base::Result<VoiceContext> request_play_from(const EngineHandle& handle, EntryList entries, std::size_t start,
                                             std::uint64_t generation);
base::Result<VoiceContext> request_run_command(const EngineHandle& handle, MusicCommand command);
base::Result<PlayerStateView> request_player_state(const EngineHandle& handle);

// The player as the engine thread last published it, for a reader that must
// not wait for that thread (the command channel's own thread). Null unless
// the engine has carried out every message sent to it before this call, so
// what it holds is never older than what a request would be answered now.
std::shared_ptr<const PublishedState> published_state(const EngineHandle& handle);
// `get_state`'s reply, written as a request's reply is written.
const std::string& published_state_json(const PublishedState& published);
const PlayerStateView& published_view(const PublishedState& published);
// `get_progress`'s reply now: a playing position is read from the output.
std::optional<PlaybackProgress> published_progress(const PublishedState& published);
// The playback speed, 0.5 to 3.
float published_speed(const PublishedState& published);
// How often the position has moved other than by playing (a seek, a track
// opened or opened again): while the track stays the same, a change means it
// was sought or started again.
std::uint64_t published_jumps(const PublishedState& published);
// The states the engine published before this one: a later one has more.
std::uint64_t published_sequence(const PublishedState& published);
// Whether NEXT and PREVIOUS would change what plays, as things stand.
Moves published_moves(const PublishedState& published);

// Calls `watch` on the engine thread with each state it publishes that shows
// something new (the view, the speed, the length, a jump), whatever made the
// change. The call must return at once and never wait for the engine. The
// watch lasts as long as what this returns; letting that go waits for a call
// under way.
[[nodiscard]] std::shared_ptr<void> watch_published_state(
    const EngineHandle& handle, std::function<void(const std::shared_ptr<const PublishedState>&)> watch);
base::Result<QueueState> request_queue_op(const EngineHandle& handle, QueueOp op);

}  // namespace audio_engine
