// Timing of plays for the listening log: each play that ends becomes one
// event, classified as finished, skipped or switched away from.
#include <algorithm>

#include "engine_state.hpp"

namespace audio_engine {
namespace {

// Milliseconds of a known, non-zero length.
std::optional<std::uint64_t> duration_ms_of(const ListenRecord& r) {
  if (!r.length) return std::nullopt;
  std::uint64_t ms = whole_ms(*r.length);
  if (ms == 0) return std::nullopt;
  return ms;
}

ListenEvent event_of(const ListenRecord& r, std::optional<std::uint64_t> duration, std::uint64_t listened,
                     ListenReason reason) {
  return ListenEvent{duration, r.title, r.artist, r.track_id, r.started_at, listened, reason};
}

}  // namespace

void begin_listen(EngineState& s, const base::Uuid& id) {
  const Track* track = find_track(s, id);
  if (!track) {
    s.current_listen.reset();
    return;
  }
  ListenRecord r;
  r.track_id = id;
  r.title = track->title;
  r.artist = track->artist;
  if (s.output.sink) r.length = s.output.total_duration;
  r.started_at = std::max<std::int64_t>(0, s.clock.now_unix_secs());
  s.current_listen = std::move(r);
}

void close_listen_finished(EngineState& s) {
  if (!s.current_listen) return;
  auto duration = duration_ms_of(*s.current_listen);
  s.pending_listens.push_back(event_of(*s.current_listen, duration, duration.value_or(0), ListenReason::Finished));
  s.current_listen.reset();
}

void close_listen_on_start(EngineState& s, ListenReason reason, std::optional<Duration> position) {
  if (!s.current_listen) return;
  std::uint64_t listened = position ? whole_ms(*position) : 0;
  auto duration = duration_ms_of(*s.current_listen);
  if (duration) {
    listened = std::min(listened, *duration);
    if (reason == ListenReason::Finished) listened = *duration;
    if (static_cast<double>(listened) >= 0.95 * static_cast<double>(*duration)) reason = ListenReason::Finished;
  }
  // Very short plays are not switches worth logging; skips always are.
  if (!(reason == ListenReason::Switched && listened < 500))
    s.pending_listens.push_back(event_of(*s.current_listen, duration, listened, reason));
  s.current_listen.reset();
}

std::vector<ListenEvent> take_pending_listens(EngineState& s) { return std::exchange(s.pending_listens, {}); }

}  // namespace audio_engine
