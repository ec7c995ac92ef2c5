#include "desktop/library/listen_log.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <unordered_set>
#include <utility>

#include "audio_engine/handle.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/playlists.hpp"
#include "desktop/core/track_keys.hpp"

namespace desktop {

namespace fs = std::filesystem;
using base::sqlite::Connection;
using base::sqlite::Transaction;

ListenLogSlot& listen_log_slot() {
  static ListenLogSlot* slot = new ListenLogSlot();
  return *slot;
}

bool set_listen_log(ListenLogStore store, ListenLogSlot& slot) {
  return slot.set(std::make_unique<base::Mutex<ListenLogStore>>(std::move(store)));
}

// ---- reading ----

namespace {

// The records of the collection in stored order. A failure of the database
// ends the read; a row that is no record is reported and passed over, so one
// damaged row does not hide the rest of the log.
base::Result<std::vector<Record>> read_listen_rows(const fs::path& data_dir) {
  auto db = open_library_db(data_dir);
  if (!db) return base::fail(std::move(db.error()));
  auto version = read_library_version(*db);
  if (!version) return base::fail(std::move(version.error()));
  if (*version != kLibrarySchemaVersion) return base::fail(std::string(kMigrationRequired));
  std::vector<Record> records;
  auto read = db->for_each(
      "SELECT row_key, payload FROM library_rows WHERE collection=?1 ORDER BY ordinal,row_key",
      [&](const base::sqlite::Row& row) -> base::Result<void> {
        auto payload = row.get<std::string>(1);
        auto record = payload ? base::json::from_str<Record>(*payload) : base::fail(std::move(payload.error()));
        if (record) {
          records.push_back(std::move(*record));
        } else {
          base::log("[listens] ", "skipping listen {}: {}", base::text::from_utf8_lossy(row.text(0)), record.error());
        }
        return base::ok();
      },
      kListensCollection);
  if (!read) return base::fail(std::move(read.error()));
  return records;
}

}  // namespace

std::vector<Record> read_listens(ListenLogSlot& slot) {
  auto* log = store_of(slot);
  if (!log) return {};
  // A holder that failed left nothing half-written in memory: read on.
  auto guard = log->lock_ignoring_poison();
  auto records = read_listen_rows(guard->listens_path.parent_path());
  if (!records) {
    base::log("[listens] ", "{}", records.error());
    return {};
  }
  return std::move(*records);
}

// ---- storing ----

base::Result<void> store_listen_records(const ListenLogStore& store, std::span<const Record> records,
                                        std::chrono::milliseconds busy_timeout, std::optional<ListenLogTail>* tail) {
  std::optional<ListenLogTail> known;
  if (tail) known = std::exchange(*tail, std::nullopt);
  auto db = open_library_db(store.listens_path.parent_path(), busy_timeout);
  if (!db) return base::fail(std::move(db.error()));
  auto tx = Transaction::begin(*db);
  if (!tx) return base::fail(std::move(tx.error()));
  // The revision goes first: as the transaction's first write it takes the
  // write lock (waiting out other writers), so neither it nor the last
  // ordinal can move before the commit.
  if (auto r = bump_collection_revision(*db, kListensCollection); !r) return r;
  auto revision = read_collection_revision(*db, kListensCollection);
  if (!revision) return base::fail(std::move(revision.error()));
  std::int64_t ordinal = 0;
  if (known && *revision && known->revision == **revision - 1) {
    ordinal = known->next_ordinal;
  } else {
    // The collection's last place has no index to find it by: a scan of the
    // whole log, done once and not once per row.
    auto next = db->query_one(
        "SELECT COALESCE(MAX(ordinal)+1,0) FROM library_rows WHERE collection=?1",
        [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); }, kListensCollection);
    if (!next) return base::fail(std::move(next.error()));
    ordinal = next->value_or(0);
  }
  auto insert = db->prepare(
      "INSERT OR IGNORE INTO library_rows(collection,row_key,ordinal,payload) VALUES('listens.jsonl',?1,?2,?3)");
  if (!insert) return base::fail(std::move(insert.error()));
  for (const Record& record : records) {
    if (auto b = insert->bind_all(record.id, ordinal, base::json::to_string(record)); !b) return b;
    auto changed = insert->execute();
    if (!changed) return base::fail(std::move(changed.error()));
    // An id that has its row already leaves it, and takes no place.
    if (*changed > 0) ++ordinal;
  }
  if (auto r = tx->commit(); !r) return r;
  if (tail && *revision) *tail = ListenLogTail{**revision, ordinal};
  return base::ok();
}

// ---- track provenance ----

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
  std::erase_if(**keys, [&](const auto& entry) { return entry.second.at < cutoff && !held.contains(entry.first); });
  std::unordered_set<std::string> named;
  for (const auto& [id, key] : **keys) named.insert(key.text);
  auto sources = track_source_map().lock();
  if (!sources) return;
  std::erase_if(**sources,
                [&](const auto& entry) { return entry.second.at < cutoff && !named.contains(entry.first); });
}

void finish_pruning(std::size_t first_at) {
  const auto [keys, sources] = track_provenance_sizes();
  auto state = pruner().lock_ignoring_poison();
  state->next_at = std::max(first_at, 2 * std::max(keys, sources));
  state->running = false;
}

// Called with a map's size after a write, outside the map's lock.
void prune_when_grown(std::size_t size) {
  ProvenancePruning pruning;
  {
    auto state = pruner().lock_ignoring_poison();
    if (!state->pruning || state->running || size < state->next_at) return;
    state->running = true;
    pruning = *state->pruning;
  }
  // Its own thread: a writer may sit where waiting for the engine is not
  // allowed.
  auto thread = base::spawn_thread("provenance", base::kDefaultStack, [pruning] {
    const Clock::time_point cutoff = Clock::now() - pruning.grace;
    if (auto held = pruning.held()) prune_provenance(*held, cutoff);
    finish_pruning(pruning.first_at);
  });
  if (thread) {
    thread->detach();
    return;
  }
  base::log("[listens] ", "could not start pruning the track keys: {}", thread.error());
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

std::function<std::optional<std::vector<base::Uuid>>()> engine_held_tracks(
    std::weak_ptr<audio_engine::EngineHandle> engine) {
  return [engine = std::move(engine)]() -> std::optional<std::vector<base::Uuid>> {
    auto live = engine.lock();
    if (!live) return std::nullopt;
    auto catalog = audio_engine::request_engine<std::vector<audio_engine::Track>>(
        *live, [](auto reply) { return audio_engine::msg::GetLibrary{std::move(reply)}; });
    auto state = audio_engine::request_player_state(*live);
    if (!catalog || !state) return std::nullopt;
    std::vector<base::Uuid> ids;
    ids.reserve(catalog->size() + 1);
    for (const audio_engine::Track& track : *catalog) ids.push_back(track.id);
    if (state->current_track) ids.push_back(state->current_track->id);
    return ids;
  };
}

void follow_engine_tracks(ProvenancePruning pruning) {
  auto state = pruner().lock_ignoring_poison();
  state->next_at = pruning.first_at;
  state->pruning = std::move(pruning);
}

std::pair<std::size_t, std::size_t> track_provenance_sizes() {
  std::size_t keys = 0, sources = 0;
  if (auto guard = track_key_map().lock()) keys = (**guard).size();
  if (auto guard = track_source_map().lock()) sources = (**guard).size();
  return {keys, sources};
}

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

// ---- the listener's UTC offset ----

namespace {

std::atomic<std::int32_t> utc_offset_minutes{0};

}  // namespace

std::int32_t listener_utc_offset() { return utc_offset_minutes.load(std::memory_order_relaxed); }

void listen_set_timezone(std::int32_t minutes) {
  utc_offset_minutes.store(std::clamp(minutes, -kMaxUtcOffsetMinutes, kMaxUtcOffsetMinutes),
                           std::memory_order_relaxed);
}

// ---- play statistics ----

namespace {

base::Result<void> store_play_stats(const LikesCache& cache) {
  return save_collection_at<PlayStat>(cache.plays_path, cache.plays);
}

}  // namespace

base::Result<void> record_play(std::string_view title, std::string_view artist, const Library& library) {
  const std::pair<std::string, std::string> one{std::string(title), std::string(artist)};
  return record_plays(std::span(&one, 1), library);
}

base::Result<void> record_plays(std::span<const std::pair<std::string, std::string>> played,
                                const Library& library) {
  auto* lock = store_of(library.likes);
  if (!lock) return base::fail(std::string(kPlayStatsUnavailable));
  auto guard = lock->write();
  if (!guard) return base::fail(std::string(kPlayStatsPoisoned));
  LikesCache& cache = **guard;
  std::vector<PlayStat> before = cache.plays;
  const std::uint64_t now = library.now_secs();
  for (const auto& [title, artist] : played) {
    const std::string key = make_track_key(title, artist);
    auto it = std::find_if(cache.plays.begin(), cache.plays.end(), [&](const PlayStat& s) { return s.key == key; });
    if (it != cache.plays.end()) {
      // A count that reached the top stays there instead of starting over at 0.
      if (it->plays < std::numeric_limits<std::uint32_t>::max()) ++it->plays;
      it->last = now;
    } else {
      cache.plays.push_back(PlayStat{key, title, artist, 1, now});
    }
  }
  if (auto stored = store_play_stats(cache); !stored) {
    cache.plays = std::move(before);
    return stored;
  }
  return base::ok();
}

ListensSummary summarize_listens(const std::vector<Record>& records) {
  ListensSummary summary;
  std::uint64_t listened_ms = 0;
  for (const Record& record : records) {
    ++summary.sessions;
    if (record.reason == "skip") ++summary.skipped;
    else if (record.reason == "finished") ++summary.finished;
    else ++summary.switched;
    listened_ms += record.listened_ms;
  }
  summary.listened_hours = static_cast<double>(listened_ms) / 3600000.0;
  return summary;
}

base::Result<void> plays_record(const std::string& title, const std::string& artist) {
  return record_play(title, artist);
}

std::vector<PlayStat> plays_list() { return play_stats_snapshot(); }

ListensSummary listens_summary() { return summarize_listens(read_listens()); }

}  // namespace desktop
