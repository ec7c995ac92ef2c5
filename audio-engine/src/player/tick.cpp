// Playback between messages: noticing the end of a track, lining the next
// queued file up behind it for a gapless change, and moving on under the
// repeat modes and play contexts.
#include <filesystem>
#include <system_error>

#include "engine_state.hpp"

namespace audio_engine {
namespace {

// The local file a queued source plays from, if any.
std::optional<std::filesystem::path> local_file_of(const PlaybackSource& source) {
  if (const auto* f = source.get_if<PlaybackSource::LocalFile>()) return f->path;
  if (const auto* f = source.get_if<PlaybackSource::BufferedFile>()) return f->path;
  if (const auto* d = source.get_if<PlaybackSource::Deferred>()) return d->cached_path;
  return std::nullopt;
}

bool hand_over(EngineState& s) {
  AudioBackend& out = s.output;
  if (!out.sink || !out.next_duration || sink_count(*out.sink) >= 2) return false;
  const base::Uuid next = *s.prepared_next;
  out.total_duration = *out.next_duration;
  out.next_duration.reset();
  out.next_control.reset();
  s.prepared_next.reset();
  close_listen_finished(s);
  begin_listen(s, next);
  std::erase(s.queue, next);
  if (s.current) s.history.push_back(*s.current);
  s.current = next;
  publish_state(s);
  return true;
}

void line_up_next(EngineState& s) {
  AudioBackend& out = s.output;
  if (s.repeat == RepeatMode::Track || !out.sink || sink_count(*out.sink) < 1 || s.queue.empty() ||
      out.next_duration)
    return;
  const base::Uuid front = s.queue.front();
  auto found = s.sources.find(front);
  if (found == s.sources.end()) return;
  auto path = local_file_of(found->second);
  // Not lined up now: the next tick tries again.
  if (!path || !line_up_file(out, *path)) return;
  s.prepared_next = front;
}

bool vanished(const PlaybackSource& source) {
  const auto* file = source.get_if<PlaybackSource::BufferedFile>();
  std::error_code ec;
  return file && !std::filesystem::exists(file->path, ec);
}

// Repeat TRACK: the current track again, from its beginning.
EngineResult<std::string> replay_current(EngineState& s) {
  const base::Uuid id = *s.current;
  auto found = s.sources.find(id);
  if (found == s.sources.end()) return choose_and_start(s);
  const PlaybackSource source = found->second;
  if (auto opened = open_source(s, source); !opened) {
    if (vanished(source)) forget_track(s, id);
    if (s.sources.contains(id)) return std::unexpected(EngineError{opened.error()});
    return choose_and_start(s);
  }
  close_listen_finished(s);
  begin_listen(s, id);
  if (s.output.sink) {
    sink_play(*s.output.sink);
    s.playback_state = PlaybackState::Playing;
  }
  return std::string();
}

std::optional<EngineResult<std::string>> after_end(EngineState& s) {
  if (s.repeat == RepeatMode::Track) {
    if (s.current) return replay_current(s);
    if (!s.queue.empty()) return advance_queue(s);
    return std::nullopt;
  }
  if (!s.queue.empty()) return advance_queue(s);
  if (s.endless) return std::nullopt;
  if (s.repeat == RepeatMode::Queue && !s.bounded) return choose_and_start(s);
  if (s.repeat == RepeatMode::Queue && !s.filling) return replay_history(s);
  return std::nullopt;
}

}  // namespace

void playback_tick(EngineState& s) {
  if (s.changed) {
    s.changed = false;
    publish_state(s);
    return;
  }
  if (s.playback_state != PlaybackState::Playing) return;
  if (s.prepared_next) {
    if (hand_over(s)) return;
  } else {
    line_up_next(s);
  }
  if (s.pending_load || !s.output.sink || sink_count(*s.output.sink) > 0) return;

  // The current track has ended on its own.
  s.listen_reason_override = ListenReason::Finished;
  auto outcome = after_end(s);
  s.listen_reason_override.reset();
  if (outcome && *outcome) {
    publish_state(s);
    return;
  }
  // Stopped: an error of an automatic start is not shown as the engine's.
  s.ran_dry = s.endless || (s.bounded && s.filling);
  purge_missing_files(s);
  close_listen_finished(s);
  s.playback_state = PlaybackState::Idle;
  publish_state(s);
}

}  // namespace audio_engine
