// The player-command vocabulary carried out on the engine state, with the
// reply text of each action.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "audio_engine/vibe_query.hpp"
#include "base/text.hpp"
#include "engine_state.hpp"

namespace audio_engine {
namespace {

// Wraps one alternative of the error variant, so that a function can return it directly whatever
// its own result type is.
template <class V>
std::unexpected<EngineError> fail(V variant) {
  return std::unexpected(EngineError{variant});
}

// The current track when it is in the catalog, else the first one.
EngineResult<Track> reference_track(const EngineState& s) {
  if (s.current)
    if (const Track* t = find_track(s, *s.current)) return *t;
  if (s.catalog.empty()) return fail(EngineError::CatalogEmpty{});
  return s.catalog.front();
}

// Finding nothing is a success with an empty list; play_similar and queue_add turn that into
// NoTrackMatched themselves.
EngineResult<std::vector<base::Uuid>> similar_ids(const EngineState& s, const VibeFilters& filters, std::size_t count) {
  auto reference = reference_track(s);
  if (!reference) return std::unexpected(reference.error());
  std::vector<base::Uuid> ids;
  for (const Track* t : query_catalog_by_vibe(s.catalog, reference->vibe, filters, s.current, count))
    ids.push_back(t->id);
  return ids;
}

EngineResult<std::string> play_similar(EngineState& s, const VibeFilters& filters) {
  auto ids = similar_ids(s, filters, 1);
  if (!ids) return std::unexpected(ids.error());
  if (ids->empty()) return fail(EngineError::NoTrackMatched{});
  return start_track(s, ids->front());
}

// Only the text is lowered here, so the query must already be in lower case. An empty query is
// found in every text.
bool contains_lowered(std::string_view text, std::string_view lowered_query) {
  return base::text::to_lowercase(text).find(lowered_query) != std::string::npos;
}

// The list flags are cleared before a track is chosen, so they stay cleared even when nothing
// matches. Without a query the first catalog track plays; with one, the first in catalog order
// whose title, artist or genre contains it.
EngineResult<std::string> play(EngineState& s, const MusicCommand::Play& cmd) {
  ++s.revision;
  s.bounded = s.filling = s.endless = s.ran_dry = s.awaiting_more = false;
  const Track* chosen = nullptr;
  if (!cmd.query) {
    if (s.catalog.empty()) return fail(EngineError::CatalogEmpty{});
    chosen = &s.catalog.front();
  } else {
    std::string q = base::text::to_lowercase(*cmd.query);
    for (const Track& t : s.catalog) {
      if (contains_lowered(t.title, q) || contains_lowered(t.artist, q) || contains_lowered(t.genre, q)) {
        chosen = &t;
        break;
      }
    }
    if (!chosen) return fail(EngineError::NoTrackMatched{});
  }
  // Passes a copy of the id, because chosen points into the catalog of the same state that
  // start_track may change.
  return start_track(s, base::Uuid(chosen->id));
}

EngineResult<std::string> pause(EngineState& s) {
  // While a track is loading or a position is saved, there is no output to pause and changing the
  // state is enough: complete_pending_load leaves the sink unstarted when it finds the state
  // paused.
  if (!s.pending_load && !s.resume_position) {
    if (!s.output.sink) return fail(BackendError{BackendError::NoTrackLoaded{}});
    sink_pause(*s.output.sink);
  }
  s.ran_dry = s.awaiting_more = false;
  s.playback_state = PlaybackState::Paused;
  return std::string("paused");
}

// Playback goes on: the state shows it, and the play is timed.
std::string resumed(EngineState& s, const base::Uuid& current) {
  s.playback_state = PlaybackState::Playing;
  // A play that is already being timed keeps its record, so a pause and a resume stay one entry in
  // the listening log.
  if (!s.current_listen) begin_listen(s, current);
  return "resumed";
}

// Opens the current track, known but not open, again: at `position` when
// there is one, else from its beginning.
EngineResult<std::string> reopen_current(EngineState& s, std::optional<Duration> position) {
  // The caller must have checked that there is a current track. The id is copied, since
  // start_track works on the same state.
  const base::Uuid current = *s.current;
  auto found = s.sources.find(current);
  if (found == s.sources.end()) return fail(EngineError::NoTrackMatched{});
  const auto* deferred = found->second.get_if<PlaybackSource::Deferred>();
  if (deferred && !cached_file_usable(*deferred)) {
    // The audio must be fetched first; the position waits for it.
    auto started = start_track(s, current);
    // Starting the same track again is not a move to another one, so its id is taken out of the
    // history.
    std::erase(s.history, current);
    // Set after start_track so that the value stands when the load completes;
    // complete_pending_load then takes it and seeks there before playing.
    s.resume_position = position;
    return started;
  }
  if (auto opened = open_source(s, found->second); !opened) return fail(opened.error());
  // The seek comes before the play, so the beginning of the track is not heard first.
  if (position)
    if (auto sought = seek_output(s, *position); !sought) return fail(sought.error());
  sink_play(*s.output.sink);
  // Cleared only now, so when opening or seeking fails the saved position is still there for the
  // next resume.
  s.resume_position.reset();
  begin_listen(s, current);
  return resumed(s, current);
}

// A list that has run out keeps its last track current while the output
// holds nothing of it.
bool ran_out(const EngineState& s) {
  return s.playback_state != PlaybackState::Playing && (!s.output.sink || sink_count(*s.output.sink) == 0);
}

// The order of the checks matters. A load under way comes before a saved position, because the
// load will apply that position itself; both come before the empty output, which is normal in
// either case.
EngineResult<std::string> resume(EngineState& s) {
  if (!s.current) {
    if (s.catalog.empty()) return fail(EngineError::CatalogEmpty{});
    return start_track(s, base::Uuid(s.catalog.front().id));
  }
  if (s.pending_load) {
    // Nothing can sound yet; complete_pending_load starts the sink when it finds this state.
    s.playback_state = PlaybackState::Playing;
    return std::string("Подготовка трека…");
  }
  if (s.resume_position) return reopen_current(s, *s.resume_position);
  // Unpausing an empty output would answer "resumed" to silence.
  if (ran_out(s)) return reopen_current(s, std::nullopt);
  // Reached without a sink only when the state already says Playing, since ran_out has caught the
  // other cases.
  if (!s.output.sink) return fail(BackendError{BackendError::NoTrackLoaded{}});
  sink_play(*s.output.sink);
  return resumed(s, *s.current);
}

EngineResult<std::string> seek(EngineState& s, std::uint64_t position_ms) {
  Duration position = std::chrono::milliseconds(position_ms);
  // There is no open output to move yet, so the position is kept for later and the last one wins:
  // seeks to 30000 and then 45000 during a load start the track at 45 seconds.
  if (s.pending_load || s.resume_position) {
    s.resume_position = position;
    return std::string("position saved");
  }
  if (auto sought = seek_output(s, position); !sought) return fail(sought.error());
  return fmt::format("seeked to {}ms", position_ms);
}

std::string set_volume(EngineState& s, float volume, std::string_view wording) {
  float v = std::clamp(volume, 0.0f, 1.0f);
  apply_volume(s, v);
  s.volume = v;
  return fmt::format("{} {:.0f}%", wording, v * 100.0f);
}

EngineResult<std::string> queue_add(EngineState& s, const MusicCommand::QueueAdd& cmd) {
  auto ids = similar_ids(s, cmd.filters, cmd.count);
  if (!ids) return std::unexpected(ids.error());
  if (ids->empty()) return fail(EngineError::NoTrackMatched{});
  std::string titles;
  for (const base::Uuid& id : *ids) {
    s.queue.push_back(id);
    if (!titles.empty()) titles += ", ";
    // Dereferenced without a check, because the ids were just taken from the catalog and the loop
    // does not change it.
    titles += find_track(s, id)->title;
  }
  queue_changed(s);
  return fmt::format("queued {} track(s): {}", ids->size(), titles);
}

// Appends up to five similar tracks. Unlike in queue_add, finding none is not an error in itself:
// next_track_id decides whether there is anything to play.
EngineResult<std::string> start_radio(EngineState& s) {
  auto ids = similar_ids(s, {}, 5);
  if (!ids) return std::unexpected(ids.error());
  s.queue.insert(s.queue.end(), ids->begin(), ids->end());
  queue_changed(s);
  // A track that was already queued plays before the radio's picks.
  auto next = next_track_id(s);
  if (!next) return std::unexpected(next.error());
  return start_track(s, *next);
}

std::string_view repeat_name(RepeatMode mode) {
  switch (mode) {
    case RepeatMode::Off: return "Off";
    case RepeatMode::Track: return "Track";
    case RepeatMode::Queue: return "Queue";
  }
  // Reached only by a value outside the enumerators.
  return "Off";
}

}  // namespace

// The revision rises before the command runs, so a command that fails is counted too. The purge
// also comes first, so that these commands choose their track after missing files have been dealt
// with.
EngineResult<std::string> execute_music_command(EngineState& s, const MusicCommand& command) {
  ++s.revision;
  using C = MusicCommand;
  const auto& a = command.action;
  if (std::holds_alternative<C::Play>(a) || std::holds_alternative<C::PlaySimilar>(a) ||
      std::holds_alternative<C::Resume>(a) || std::holds_alternative<C::Next>(a) ||
      std::holds_alternative<C::Previous>(a))
    purge_missing_files(s);

  // One overload for each action; std::visit does not compile if an alternative has none.
  struct Visitor {
    EngineState& s;
    EngineResult<std::string> operator()(const C::Play& c) { return play(s, c); }
    EngineResult<std::string> operator()(const C::PlaySimilar& c) {
      s.awaiting_more = false;
      return play_similar(s, c.filters);
    }
    EngineResult<std::string> operator()(const C::Pause&) { return pause(s); }
    EngineResult<std::string> operator()(const C::Resume&) { return resume(s); }
    EngineResult<std::string> operator()(const C::Next&) { return advance_on_next(s); }
    EngineResult<std::string> operator()(const C::Previous&) { return go_back_on_previous(s); }
    EngineResult<std::string> operator()(const C::Seek& c) { return seek(s, c.position_ms); }
    EngineResult<std::string> operator()(const C::SetVolume& c) { return set_volume(s, c.volume, "volume set to"); }
    EngineResult<std::string> operator()(const C::ChangeVolume& c) {
      // The change is added to the stored volume, and set_volume brings the sum back into range.
      return set_volume(s, s.volume + c.delta, "volume now");
    }
    // Only checks that a track is current and words the reply; the engine state keeps no record of
    // the like.
    EngineResult<std::string> operator()(const C::Like&) {
      if (!s.current) return fail(EngineError::NothingPlaying{});
      return std::string("liked current track");
    }
    EngineResult<std::string> operator()(const C::Unlike&) {
      if (!s.current) return fail(EngineError::NothingPlaying{});
      return std::string("unliked current track");
    }
    EngineResult<std::string> operator()(const C::QueueAdd& c) { return queue_add(s, c); }
    EngineResult<std::string> operator()(const C::QueueClear&) {
      s.queue.clear();
      queue_changed(s);
      return std::string("queue cleared");
    }
    EngineResult<std::string> operator()(const C::Shuffle& c) {
      s.shuffle = c.enabled;
      set_shuffle(s, c.enabled);
      return fmt::format("shuffle {}", c.enabled ? "on" : "off");
    }
    EngineResult<std::string> operator()(const C::Repeat& c) {
      s.repeat = c.mode;
      return fmt::format("repeat mode: {}", repeat_name(c.mode));
    }
    EngineResult<std::string> operator()(const C::ChangeVibe& c) { return play_similar(s, c.filters); }
    EngineResult<std::string> operator()(const C::StartRadio&) { return start_radio(s); }
    EngineResult<std::string> operator()(const C::GetTrackInfo&) {
      // A current track that is no longer in the catalog is answered like no track at all.
      const Track* t = s.current ? find_track(s, *s.current) : nullptr;
      if (!t) return fail(EngineError::NothingPlaying{});
      return fmt::format("\"{}\" by {} — genre {}, energy {:.2f}, darkness {:.2f}", t->title, t->artist, t->genre,
                         t->vibe.energy, t->vibe.darkness);
    }
    // Song identification is answered before a command reaches the engine.
    EngineResult<std::string> operator()(const C::IdentifySong&) { return fail(EngineError::NoTrackMatched{}); }
  };
  return std::visit(Visitor{s}, a);
}

}  // namespace audio_engine
