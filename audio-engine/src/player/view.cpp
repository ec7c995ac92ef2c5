// The player state view, the session snapshot and the output controls the
// commands use.
#include <algorithm>

#include "engine_state.hpp"

namespace audio_engine {

std::string_view listen_reason_text(ListenReason reason) {
  switch (reason) {
    case ListenReason::Finished: return "finished";
    case ListenReason::Skip: return "skip";
    case ListenReason::Switched: return "switched";
  }
  // Reached for a value outside the listed reasons.
  return "finished";
}

// The context id is drawn through the parameter rather than the member, so it does not depend on
// the order in which the members are declared.
EngineState::EngineState(AudioBackend output_part, base::Random& random_source, const base::Clock& time)
    : output(std::move(output_part)), context_id(base::Uuid::new_v4(random_source)), random(random_source),
      clock(time) {}

// Searches the catalog from front to back. The pointer leads into the catalog, so adding or
// erasing tracks can invalidate it; copy the track if it must outlive such a change.
const Track* find_track(const EngineState& s, const base::Uuid& id) {
  for (const Track& t : s.catalog)
    if (t.id == id) return &t;
  return nullptr;
}

std::uint64_t whole_ms(Duration d) {
  // A negative count cast to unsigned would wrap to a huge number. Fractions of a millisecond are
  // cut off, not rounded.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

PlayerStateView build_player_state_view(const EngineState& s) {
  PlayerStateView v;
  v.loading = s.pending_load.has_value();
  v.error = s.error;
  v.context_id = s.context_id;
  v.revision = s.revision;
  if (s.current)
    if (const Track* t = find_track(s, *s.current)) v.current_track = *t;
  v.queue_len = s.queue.size();
  v.volume = s.volume;
  v.playback_state = s.playback_state;
  v.shuffle = s.shuffle;
  v.repeat = s.repeat;
  // True while the last track of a complete bounded list plays, and after it: nothing is queued
  // and no more is to come.
  v.queue_ends = s.bounded && !s.filling && s.queue.empty();
  v.bounded = s.bounded;
  v.endless = s.endless;
  return v;
}

// Ids without a catalog track are left out, so the list can be shorter than the view's queue_len.
std::vector<Track> build_queue_tracks(const EngineState& s) {
  std::vector<Track> out;
  for (const base::Uuid& id : s.queue)
    if (const Track* t = find_track(s, id)) out.push_back(*t);
  return out;
}

QueueState build_queue_state(const EngineState& s) { return QueueState{build_queue_tracks(s), build_player_state_view(s)}; }

Snapshot session_snapshot(const EngineState& s) {
  std::optional<Duration> position;
  if (auto p = read_progress(s)) position = p->position;
  // Designated initializers must follow the order in which SessionParts declares its fields.
  return build_session_snapshot(SessionParts{
      .catalog = s.catalog,
      .sources = s.sources,
      .queue = s.queue,
      .history = s.history,
      .queue_original = s.queue_original,
      .current = s.current,
      .context_id = s.context_id,
      .loading = s.pending_load.has_value(),
      .resume_position = s.resume_position,
      .output_position = position,
      .volume = s.volume,
      .repeat = s.repeat,
      .shuffle = s.shuffle,
  });
}

namespace {

// The length a reader shows, which the position moving does not change.
std::optional<Duration> shown_length(const ProgressSource& progress) {
  if (progress.clock) return progress.total;
  if (progress.fixed && progress.fixed->duration_ms) return std::chrono::milliseconds(*progress.fixed->duration_ms);
  return std::nullopt;
}

bool shows_the_same(const PublishedState& a, const PublishedState& b) {
  // A seek leaves the view equal but raises jumps, so it still counts as a difference.
  return a.view == b.view && a.speed == b.speed && a.jumps == b.jumps && a.moves == b.moves &&
         shown_length(a.progress) == shown_length(b.progress);
}

}  // namespace

// Replaces the published state on every call but wakes the watches only when something a reader
// shows has changed. Without a board it does nothing.
void post_state(EngineState& s) {
  if (!s.board) return;
  auto next = std::make_shared<PublishedState>();
  next->handled = s.handled;
  next->sequence = s.published ? s.published->sequence + 1 : 0;
  next->view = build_player_state_view(s);
  // The text is reused while the view is equal, which saves writing the same JSON again.
  next->state_json = s.published && s.published->view == next->view ? s.published->state_json
                                                                      : base::json::to_string(next->view);
  next->progress = progress_source(s);
  next->speed = s.output.speed;
  next->jumps = s.jumps;
  next->moves = {.next = next_would_move(s), .previous = previous_would_move(s)};
  // Compared before s.published is overwritten, since it needs the previous state. The first post
  // is news in any case.
  const bool news = !s.published || !shows_the_same(*s.published, *next);
  s.published = next;
  {
    // The inner block releases this mutex before the watches run, so readers of the board are not
    // held up by them. The watches themselves run with watch_mutex held.
    std::lock_guard lock(s.board->mutex);
    s.board->published = next;
  }
  if (!news) return;
  std::lock_guard lock(s.board->watch_mutex);
  for (const auto& [id, watch] : s.board->watches) watch(next);
}

// The listener is called each time, even when post_state finds no news or there is no board.
void publish_state(EngineState& s) {
  post_state(s);
  if (s.state_listener && *s.state_listener) (*s.state_listener)(build_player_state_view(s));
}

void apply_volume(EngineState& s, float value) {
  value = std::clamp(value, 0.0f, 1.0f);
  // Kept in the output even when there is no sink to set it on. A value of 1.5 is stored as 1.0;
  // s.volume, which the view shows, is not touched here.
  s.output.volume = value;
  if (s.output.sink) sink_set_volume(*s.output.sink, value);
}

void set_speed(EngineState& s, float speed) {
  // The limited value is both stored and given to the sink, so the speed post_state publishes is
  // the one in use.
  speed = std::clamp(speed, kMinSpeed, kMaxSpeed);
  s.output.speed = speed;
  if (s.output.sink) sink_set_speed(*s.output.sink, speed);
}

std::expected<void, BackendError> seek_output(EngineState& s, Duration position) {
  if (!s.output.sink) return std::unexpected(BackendError{BackendError::NoTrackLoaded{}});
  // The sink's own reason is not shown; the listener learns only that this
  // source cannot seek.
  if (!sink_seek(*s.output.sink, position)) return std::unexpected(BackendError{BackendError::SeekUnsupported{}});
  // Counted after the seek succeeded, so a refused one is not announced as a jump.
  ++s.jumps;
  return {};
}

std::optional<OutputProgress> read_progress(const EngineState& s) { return output_progress(s.output); }

// The order of the checks decides which position is believed: a pending load first, then a stored
// resume position, then the sink's running clock.
ProgressSource progress_source(const EngineState& s) {
  if (!s.current) return {};
  // The sink may still hold the paused previous track, whose clock would be wrong for the track
  // being loaded.
  if (s.pending_load) {
    return {PlaybackProgress{s.resume_position ? whole_ms(*s.resume_position) : 0, std::nullopt}, std::nullopt,
            std::nullopt};
  }
  // start_track clears resume_position once the track plays, and from then on the clock is used.
  if (s.resume_position) {
    return {PlaybackProgress{whole_ms(*s.resume_position), std::nullopt}, std::nullopt, std::nullopt};
  }
  if (!s.output.sink) return {};
  return {std::nullopt, SinkClock(*s.output.sink), s.output.total_duration};
}

std::optional<PlaybackProgress> read_progress_source(const ProgressSource& source) {
  // Without a clock the fixed position is the whole answer, and it may be empty.
  if (!source.clock) return source.fixed;
  PlaybackProgress reply{whole_ms(source.clock->position()), std::nullopt};
  if (source.total) {
    reply.duration_ms = whole_ms(*source.total);
    // A seek may ask for a point past the end, and the output holds it there
    // until the track ends; what is shown never passes the length.
    if (*reply.duration_ms > 0) reply.position_ms = std::min(reply.position_ms, *reply.duration_ms);
  }
  return reply;
}

std::optional<PlaybackProgress> progress_reply(const EngineState& s) { return read_progress_source(progress_source(s)); }

}  // namespace audio_engine
