#pragma once
// The two process-wide maps that trace an engine track back to the library key
// it was built from and the label of the recommender that picked that key.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/lock.hpp"
#include "base/uuid.hpp"

namespace audio_engine {
class EngineHandle;
}  // namespace audio_engine

namespace desktop {

// Records the library key an engine track was built from (the later key wins).
void remember_track_key(const base::Uuid& track_id, std::string key);
// The key remembered for an engine track, or none.
std::optional<std::string> lookup_recording_source(const base::Uuid& track_id);
// Records the label of the recommender that picked a key (the later label wins).
void set_track_source(std::string key, std::string label);

// Both maps locked, track keys first, for as long as it lives: what a stored
// batch of listens reads, with every writer of a key or label waiting. A map
// whose lock is poisoned reads as empty.
class TrackProvenance {
 public:
  // A key or label with the time it was recorded.
  struct Stamped {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  using KeyMap = base::Mutex<std::unordered_map<base::Uuid, Stamped>>;
  using SourceMap = base::Mutex<std::unordered_map<std::string, Stamped>>;

  TrackProvenance();
  std::optional<std::string> key_of(const base::Uuid& track_id) const;
  std::optional<std::string> source_of(const std::string& key) const;

 private:
  std::optional<KeyMap::Guard> keys_;
  std::optional<SourceMap::Guard> sources_;
};

// How the maps follow the engine. A key is recorded before its track reaches
// the engine and a label before its track is even fetched, so only entries
// older than `grace` that the engine no longer holds are dropped.
struct ProvenancePruning {
  // The ids the engine holds now (its catalog and its current track); none
  // when it cannot tell, and nothing is dropped.
  std::function<std::optional<std::vector<base::Uuid>>()> held;
  std::chrono::steady_clock::duration grace = std::chrono::minutes(10);
  // A map this large starts a pruning pass; after one, twice what it kept.
  std::size_t first_at = 1024;
};

// `held` of a running engine: the ids of its catalog and current track, asked
// for while the engine is alive.
std::function<std::optional<std::vector<base::Uuid>>()> engine_held_tracks(
    std::weak_ptr<audio_engine::EngineHandle> engine);
// From now on a map that grows past its mark is pruned on a thread of its own.
void follow_engine_tracks(ProvenancePruning pruning);
// The sizes of the key map and the label map.
std::pair<std::size_t, std::size_t> track_provenance_sizes();

}  // namespace desktop
