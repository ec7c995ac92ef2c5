#pragma once
// The listening log: one record per play the engine reports, kept in the
// library database as the collection "listens.jsonl"; the two process-wide
// maps that trace an engine track back to its library key and pick label; the
// listener's UTC offset; and the listening and play-statistics commands.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "base/uuid.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_records.hpp"

namespace audio_engine {
class EngineHandle;
}  // namespace audio_engine

namespace desktop {

// One listen.
struct Record {
  std::uint32_t v = 1;
  std::string id;
  std::string device;
  std::uint64_t ts = 0;
  std::int32_t tz_min = 0;
  std::optional<std::string> key;
  std::string title;
  std::string artist;
  std::uint64_t listened_ms = 0;
  std::optional<std::uint64_t> duration_ms;
  std::string reason;
  std::optional<std::string> source;
  friend bool operator==(const Record&, const Record&) = default;
};

// The log's handle: the legacy file's path (its folder holds the database)
// and the device identifier of new records. The mutex keeps a read and a
// stored batch from interleaving inside the process.
struct ListenLogStore {
  std::filesystem::path listens_path;
  std::string device_id;
};
bool set_listen_log(ListenLogStore store, ListenLogSlot& slot = listen_log_slot());

// Every record of the log in stored order; empty when the log is not set up,
// and empty after one "[listens] " line when the database cannot be read. A
// row that is no record is left out with a "[listens] " line of its own.
std::vector<Record> read_listens(ListenLogSlot& slot = listen_log_slot());

// Where a writer's last stored batch left the collection. While the
// collection's revision is still the one that batch committed, nobody has
// added rows since and the next place is known without looking for it.
struct ListenLogTail {
  std::int64_t revision = 0;
  std::int64_t next_ordinal = 0;
};

// Stores records in order, each row keyed by its id and placed after the
// collection's last row; a record whose id has a row already leaves that row
// as it is. One transaction with the collection's revision bump. The caller
// holds the store's lock, and may keep `tail` from one batch to the next.
base::Result<void> store_listen_records(const ListenLogStore& store, std::span<const Record> records,
                                        std::chrono::milliseconds busy_timeout,
                                        std::optional<ListenLogTail>* tail = nullptr);

// ---- track provenance ----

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

// ---- the listener's UTC offset ----

inline constexpr std::int32_t kMaxUtcOffsetMinutes = 840;
// Minutes east of UTC; 0 until `listen_set_timezone`.
std::int32_t listener_utc_offset();

// ---- commands ----

inline constexpr std::string_view kPlayStatsUnavailable = "статистика недоступна";
inline constexpr std::string_view kPlayStatsPoisoned = "статистика занята";

struct ListensSummary {
  std::uint64_t sessions = 0;
  std::uint64_t finished = 0;
  std::uint64_t skipped = 0;
  std::uint64_t switched = 0;
  double listened_hours = 0.0;
  friend bool operator==(const ListensSummary&, const ListensSummary&) = default;
};

// Counts one play of the track under its track key and rewrites the whole
// play-statistics collection; on failure the statistics in memory are as
// they were. The count stops at its largest value.
base::Result<void> record_play(std::string_view title, std::string_view artist, const Library& library = {});
// One play of each (title, artist), in order, in one rewrite: several waiting
// callers share one commit. All of them are counted, or none.
base::Result<void> record_plays(std::span<const std::pair<std::string, std::string>> played,
                                const Library& library = {});
ListensSummary summarize_listens(const std::vector<Record>& records);

// `plays_record`, `plays_list`, `listens_summary`, `listen_set_timezone`.
base::Result<void> plays_record(const std::string& title, const std::string& artist);
std::vector<PlayStat> plays_list();
ListensSummary listens_summary();
// Keeps the offset within ±14 hours.
void listen_set_timezone(std::int32_t minutes);

}  // namespace desktop

template <>
struct base::json::Record<desktop::Record> {
  static constexpr std::string_view name = "Record";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{
      field("v", &desktop::Record::v),
      field("id", &desktop::Record::id),
      field("device", &desktop::Record::device),
      field("ts", &desktop::Record::ts),
      field("tz_min", &desktop::Record::tz_min),
      field("key", &desktop::Record::key),
      field("title", &desktop::Record::title),
      field("artist", &desktop::Record::artist),
      field("listened_ms", &desktop::Record::listened_ms),
      field("duration_ms", &desktop::Record::duration_ms),
      field("reason", &desktop::Record::reason),
      field("source", &desktop::Record::source).skip_none(),
  };
};

template <>
struct base::json::Record<desktop::ListensSummary> {
  using T = desktop::ListensSummary;
  static constexpr std::string_view name = "ListensSummary";
  static constexpr auto fields = std::tuple{
      field("sessions", &T::sessions), field("finished", &T::finished),
      field("skipped", &T::skipped),   field("switched", &T::switched),
      field("listened_hours", &T::listened_hours),
  };
};
