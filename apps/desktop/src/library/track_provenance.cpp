/*
 * Remembers, for as long as the process runs, which source key a track id was recorded under and
 * which label belongs to a key. Both maps are process-wide, each under its own lock, and each
 * entry is stamped with its time of writing. A write that brings a map to the current threshold
 * starts a background thread, which asks for the tracks still held and drops old entries for the
 * others. Nothing is pruned before follow_engine_tracks has been called.
 */
#include "desktop/library/track_provenance.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <unordered_set>
#include <utility>

#include "audio_engine/handle.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace desktop {

namespace {

using Clock = std::chrono::steady_clock;

// Never destroyed: the engine thread may still record listens at exit.
TrackProvenance::KeyMap& track_key_map() {
  static auto* map = new TrackProvenance::KeyMap();
  return *map;
}

TrackProvenance::SourceMap& track_source_map() {
  static auto* map = new TrackProvenance::SourceMap();
  return *map;
}

// `next_at` is the map size that starts the next pruning, and `running` keeps a second one from
// starting meanwhile.
struct Pruner {
  std::optional<ProvenancePruning> pruning;
  std::size_t next_at = 0;
  bool running = false;
};

base::Mutex<Pruner>& pruner() {
  static auto* state = new base::Mutex<Pruner>();
  return *state;
}

// Drops what the engine no longer holds, recorded before `cutoff`; a label
// goes once no kept key names it.
void prune_provenance(const std::vector<base::Uuid>& held_ids, Clock::time_point cutoff) {
  const std::unordered_set<base::Uuid> held(held_ids.begin(), held_ids.end());
  auto keys = track_key_map().lock();
  if (!keys) return;
  // An entry from `cutoff` or later stays even if its track is not held, since the track may have
  // been recorded after `held_ids` was gathered.
  std::erase_if(**keys, [&](const auto& entry) { return entry.second.at < cutoff && !held.contains(entry.first); });
  std::unordered_set<std::string> named;
  for (const auto& [id, key] : **keys) named.insert(key.text);
  // Taken with the keys still locked, so no key can appear between filling `named` and dropping
  // labels.
  auto sources = track_source_map().lock();
  if (!sources) return;
  std::erase_if(**sources,
                [&](const auto& entry) { return entry.second.at < cutoff && !named.contains(entry.first); });
}

void finish_pruning(std::size_t first_at) {
  const auto [keys, sources] = track_provenance_sizes();
  auto state = pruner().lock_ignoring_poison();
  // Waits for the larger map to double, so pruning does not rerun at each write when little could
  // be dropped. With `first_at` 100, 80 keys and 300 labels, the next run starts at 600.
  state->next_at = std::max(first_at, 2 * std::max(keys, sources));
  state->running = false;
}

// Called with a map's size after a write, outside the map's lock.
void prune_when_grown(std::size_t size) {
  ProvenancePruning pruning;
  {
    auto state = pruner().lock_ignoring_poison();
    if (!state->pruning || state->running || size < state->next_at) return;
    // Set under the same lock as the test, so of two writers arriving together only one starts a
    // thread.
    state->running = true;
    pruning = *state->pruning;
  }
  // Its own thread: a writer may sit where waiting for the engine is not
  // allowed.
  auto thread = base::spawn_thread("provenance", base::kDefaultStack, [pruning] {
    const Clock::time_point cutoff = Clock::now() - pruning.grace;
    // Without an answer nothing is dropped, yet finish_pruning still runs, or `running` would
    // block later attempts.
    if (auto held = pruning.held()) prune_provenance(*held, cutoff);
    finish_pruning(pruning.first_at);
  });
  if (thread) {
    thread->detach();
    return;
  }
  base::log("[listens] ", "could not start pruning the track keys: {}", thread.error());
  // `next_at` stays as it was, so the next write tries again.
  pruner().lock_ignoring_poison()->running = false;
}

}  // namespace

void remember_track_key(const base::Uuid& track_id, std::string key) {
  std::size_t size = 0;
  {
    auto guard = track_key_map().lock();
    if (!guard) return;
    (**guard).insert_or_assign(track_id, TrackProvenance::Stamped{std::move(key), Clock::now()});
    size = (**guard).size();
  }
  prune_when_grown(size);
}

std::optional<std::string> lookup_recording_source(const base::Uuid& track_id) {
  auto guard = track_key_map().lock();
  if (!guard) return std::nullopt;
  auto it = (**guard).find(track_id);
  if (it == (**guard).end()) return std::nullopt;
  return it->second.text;
}

void set_track_source(std::string key, std::string label) {
  std::size_t size = 0;
  {
    auto guard = track_source_map().lock();
    if (!guard) return;
    (**guard).insert_or_assign(std::move(key), TrackProvenance::Stamped{std::move(label), Clock::now()});
    size = (**guard).size();
  }
  prune_when_grown(size);
}

// Holds the engine weakly, so a stored callback does not keep it alive; once it is gone the answer
// is nullopt.
std::function<std::optional<std::vector<base::Uuid>>()> engine_held_tracks(
    std::weak_ptr<audio_engine::EngineHandle> engine) {
  return [engine = std::move(engine)]() -> std::optional<std::vector<base::Uuid>> {
    auto live = engine.lock();
    if (!live) return std::nullopt;
    auto catalog = audio_engine::request_engine<std::vector<audio_engine::Track>>(
        *live, [](auto reply) { return audio_engine::msg::GetLibrary{std::move(reply)}; });
    auto state = audio_engine::request_player_state(*live);
    // Half an answer counts as none: an incomplete list would make prune_provenance drop keys
    // still in use.
    if (!catalog || !state) return std::nullopt;
    std::vector<base::Uuid> ids;
    ids.reserve(catalog->size() + 1);
    for (const audio_engine::Track& track : *catalog) ids.push_back(track.id);
    // The current track is added separately, as it need not be in the catalog; an id listed twice
    // does no harm in a set.
    if (state->current_track) ids.push_back(state->current_track->id);
    return ids;
  };
}

void follow_engine_tracks(ProvenancePruning pruning) {
  auto state = pruner().lock_ignoring_poison();
  state->next_at = pruning.first_at;
  state->pruning = std::move(pruning);
}

// Locks the maps one after the other, so the two sizes may belong to different moments. A poisoned
// map counts as 0.
std::pair<std::size_t, std::size_t> track_provenance_sizes() {
  std::size_t keys = 0, sources = 0;
  if (auto guard = track_key_map().lock()) keys = (**guard).size();
  if (auto guard = track_source_map().lock()) sources = (**guard).size();
  return {keys, sources};
}

// Holds both locks for the object's whole life, so its lookups see one unchanging state. Keep it
// short-lived: writers and pruning wait meanwhile, and its own thread must not call the locking
// functions above.
TrackProvenance::TrackProvenance() : keys_(track_key_map().lock()), sources_(track_source_map().lock()) {}

std::optional<std::string> TrackProvenance::key_of(const base::Uuid& track_id) const {
  if (!keys_) return std::nullopt;
  auto it = (**keys_).find(track_id);
  if (it == (**keys_).end()) return std::nullopt;
  return it->second.text;
}

std::optional<std::string> TrackProvenance::source_of(const std::string& key) const {
  if (!sources_) return std::nullopt;
  auto it = (**sources_).find(key);
  if (it == (**sources_).end()) return std::nullopt;
  return it->second.text;
}

}  // namespace desktop
