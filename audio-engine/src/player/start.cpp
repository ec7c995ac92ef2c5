// Every way of playing a track goes through `start_track`: a source at hand
// plays at once; a deferred one becomes current with a pending load.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "engine_state.hpp"

namespace audio_engine {
namespace {

constexpr std::string_view kPreparing = "Подготовка трека…";

// An error while looking counts as not existing.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

bool cached_file_usable(const PlaybackSource::Deferred& deferred) {
  if (!deferred.cached_path) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(*deferred.cached_path, ec);
}

// Both changes follow a successful open. The jump count marks a break in the position, which
// post_state reports as news even when the view is otherwise equal.
std::expected<void, BackendError> open_source(EngineState& s, PlaybackSource source) {
  auto opened = open_playback_source(s.output, std::move(source));
  // The new sink has nothing behind its source.
  if (opened) {
    s.prepared_next.reset();
    ++s.jumps;
  }
  return opened;
}

EngineResult<std::string> start_track(EngineState& s, base::Uuid id) {
  auto found = s.sources.find(id);
  const Track* track = find_track(s, id);
  if (found == s.sources.end() || !track) return std::unexpected(EngineError{EngineError::NoTrackMatched{}});
  // Source and track are copied because forget_track below may erase the entries these pointers
  // lead into.
  const PlaybackSource source = found->second;
  const Track chosen = *track;

  // From here a failed start also leaves its mark: the revision has risen and a pending load or
  // shown error is gone. An unknown id returns above without changing anything.
  ++s.revision;
  s.pending_load.reset();
  s.error.reset();

  if (const auto* deferred = source.get_if<PlaybackSource::Deferred>(); deferred && !cached_file_usable(*deferred)) {
    // Nothing can sound yet, so the previous track is paused, and the call still counts as a
    // success. The state says Playing while pending_load keeps playback_tick from taking the
    // silence for the end of a track.
    if (s.output.sink) sink_pause(*s.output.sink);
    std::optional<Duration> position;
    if (auto p = read_progress(s)) position = p->position;
    close_listen_on_start(s, ListenReason::Switched, position);
    if (s.current) s.history.push_back(*s.current);
    s.current = id;
    s.pending_load = PendingLoad{id, s.revision, deferred->reference};
    s.playback_state = PlaybackState::Playing;
    s.resume_position.reset();
    return std::string(kPreparing);
  }

  std::optional<Duration> position;
  // Read before open_source replaces what the output plays; afterwards it would be the new track's
  // position.
  if (auto p = read_progress(s)) position = p->position;
  if (auto opened = open_source(s, source); !opened) {
    // A track is forgotten when its buffered file is gone, not for other failures.
    // choose_and_start and go_back_on_previous look for the missing source to decide whether to
    // try another track.
    if (const auto* file = source.get_if<PlaybackSource::BufferedFile>(); file && !file_exists(file->path))
      forget_track(s, id);
    return std::unexpected(EngineError{opened.error()});
  }
  sink_play(*s.output.sink);
  s.resume_position.reset();
  s.prepared_next.reset();
  ListenReason reason = s.listen_reason_override.value_or(ListenReason::Switched);
  s.listen_reason_override.reset();
  // The old listen is closed before the new one begins, and the old current track enters the
  // history before s.current is overwritten.
  close_listen_on_start(s, reason, position);
  begin_listen(s, id);
  if (s.current) s.history.push_back(*s.current);
  s.current = id;
  s.playback_state = PlaybackState::Playing;
  return fmt::format("now playing \"{}\" by {} [{}, energy={:.2f}, darkness={:.2f}]", chosen.title, chosen.artist,
                     chosen.genre, chosen.vibe.energy, chosen.vibe.darkness);
}

// Tries the queue from the front until a track starts, removing each one tried. If none starts,
// the last error is returned; an empty queue gives NoTrackMatched.
EngineResult<std::string> advance_queue(EngineState& s) {
  std::optional<EngineError> last;
  while (!s.queue.empty()) {
    base::Uuid id = s.queue.front();
    s.queue.pop_front();
    auto started = start_track(s, id);
    if (started) return started;
    last = std::move(started.error());
    // The failed track has left the front, so a lined-up track may no longer match it.
    queue_changed(s);
  }
  if (last) return std::unexpected(std::move(*last));
  return std::unexpected(EngineError{EngineError::NoTrackMatched{}});
}

EngineResult<std::string> start_play_context(EngineState& s, const EntryList& entries) {
  s.context_id = base::Uuid::new_v4(s.random);
  ++s.revision;
  s.bounded = s.filling = s.endless = s.ran_dry = s.awaiting_more = false;
  std::deque<base::Uuid> ids;
  for (const LibraryEntry& e : entries) {
    take_entry(s, e.track, e.source);
    ids.push_back(e.track.id);
  }
  s.queue = std::move(ids);
  // Without this, set_shuffle below would keep the previous queue's saved order instead of saving
  // this one's.
  s.queue_original.reset();
  queue_changed(s);
  auto started = advance_queue(s);
  // start_track has just put the previous context's track into the history; clearing afterwards
  // stops PREVIOUS from leaving the new context. A failed start keeps the old history.
  if (started) s.history.clear();
  // The first entry has already started and is never shuffled away.
  if (s.shuffle) set_shuffle(s, true);
  return started;
}

}  // namespace audio_engine
