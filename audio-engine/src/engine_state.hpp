#pragma once
// The engine state and the operations on it. Everything here runs on the
// engine thread, which owns the state; nothing else touches it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "audio_engine/backend/playback.hpp"
#include "audio_engine/command.hpp"
#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "audio_engine/session.hpp"
#include "audio_engine/track.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"

namespace audio_engine {

// A deferred track being fetched; `ticket` is the revision at which the load
// began, so that a late result for an older load does not match.
struct PendingLoad {
  base::Uuid track_id;
  std::uint64_t ticket = 0;
  std::string reference;
};

// The play being timed for the listening log.
struct ListenRecord {
  base::Uuid track_id;
  std::string title;
  std::string artist;
  std::optional<Duration> length;
  std::int64_t started_at = 0;
};

// One run-once command's stored reply.
struct CommandRecord {
  std::string payload;
  base::Uuid id;
  bool failed = false;
  std::string message;
};

inline constexpr std::size_t kCommandLogCapacity = 256;

template <class T>
using EngineResult = std::expected<T, EngineError>;

// What get_progress answers, in a form any thread can read later: a fixed
// answer, or the position read from the output's sink when asked.
struct ProgressSource {
  std::optional<PlaybackProgress> fixed;
  std::optional<SinkClock> clock;
  std::optional<Duration> total;
};

struct PublishedState {
  std::uint64_t handled = 0;   // messages carried out before it was built
  std::uint64_t sequence = 0;  // how many states were put on the board before it
  PlayerStateView view;
  std::string state_json;
  ProgressSource progress;
  float speed = 1.0f;  // not part of the view: the front end keeps its own
  std::uint64_t jumps = 0;
  Moves moves;
};

struct StateBoard {
  std::atomic<std::uint64_t> sent{0};  // counted before each message goes
  std::mutex mutex;
  std::shared_ptr<const PublishedState> published;  // under `mutex`; the engine thread writes it
  // Told of each state that shows something new, on the engine thread after
  // `mutex` is let go. Under `watch_mutex`, which the engine thread holds
  // while it calls them, so a watch that ends waits for its call.
  std::mutex watch_mutex;
  std::uint64_t next_watch = 0;
  std::map<std::uint64_t, std::function<void(const std::shared_ptr<const PublishedState>&)>> watches;
};

struct EngineState {
  EngineState(AudioBackend output, base::Random& random, const base::Clock& clock);

  AudioBackend output;
  std::vector<Track> catalog;
  std::unordered_map<base::Uuid, PlaybackSource> sources;
  std::deque<base::Uuid> queue;
  std::vector<base::Uuid> history;  // oldest first
  std::optional<std::vector<base::Uuid>> queue_original;
  std::optional<base::Uuid> current;
  base::Uuid context_id;
  std::uint64_t revision = 0;
  float volume = 1.0f;
  PlaybackState playback_state = PlaybackState::Idle;
  bool shuffle = false;
  RepeatMode repeat = RepeatMode::Off;
  bool bounded = false;
  bool filling = false;
  bool endless = false;
  bool awaiting_more = false;
  bool ran_dry = false;
  bool changed = false;
  std::optional<base::Uuid> prepared_next;
  std::optional<ListenReason> listen_reason_override;
  std::optional<ListenRecord> current_listen;
  std::vector<ListenEvent> pending_listens;
  std::optional<std::string> error;
  std::optional<PendingLoad> pending_load;
  std::optional<Duration> resume_position;
  // Each seek and each source opened moves the position other than by
  // playing; counted so that a reader tells a track that started again, or
  // was sought, from one that plays on.
  std::uint64_t jumps = 0;
  std::deque<CommandRecord> command_log;

  std::optional<StateListener> state_listener;
  // Where the state is published for readers that do not wait (none in
  // tests that drive the state alone), the messages carried out so far, and
  // what was published last.
  std::shared_ptr<StateBoard> board;
  std::uint64_t handled = 0;
  std::shared_ptr<const PublishedState> published;
  base::Random& random;
  const base::Clock& clock;
};

// ---- view, snapshot, output controls ----

PlayerStateView build_player_state_view(const EngineState& s);
std::vector<Track> build_queue_tracks(const EngineState& s);
QueueState build_queue_state(const EngineState& s);
Snapshot session_snapshot(const EngineState& s);
// Puts the state as it stands on the board, then calls the state listener,
// when one is installed, with a fresh view: a reader told of a change never
// finds the board older than that.
void publish_state(EngineState& s);
// Puts the state as it stands on the board.
void post_state(EngineState& s);
// Clamps to 0..1; also on the sink when there is one. Never fails.
void apply_volume(EngineState& s, float value);
std::expected<void, BackendError> seek_output(EngineState& s, Duration position);
// Position and length of what the output plays.
std::optional<OutputProgress> read_progress(const EngineState& s);
std::optional<PlaybackProgress> progress_reply(const EngineState& s);
ProgressSource progress_source(const EngineState& s);
std::optional<PlaybackProgress> read_progress_source(const ProgressSource& source);
void set_speed(EngineState& s, float speed);
const Track* find_track(const EngineState& s, const base::Uuid& id);
std::uint64_t whole_ms(Duration d);

// ---- catalog, queue, history and shuffle ----

// Adds the track when no catalog track has its id; the source always
// replaces the id's source.
void take_entry(EngineState& s, const Track& track, const PlaybackSource& source);
std::vector<Track> merge_entries(EngineState& s, const EntryList& entries);
void forget_track(EngineState& s, base::Uuid id);
void purge_missing_files(EngineState& s);
// Keeps a lined-up next track only while it is still the queue's front.
void queue_changed(EngineState& s);
// Withdraws whatever is lined up behind the current source.
void drop_lined_up(EngineState& s);
EngineResult<base::Uuid> next_track_id(EngineState& s);
EngineResult<std::string> advance_on_next(EngineState& s);
EngineResult<std::string> go_back_on_previous(EngineState& s);
bool next_would_move(const EngineState& s);
bool previous_would_move(const EngineState& s);
EngineResult<std::string> replay_history(EngineState& s);
void set_shuffle(EngineState& s, bool enabled);
std::vector<std::pair<base::Uuid, std::string>> upcoming_unfetched(const EngineState& s, std::size_t n);
// A queue message; an error only from a failed Jump.
EngineResult<void> apply_queue_op(EngineState& s, QueueOp op);

// ---- starting tracks ----

EngineResult<std::string> start_track(EngineState& s, base::Uuid id);
EngineResult<std::string> start_play_context(EngineState& s, const EntryList& entries);
EngineResult<std::string> advance_queue(EngineState& s);
// Opens a source for the current sink; whatever was lined up goes with the
// old sink.
std::expected<void, BackendError> open_source(EngineState& s, PlaybackSource source);
// The regular-file test of a deferred source's cached path.
bool cached_file_usable(const PlaybackSource::Deferred& deferred);
// Picks another track and starts it, choosing again while starts lose their
// track (a vanished buffered file).
EngineResult<std::string> choose_and_start(EngineState& s);

// ---- listening log ----

void begin_listen(EngineState& s, const base::Uuid& id);
void close_listen_finished(EngineState& s);
// The play that another start ends; `position` is where it stood.
void close_listen_on_start(EngineState& s, ListenReason reason, std::optional<Duration> position);
std::vector<ListenEvent> take_pending_listens(EngineState& s);

// ---- music commands and progression ----

EngineResult<std::string> execute_music_command(EngineState& s, const MusicCommand& command);
void playback_tick(EngineState& s);
// A finished fetch of the pending load.
void complete_pending_load(EngineState& s, std::uint64_t ticket, const base::Uuid& id,
                           const base::Result<std::filesystem::path>& result);

// ---- background fetching of deferred tracks ----

struct FetchResult {
  enum class Kind { Load, Prefetch };
  Kind kind = Kind::Load;
  std::uint64_t ticket = 0;  // loads only
  base::Uuid track_id;
  base::Result<std::filesystem::path> result;
};

// The loop's bookkeeping of fetch workers: at most two run at once, at most
// one of them fetching ahead, and a track is fetched ahead at most once per
// play context.
class Fetcher {
 public:
  explicit Fetcher(TrackResolver resolver);

  // Applies every result that has come back; publishes after each.
  void take_results(EngineState& s);
  // Starts, keeps or cancels the load and prefetch workers.
  void manage_workers(EngineState& s);
  // No worker runs and no result waits to be taken.
  bool quiet() const { return running_->load() == 0 && results_.empty(); }

 private:
  struct Worker {
    CancelFlag cancel;
    std::uint64_t ticket = 0;
    base::Uuid track_id;
  };
  bool start_worker(FetchResult::Kind kind, std::uint64_t ticket, const base::Uuid& id, std::string reference,
                    const CancelFlag& cancel);

  TrackResolver resolver_;
  mpsc::Sender<FetchResult> results_in_;
  mpsc::Receiver<FetchResult> results_;
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
  std::optional<Worker> load_;
  std::optional<std::uint64_t> last_started_ticket_;
  std::optional<Worker> prefetch_;
  std::unordered_set<base::Uuid> requested_;
  std::optional<base::Uuid> last_context_;
};

}  // namespace audio_engine
