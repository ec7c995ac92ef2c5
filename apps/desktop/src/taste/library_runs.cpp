/*
 * Runs endless playback from the offline library. start_library_run picks keys, puts those that
 * did not open a recent run first, plays them and detaches a worker that tops up the queue through
 * refill_library_run. The run number ties it all together: additions are guarded by it, and the
 * worker stops once the run is no longer the endless one. Recent openings are shared between runs
 * under a lock, while the played keys belong to one worker. The helpers that build engine tracks
 * and look up vibes also serve other callers.
 */
#include "desktop/taste/library_runs.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/uuid.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/library/track_provenance.hpp"

namespace desktop {

namespace {

// Compared with a lower-cased genre, so an entry with a capital letter would never match.
constexpr std::array<std::string_view, 7> kEnergetic = {"techno", "house", "dance", "rock", "hip-hop", "rap", "metal"};
constexpr std::array<std::string_view, 4> kCalm = {"ambient", "classical", "acoustic", "lo-fi"};

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// Gives the track a new random id and a rough vibe: only the energy follows the genre, the other
// two values are fixed. Callers overwrite it when a stored vibe exists.
audio_engine::Track new_engine_track(std::string title, std::string artist, std::string genre,
                                     std::optional<std::string> artwork_url, base::Random& random) {
  // Plain substring tests, energetic words first: "acoustic rock" and "trap"
  // both count as energetic.
  const auto lower = base::text::to_lowercase(genre);
  // "Lo-Fi House" contains words from both lists and gets 0.82; a genre with none, or an empty
  // one, gets 0.55.
  const float energy = contains_any(lower, kEnergetic) ? 0.82f : contains_any(lower, kCalm) ? 0.28f : 0.55f;
  return audio_engine::Track{
      .recording_id = std::nullopt,
      .source_key = std::nullopt,
      .id = base::Uuid::new_v4(random),
      .title = std::move(title),
      .artist = std::move(artist),
      .genre = std::move(genre),
      .vibe = {energy, 0.45f, 0.55f},
      .artwork_url = std::move(artwork_url),
  };
}

std::optional<audio_engine::VibeProfile> vibe_for_key(const platform::shell::AppHandle& app, std::string_view key,
                                                      VibeStoreSlot& slot) {
  // A store that cannot be loaded looks the same to callers as a key without a vibe: they keep the
  // rough one and ask for an analysis.
  auto* store = load_vibe_store(app, slot);
  if (!store) return std::nullopt;
  return store->vibe(key);
}

// ---- library runs ----

namespace ae = audio_engine;

RecentPicks& recent_library_picks() {
  static RecentPicks recent;
  return recent;
}

// Splits the picks into keys not in the recent list and keys that are, each part in picked order,
// then records the new head as recent. With A, B recent, picks A, C, B, D become C, D, A, B; for a
// head of two, the list then reads A, B, C, D.
std::vector<std::string> order_library_picks(const std::vector<std::string>& picked, RecentPicks& recent) {
  // Only a deque of texts lives under the lock: a failed holder leaves it whole.
  auto list = recent.lock_ignoring_poison();
  std::vector<std::string> order;
  order.reserve(picked.size());
  std::vector<std::string> seen;
  for (const auto& key : picked) {
    if (std::find(list->begin(), list->end(), key) == list->end()) {
      order.push_back(key);
    } else {
      seen.push_back(key);
    }
  }
  order.insert(order.end(), std::make_move_iterator(seen.begin()), std::make_move_iterator(seen.end()));
  const std::size_t head = std::min(kRecentRunHead, order.size());
  for (std::size_t i = 0; i < head; ++i) {
    // Removing the old entry first keeps a key from standing in the list twice and makes it the
    // newest, so the trim below reaches it last.
    if (auto at = std::find(list->begin(), list->end(), order[i]); at != list->end()) list->erase(at);
    list->push_back(order[i]);
  }
  while (list->size() > kRecentPicksKept) list->pop_front();
  return order;
}

namespace {

void wait_for(const LibraryRunParts& parts, std::chrono::milliseconds duration) {
  if (parts.sleep) {
    parts.sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

}  // namespace

// Loops on its own thread until the run stops being endless or no candidate can play. Each pass
// reads the queue, picks from candidates not yet played in this round, and adds those that have
// audio. It takes the run by value, so the references below point into its own copy.
void refill_library_run(LibraryRun run) {
  const ae::EngineHandle& engine = *run.engine;
  const LibraryRunParts& parts = run.parts;
  const AppDirs dirs = app_dirs(run.app);
  std::unordered_set<std::string> played(run.keys.begin(), run.keys.end());
  // Only the last few keys: they stay excluded when a new round begins, so a track does not come
  // back right after it was queued.
  std::deque<std::string> recent(run.keys.end() - static_cast<std::ptrdiff_t>(std::min(kRecentRunHead, run.keys.size())),
                                 run.keys.end());
  auto pool_of = [&] {
    std::vector<SavedTrack> pool;
    for (const auto& c : run.candidates)
      if (!played.contains(c.key)) pool.push_back(c);
    return pool;
  };
  for (;;) {
    if (!run_still_endless(engine, run.run)) return;
    auto queue = ae::request_queue_op(engine, ae::QueueOp{ae::QueueOp::Get{}});
    // A queue that could not be read is treated like a full one: wait and ask again.
    if (!queue || queue->queue.size() >= kLibraryRunQueueFull) {
      wait_for(parts, parts.poll);
      continue;
    }
    std::vector<SavedTrack> pool = pool_of();
    if (pool.empty()) {
      // Everything has been played, so a new round opens with only the recent keys held back.
      played = std::unordered_set<std::string>(recent.begin(), recent.end());
      pool = pool_of();
    }
    if (pool.empty()) {
      // Even that left nothing, as when there are three candidates and all three are recent.
      // Repeats are then allowed, because otherwise the run would starve.
      played.clear();
      recent.clear();
      pool = run.candidates;
    }
    std::vector<std::string> picked = parts.pick(run.app, std::move(pool));
    // Keys cut off here are not marked played and stay in the pool for the next pass.
    if (picked.size() > kLibraryRunRefill) picked.resize(kLibraryRunRefill);
    bool queued = false;
    std::unordered_set<std::string> unplayable;
    for (const auto& key : picked) {
      // Asked again for each key, since a newer run can begin while this batch is being prepared.
      if (!run_still_endless(engine, run.run)) return;
      // Marked before anything can fail, so a missing or refused track is not picked again in this
      // round.
      played.insert(key);
      auto candidate = std::find_if(run.candidates.begin(), run.candidates.end(),
                                    [&](const SavedTrack& c) { return c.key == key; });
      if (candidate == run.candidates.end()) continue;
      auto audio = find_cached_audio(dirs, key);
      if (!audio) {
        unplayable.insert(key);
        continue;
      }
      ae::Track track = new_engine_track(candidate->title, candidate->artist, std::string(kLibraryTrackGenre),
                                         candidate->thumbnail);
      if (auto vibe = vibe_for_key(run.app, key, *parts.stores.vibes)) {
        track.vibe = *vibe;
      } else {
        parts.stores.analyse(run.app, {VibeJob{key, *audio}});
      }
      remember_track_key(track.id, key);
      auto added = queue_add_guarded(engine, run.run, std::move(track),
                                     ae::PlaybackSource{ae::PlaybackSource::BufferedFile{std::move(*audio)}});
      // A refused track counts as played but not as recent, and does not mark the pass as
      // successful.
      if (!added) continue;
      queued = true;
      recent.push_back(key);
      while (recent.size() > kRecentRunHead) recent.pop_front();
    }
    // Goes round at once because the queue may still be short; the check at the top decides when
    // to wait.
    if (queued) continue;
    // Picks whose audio has gone (removed, blacklisted, deleted by hand) would
    // be picked again and again while the others stay played: drop them and
    // pick at once from the copies that are left.
    if (std::erase_if(run.candidates, [&](const SavedTrack& c) { return unplayable.contains(c.key); }) > 0) {
      if (!run.candidates.empty()) continue;
      base::log("[taste] ", "library run {} ends: none of its copies can play", run.run);
      mark_run_complete(engine, run.run);
      return;
    }
    // Nothing could be queued and nothing was dropped (a refused addition,
    // say): picking again at once would only spin.
    wait_for(parts, parts.poll);
  }
}

// Returns nullopt when there is nothing to pick from or nothing was picked, which the caller can
// tell from a play that was tried and failed.
std::optional<base::Result<ae::VoiceContext>> start_library_run(const platform::shell::AppHandle& app,
                                                                std::shared_ptr<const ae::EngineHandle> engine,
                                                                std::vector<SavedTrack> candidates,
                                                                LibraryRunParts parts) {
  if (candidates.empty()) return std::nullopt;
  // The picker gets a copy; the full list is needed later as the worker's candidates.
  const std::vector<std::string> picked = parts.pick(app, candidates);
  if (picked.empty()) return std::nullopt;
  std::vector<std::string> order = order_library_picks(picked, *parts.recent);

  // Numbered before the play: an older run's guarded addition that the
  // engine takes after this run's PlayFrom is refused.
  const std::uint64_t run = begin_play_run();
  // Starts at position 0, so the first key in the order must have playable audio or the call
  // fails.
  auto played = play_library_keys(app, *engine, order, 0, std::nullopt, parts.stores);
  if (!played) return base::Result<ae::VoiceContext>(base::fail(std::move(played.error())));
  (void)send_guarded(*engine, run, ae::msg::SetEndless{true});

  auto thread = base::spawn_thread(
      "library-run", base::kDefaultStack,
      [state = std::make_shared<LibraryRun>(
           LibraryRun{app, std::move(order), std::move(candidates), engine, run, std::move(parts)})]() mutable {
        refill_library_run(std::move(*state));
      });
  if (thread) {
    // Nobody joins the worker. Its state shares ownership of the engine, and it leaves by itself
    // when the run is over.
    thread->detach();
  } else {
    // Nothing will refill it: the context ends with its queue instead of
    // waiting for more.
    base::log("[taste] ", "library run {} cannot refill its queue: {}", run, thread.error());
    mark_run_complete(*engine, run);
  }
  // The first tracks are already playing, so success is returned even if the worker could not
  // start.
  return played;
}

}  // namespace desktop
