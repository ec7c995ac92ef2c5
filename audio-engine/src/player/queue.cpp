// The queue and history: what plays next, what played before, shuffle, and
// the catalog's intake and clean-up.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "engine_state.hpp"

namespace audio_engine {
namespace {

constexpr std::string_view kFindingNext = "Подбираю следующий трек…";

EngineError err(auto variant) { return EngineError{variant}; }

// Takes out every copy: a play context may queue the same id more than once.
void erase_all(std::deque<base::Uuid>& ids, const base::Uuid& id) { std::erase(ids, id); }

bool has_source(const EngineState& s, const base::Uuid& id) { return s.sources.contains(id); }

// The ids' artists for the spreading pass: the first catalog track's, or "".
std::string artist_of(const EngineState& s, const base::Uuid& id) {
  const Track* t = find_track(s, id);
  return t ? t->artist : std::string();
}

}  // namespace

// The first metadata seen for an id stays, while its source is replaced each time, so taking a
// known track again can change where it plays from but not its title or artist.
void take_entry(EngineState& s, const Track& track, const PlaybackSource& source) {
  if (!find_track(s, track.id)) s.catalog.push_back(track);
  s.sources.insert_or_assign(track.id, source);
}

// The answer is a copy of the whole catalog, not just the entries merged in.
std::vector<Track> merge_entries(EngineState& s, const EntryList& entries) {
  for (const LibraryEntry& e : entries) take_entry(s, e.track, e.source);
  return s.catalog;
}

// Clears the marks whatever the withdrawal answers, unlike queue_changed, which leaves them when
// the output has already begun the track.
void drop_lined_up(EngineState& s) {
  if (s.output.next_control) withdraw_lined_up(s.output.next_control);
  s.output.next_control.reset();
  s.output.next_duration.reset();
  s.prepared_next.reset();
}

// Keeps the rule that a lined-up track is the front of the queue. Call it after a change that may
// move the front; it does nothing when no track is lined up or the front is still the same.
void queue_changed(EngineState& s) {
  if (!s.prepared_next) return;
  if (!s.queue.empty() && s.queue.front() == *s.prepared_next) return;
  // Once the output thread has begun the lined-up track it plays on; the
  // tick's hand-over makes it current.
  if (s.output.next_control && !withdraw_lined_up(s.output.next_control)) return;
  // An empty next_duration is what lets line_up_next choose the new front on a later tick.
  s.output.next_control.reset();
  s.output.next_duration.reset();
  s.prepared_next.reset();
}

// Removes the id from the catalog, sources, queue and history together. It takes the id by value,
// so a caller may pass an element of a container that is being erased from. A copy in
// queue_original may stay; set_shuffle drops it when it restores the order, because the queue no
// longer holds it.
void forget_track(EngineState& s, base::Uuid id) {
  s.sources.erase(id);
  std::erase_if(s.catalog, [&](const Track& t) { return t.id == id; });
  erase_all(s.queue, id);
  std::erase(s.history, id);
  if (s.prepared_next == id) drop_lined_up(s);
}

void purge_missing_files(EngineState& s) {
  // Ids are collected first because forget_track erases from s.sources, which would invalidate the
  // iterator of the loop over it.
  std::vector<base::Uuid> gone;
  for (const auto& [id, source] : s.sources) {
    if (s.current == id) continue;
    const auto* file = source.get_if<PlaybackSource::BufferedFile>();
    if (!file) continue;
    std::error_code ec;
    auto st = std::filesystem::status(file->path, ec);
    // A failed status lookup counts as gone, the same as a path that does not exist.
    if (ec || !std::filesystem::exists(st)) gone.push_back(id);
  }
  for (const base::Uuid& id : gone) forget_track(s, id);
}

// Picks in this order: the front of the queue, which is removed by the call, then with shuffle a
// random catalog track other than the current one, otherwise the catalog track after the current
// one.
EngineResult<base::Uuid> next_track_id(EngineState& s) {
  if (!s.queue.empty()) {
    base::Uuid id = s.queue.front();
    s.queue.pop_front();
    return id;
  }
  if (s.catalog.empty()) return std::unexpected(err(EngineError::CatalogEmpty{}));
  if (s.shuffle) {
    std::vector<base::Uuid> candidates;
    for (const Track& t : s.catalog)
      if (t.id != s.current) candidates.push_back(t.id);
    if (!candidates.empty()) return candidates[s.random.below(candidates.size())];
    // No candidates means the catalog holds nothing but the current track, so it plays again.
    if (s.current) return *s.current;
    return std::unexpected(err(EngineError::CatalogEmpty{}));
  }
  if (s.current) {
    // The catalog wraps round: with three tracks and the current one at index 2, (2 + 1) % 3 gives
    // 0. A current track no longer in the catalog falls through to the first one.
    for (std::size_t i = 0; i < s.catalog.size(); ++i)
      if (s.catalog[i].id == *s.current) return s.catalog[(i + 1) % s.catalog.size()].id;
  }
  return s.catalog.front().id;
}

EngineResult<std::string> choose_and_start(EngineState& s) {
  for (;;) {
    auto id = next_track_id(s);
    if (!id) return std::unexpected(id.error());
    // An id from the queue that has no source is passed over as well: it was already popped, so
    // the next round sees a shorter queue. A failure that leaves the source in place is returned
    // to the caller.
    auto started = start_track(s, *id);
    // A start that forgot its track (the file vanished) leaves the catalog
    // smaller, so choosing again ends.
    if (started || has_source(s, *id)) return started;
  }
}

// With tracks queued it moves along the queue. With none, an endless or still filling list waits
// for an addition, a complete bounded list replays under repeat QUEUE or reports its end, and
// without a bounded list the catalog supplies the track.
EngineResult<std::string> advance_on_next(EngineState& s) {
  if (s.queue.empty()) {
    if (s.endless || (s.bounded && s.filling)) {
      // QueueOp::Add reads this flag and starts the track it brings, completing the NEXT that
      // found nothing.
      s.awaiting_more = true;
      return std::string(kFindingNext);
    }
    if (s.bounded) {
      if (s.repeat != RepeatMode::Queue) return std::unexpected(err(EngineError::EndOfList{}));
      s.listen_reason_override = ListenReason::Skip;
      auto replayed = replay_history(s);
      s.listen_reason_override.reset();
      return replayed;
    }
  }
  s.listen_reason_override = ListenReason::Skip;
  auto answer = s.queue.empty() ? choose_and_start(s) : advance_queue(s);
  // start_track clears the override itself when a track begins at once; clearing it here keeps a
  // failed or deferred start from passing Skip on to a later one.
  s.listen_reason_override.reset();
  // Starts that fail use up the queue, so an endless list can run empty during this call and then
  // waits just as if it had been empty before.
  if (!answer && s.endless && s.queue.empty()) {
    s.awaiting_more = true;
    return std::string(kFindingNext);
  }
  return answer;
}

// Whether NEXT would change what plays, by advance_on_next's rules: a track
// queued or chosen from the catalog, a finished list replayed, or a track
// still to come (an endless or filling list, where it is waited for).
bool next_would_move(const EngineState& s) {
  if (!s.queue.empty() || s.endless || (s.bounded && s.filling)) return true;
  if (!s.bounded) return !s.catalog.empty();
  if (s.repeat != RepeatMode::Queue) return false;
  // replay_history adds the current track to the played ones, so a current track with a source is
  // enough even when the history is empty.
  if (s.current && has_source(s, *s.current)) return true;
  return std::ranges::any_of(s.history, [&](const base::Uuid& id) { return has_source(s, id); });
}

// Whether PREVIOUS would, by go_back_on_previous's: a played track that can
// start again.
bool previous_would_move(const EngineState& s) {
  return std::ranges::any_of(s.history, [&](const base::Uuid& id) { return has_source(s, id); });
}

// Goes back through the history until a track starts, and puts the track that was current at the
// front of the queue so NEXT returns to it. With history [A, B], current C and queue [D], B plays,
// the history becomes [A] and the queue [C, D].
EngineResult<std::string> go_back_on_previous(EngineState& s) {
  // A NEXT still waiting is called off, otherwise the next addition would start as its answer.
  s.awaiting_more = false;
  s.listen_reason_override = ListenReason::Skip;
  // Without a current track the start does not put it into the history.
  std::optional<base::Uuid> was = std::exchange(s.current, std::nullopt);
  EngineResult<std::string> answer = std::unexpected(err(EngineError::NothingPlaying{}));
  bool answered = false;
  while (!s.history.empty()) {
    base::Uuid id = s.history.back();
    s.history.pop_back();
    auto started = start_track(s, id);
    if (started) {
      if (was) s.queue.push_front(*was);
      answer = std::move(started);
      answered = true;
      break;
    }
    // The start failed but the track still exists, so the current track and the history entry are
    // put back and the error is reported. A track without a source is left out and the loop tries
    // the one before it.
    if (has_source(s, id)) {
      if (was) s.current = was;
      s.history.push_back(id);
      answer = std::move(started);
      answered = true;
      break;
    }
  }
  // Nothing in the history could start: the current track is restored.
  if (!answered) s.current = was;
  s.listen_reason_override.reset();
  return answer;
}

// Rebuilds the queue from the history and the current track, keeping the first appearance of each
// id that still has a source. History [A, B, A] with current C gives [A, B, C], and A starts. The
// history is emptied even when nothing can be kept.
EngineResult<std::string> replay_history(EngineState& s) {
  std::vector<base::Uuid> ids = std::exchange(s.history, {});
  if (s.current) ids.push_back(*s.current);
  std::deque<base::Uuid> kept;
  std::unordered_set<base::Uuid> seen;
  for (const base::Uuid& id : ids)
    if (has_source(s, id) && seen.insert(id).second) kept.push_back(id);
  if (kept.empty()) return std::unexpected(err(EngineError::NothingPlaying{}));
  s.queue = std::move(kept);
  // The saved order belongs to the queue just replaced; turning shuffle off must not apply it to
  // this one.
  s.queue_original.reset();
  drop_lined_up(s);
  return advance_queue(s);
}

void set_shuffle(EngineState& s, bool enabled) {
  if (enabled) {
    // Saved on the first call, so shuffling again while shuffle is on still returns to the
    // unshuffled order.
    if (!s.queue_original) s.queue_original = std::vector<base::Uuid>(s.queue.begin(), s.queue.end());
    // A lined-up front is left out of the shuffle, because the output already holds it as the next
    // track.
    bool keep_front = s.prepared_next && !s.queue.empty() && s.queue.front() == *s.prepared_next;
    std::vector<base::Uuid> ids(s.queue.begin() + (keep_front ? 1 : 0), s.queue.end());
    s.random.shuffle(std::span<base::Uuid>(ids));

    // One pass front to back: a track whose artist repeats the one before
    // it changes place with the first later track by someone else.
    std::vector<std::string> artists;
    for (const base::Uuid& id : ids) artists.push_back(artist_of(s, id));
    for (std::size_t i = 1; i < ids.size(); ++i) {
      // Artists X, X, Y, Z become X, Y, X, Z. When no later track has another artist the repeat
      // stays. The artist list is swapped along with the ids so the following comparisons see the
      // new order.
      if (artists[i] != artists[i - 1]) continue;
      for (std::size_t k = i + 1; k < ids.size(); ++k) {
        if (artists[k] != artists[i - 1]) {
          std::swap(ids[i], ids[k]);
          std::swap(artists[i], artists[k]);
          break;
        }
      }
    }
    std::deque<base::Uuid> queue;
    if (keep_front) queue.push_back(s.queue.front());
    queue.insert(queue.end(), ids.begin(), ids.end());
    s.queue = std::move(queue);
  } else {
    if (!s.queue_original) return;
    std::vector<base::Uuid> saved = std::move(*s.queue_original);
    s.queue_original.reset();
    // Counts copies rather than noting presence, so duplicates survive in the right number. With
    // saved [A, B, C] and a queue of [C, D, A], the result is [A, C, D]: B has left the queue and
    // is dropped, and D was added later.
    std::unordered_map<base::Uuid, std::size_t> left;
    for (const base::Uuid& id : s.queue) ++left[id];
    std::deque<base::Uuid> queue;
    for (const base::Uuid& id : saved) {
      auto found = left.find(id);
      if (found == left.end() || found->second == 0) continue;
      --found->second;
      queue.push_back(id);
    }
    // Then what was added while shuffle was on, in its present order.
    for (const base::Uuid& id : s.queue) {
      auto& n = left[id];
      if (n == 0) continue;
      --n;
      queue.push_back(id);
    }
    // The lined-up track goes back to the front, so queue_changed below finds it there and leaves
    // it with the output.
    if (s.prepared_next) {
      auto at = std::find(queue.begin(), queue.end(), *s.prepared_next);
      if (at != queue.end()) {
        queue.erase(at);
        queue.push_front(*s.prepared_next);
      }
    }
    s.queue = std::move(queue);
  }
  queue_changed(s);
}

// Looks at the first n places of the queue, not for n results: with n = 3 and only the second and
// fourth tracks unfetched, it returns just the second. Tracks without a source, or whose source is
// not deferred, are passed over.
std::vector<std::pair<base::Uuid, std::string>> upcoming_unfetched(const EngineState& s, std::size_t n) {
  std::vector<std::pair<base::Uuid, std::string>> out;
  for (std::size_t i = 0; i < s.queue.size() && i < n; ++i) {
    auto found = s.sources.find(s.queue[i]);
    if (found == s.sources.end()) continue;
    const auto* deferred = found->second.get_if<PlaybackSource::Deferred>();
    if (!deferred) continue;
    if (deferred->cached_path) {
      std::error_code ec;
      auto st = std::filesystem::status(*deferred->cached_path, ec);
      if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) continue;
    }
    out.emplace_back(s.queue[i], deferred->reference);
  }
  return out;
}

EngineResult<void> apply_queue_op(EngineState& s, QueueOp op) {
  struct Visitor {
    EngineState& s;

    EngineResult<void> operator()(QueueOp::Get&) { return {}; }

    EngineResult<void> operator()(QueueOp::Add& add) {
      ++s.revision;
      const base::Uuid id = add.track.id;
      take_entry(s, add.track, add.source);
      // A track already queued is moved, not doubled.
      erase_all(s.queue, id);
      if (add.next) s.queue.push_front(id);
      else s.queue.push_back(id);
      queue_changed(s);

      // A context that ran out of tracks, or a NEXT still waiting for one,
      // plays the addition at once.
      bool growing = s.endless || (s.bounded && s.filling);
      bool waiting = s.awaiting_more || (s.ran_dry && s.playback_state != PlaybackState::Playing);
      if (growing && waiting) {
        bool was_awaiting = s.awaiting_more;
        s.awaiting_more = false;
        s.ran_dry = false;
        // A waiting NEXT makes this start a skip; after running dry there is no override and
        // start_track uses its own reason.
        if (was_awaiting) s.listen_reason_override = ListenReason::Skip;
        else s.listen_reason_override.reset();
        if (advance_queue(s)) {
          // playback_tick publishes the state on its next pass when it finds this set.
          s.changed = true;
        } else {
          // The addition did not start. With ran_dry set and a waiting NEXT restored, a later
          // addition tries again; the operation itself still succeeds.
          s.ran_dry = true;
          s.awaiting_more = was_awaiting;
        }
        s.listen_reason_override.reset();
      }
      return {};
    }

    EngineResult<void> operator()(QueueOp::Remove& remove) {
      ++s.revision;
      erase_all(s.queue, remove.id);
      queue_changed(s);
      return {};
    }

    EngineResult<void> operator()(QueueOp::Move& move) {
      ++s.revision;
      // The target index counts after the removal: moving 0 to 2 in [A, B, C, D] gives [B, C, A,
      // D]. An index out of range leaves the queue as it is, though the revision has risen.
      if (move.from < s.queue.size() && move.to < s.queue.size()) {
        base::Uuid id = s.queue[move.from];
        s.queue.erase(s.queue.begin() + static_cast<std::ptrdiff_t>(move.from));
        s.queue.insert(s.queue.begin() + static_cast<std::ptrdiff_t>(move.to), id);
        queue_changed(s);
      }
      return {};
    }

    EngineResult<void> operator()(QueueOp::Jump& jump) {
      // The id leaves the queue before it starts, so it does not come round again; the rest of the
      // queue stays. The revision is raised by start_track.
      erase_all(s.queue, jump.id);
      queue_changed(s);
      auto started = start_track(s, jump.id);
      if (!started) return std::unexpected(started.error());
      return {};
    }
  };
  return std::visit(Visitor{s}, op.value);
}

}  // namespace audio_engine
