// The library store's costs as the stored lists grow: every like and every
// playlist change saves its whole-list collection in one transaction, and
// the first start of an older installation migrates its listening log.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/sqlite.hpp"
#include "base/uuid.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_migrate.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/likes.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/library/listen_sink.hpp"
#include "desktop/library/playlists.hpp"

namespace {

namespace fs = std::filesystem;
using namespace desktop;

// Measures library operations on real files in throwaway temporary directories. Except for the
// migration benchmark, which makes a new directory each round, a benchmark builds a Stores, fills
// it with range(0) items and only then enters the timed loop, so the filling is not counted. Work
// inside a loop that only prepares or undoes a round sits between PauseTiming and ResumeTiming.
// The append and the summary each have a peer that runs plain SQL on library_rows, so that the
// store's own code can be weighed against it. Failed setup steps throw through require, and
// SkipWithError marks a benchmark whose result is unusable.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X's in place, so it needs a mutable string;
    // path_ is taken from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "corvash-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing, which a
    // destructor must not do; the error is then ignored.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Turns an error result into an exception, so that a benchmark cannot go on to time a
// half-prepared library.
void require(const base::Result<void>& r) {
  if (!r) throw std::runtime_error(r.error());
}

// A migrated data directory with stores of its own.
struct Stores {
  // Declared first and so destroyed last: the folder is removed only after the slots whose stores
  // were given paths inside it.
  TempDir dir;
  LikesSlot likes;
  BlacklistSlot blacklist;
  PlaylistSlot playlists;
  ListenLogSlot listens;
  base::SystemClock clock;
  // The fixed seed gives the same sequence of random values, and so the same filled log, in each
  // run.
  base::SeededRandom random{1};

  Stores() {
    // Runs on the still empty folder, before any slot is given a path in it.
    require(migrate_library(dir.path()));
    fs::create_directories(dir.path() / "playlist_covers");
    set_blacklist_store(BlacklistStore{dir.path() / "blacklist.json", {}}, blacklist);
    set_listen_log(ListenLogStore{dir.path() / "listens.jsonl", "bench"}, listens);
  }
  Library library() { return Library{likes, blacklist, playlists, listens, clock, random}; }
};

void BM_LikeToggle(benchmark::State& state) {
  Stores stores;
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<Liked> likes;
  for (std::size_t i = 0; i < n; ++i) {
    std::string title = "Song " + std::to_string(i);
    likes.push_back(Liked{"band|song" + std::to_string(i), title, "Band", "https://img.example/" + std::to_string(i),
                          1'700'000'000, "yt-" + std::to_string(i)});
  }
  // The same list goes to the database and to the cache, so the first toggle starts from n likes
  // in both.
  require(save_collection<Liked>(stores.dir.path(), kLikesCollection, likes));
  set_likes_cache(LikesCache{stores.dir.path() / "likes.json", stores.dir.path() / "plays.json", likes, {}},
                  stores.likes);
  // Each call likes or unlikes the same extra track, so the list stays at n or n + 1.
  for (auto _ : state) {
    // No stored title matches this track, so the first call is a like and the second an unlike.
    // The reported time is therefore the mean of the two directions.
    auto r = toggle_like("Benchmark Track", "Bench Artist", std::nullopt, std::nullopt, "yt-bench", stores.library());
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetLabel(std::to_string(n) + " likes");
}
BENCHMARK(BM_LikeToggle)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_PlaylistAdd(benchmark::State& state) {
  Stores stores;
  const auto n = static_cast<std::size_t>(state.range(0));
  // The stored tracks, in playlists of at most 500 (a playlist holds 2000 at most).
  std::vector<Playlist> playlists;
  // A new playlist opens at every multiple of 500, and i = 0 opens p0 before back() is first used.
  // For n = 1000, p0 takes songs 0 to 499 and p1 takes 500 to 999; for n = 100 there is only p0,
  // with 100 tracks.
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 500 == 0) {
      playlists.push_back(Playlist{"p" + std::to_string(i / 500), "Playlist", "", "playlist", "private", 0, false,
                                   1, 1, {}});
    }
    PlaylistTrack t;
    t.key = "yt-" + std::to_string(i);
    t.title = "Song " + std::to_string(i);
    t.artist = "Band";
    t.thumbnail = "https://img.example/" + std::to_string(i);
    t.duration_secs = 200;
    playlists.back().tracks.push_back(std::move(t));
  }
  require(save_collection<Playlist>(stores.dir.path(), kPlaylistsCollection, playlists));
  set_playlist_store(PlaylistStore{stores.dir.path(), playlists}, stores.playlists);
  set_likes_cache(LikesCache{stores.dir.path() / "likes.json", stores.dir.path() / "plays.json", {}, {}},
                  stores.likes);
  PlaylistCommands commands(stores.library());
  PlaylistTrack added;
  added.title = "Benchmark Track";
  added.artist = "Bench Artist";
  for (auto _ : state) {
    // p0 exists at every size. The list written grows with n although p0 itself stops at 500
    // tracks.
    auto r = commands.playlist_add("p0", {added});
    if (!r) state.SkipWithError(r.error().c_str());
    // Take the track out again (untimed) so that every call adds it anew.
    state.PauseTiming();
    (**store_of(stores.playlists)->lock()).playlists[0].tracks.pop_back();
    // The track was removed only in memory, with nothing saved. The lock was a temporary of that
    // statement, so it is already released when timing resumes.
    state.ResumeTiming();
  }
  state.SetLabel(std::to_string(n) + " stored tracks");
}
BENCHMARK(BM_PlaylistAdd)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_MigrateListensFromVersion0(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string log;
  for (std::size_t i = 0; i < n; ++i) {
    // Padding the counter to 12 digits fills the last group of the id, so 42 ends in 000000000042
    // and each row has its own id. The newline stands in an ordinary literal because a raw string
    // would keep the backslash and the n as two characters.
    log += R"({"v":1,"id":"00000000-0000-4000-8000-)" + fmt::format("{:012}", i) +
           R"(","device":"bench","ts":1700000000,"tz_min":60,"key":"yt-abc","title":"Song","artist":"Band",)"
           R"("listened_ms":180000,"duration_ms":200000,"reason":"finished","source":"taste"})" "\n";
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Each round needs a folder that has not been migrated. The unique_ptr lets the folder be
    // deleted while the timer is paused, and not at the end of the scope, when it runs again.
    auto dir = std::make_unique<TempDir>();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the migration reads it.
    std::ofstream(dir->path() / "listens.jsonl", std::ios::binary) << log;
    state.ResumeTiming();
    require(migrate_library(dir->path()));
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetLabel(std::to_string(n) + " listens");
}
BENCHMARK(BM_MigrateListensFromVersion0)->Arg(10000)->Unit(benchmark::kMillisecond);

// A listening log of n rows, as years of listening leave it.
void fill_listening_log(Stores& stores, std::size_t n) {
  std::vector<Record> records;
  records.reserve(n);
  const char* reasons[] = {"finished", "skip", "switched"};
  for (std::size_t i = 0; i < n; ++i) {
    // The moduli repeat songs as a real log does: 100 000 rows hold 5000 keys, 20 rows each. Row
    // 5001 gets key yt-1, artist Band 201 and reason finished. The listened time runs from 120 000
    // to 179 999 ms, below the duration, and even rows have no source.
    records.push_back(Record{.v = 1,
                             .id = base::Uuid::new_v4(stores.random).to_string(),
                             .device = "bench",
                             .ts = 1'700'000'000 + i * 200,
                             .tz_min = 60,
                             .key = "yt-" + std::to_string(i % 5000),
                             .title = "Song " + std::to_string(i % 5000),
                             .artist = "Band " + std::to_string(i % 300),
                             .listened_ms = 120'000 + i % 60'000,
                             .duration_ms = 200'000,
                             .reason = reasons[i % 3],
                             .source = i % 2 ? std::optional<std::string>("taste") : std::nullopt});
  }
  auto guard = store_of(stores.listens)->lock();
  require(store_listen_records(**guard, records, kLibraryBusyTimeout));
}

// The ids are not drawn from the seeded source, so batches do not repeat them. The start time lies
// after the last row of a 100 000 row log, which is at 1 719 999 800.
std::vector<audio_engine::ListenEvent> listen_batch(std::size_t n) {
  std::vector<audio_engine::ListenEvent> events;
  for (std::size_t i = 0; i < n; ++i) {
    events.push_back(audio_engine::ListenEvent{.duration_ms = 200'000,
                                               .title = "Batch Song " + std::to_string(i),
                                               .artist = "Batch Band",
                                               .track_id = base::Uuid::new_v4(),
                                               .started_at = 1'800'000'000,
                                               .listened_ms = 30'000,
                                               .reason = audio_engine::ListenReason::Skip});
  }
  return events;
}

// record_listens of one batch of 100 into a log of 100 000: one transaction
// on the engine thread. The log grows by the batch each round.
void BM_RecordListens(benchmark::State& state) {
  Stores stores;
  fill_listening_log(stores, static_cast<std::size_t>(state.range(0)));
  ListenSink sink(ListenSinkVoice{}, stores.library());
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = listen_batch(static_cast<std::size_t>(state.range(1)));
    state.ResumeTiming();
    sink.record_listens(std::move(batch));
  }
  // record_listens gives no result that is checked in the loop, so a batch left unstored is looked
  // for once, after it.
  if (!sink.unstored().empty()) state.SkipWithError("a batch was not stored");
  state.SetLabel(fmt::format("{} events into {} rows", state.range(1), state.range(0)));
}
// Batches of 100 and of 1 into the same log tell the fixed cost of a call from the cost of a row.
BENCHMARK(BM_RecordListens)->Args({100'000, 100})->Args({100'000, 1})->Unit(benchmark::kMillisecond);

// The same batch with the next ordinal looked up by every insert, as a
// single-statement form of the append would: the figure beside the one above.
void BM_AppendListensOrdinalPerRow(benchmark::State& state) {
  Stores stores;
  fill_listening_log(stores, static_cast<std::size_t>(state.range(0)));
  // Part of the row key, so that round 1 writes r1-0 where round 0 wrote r0-0. With a repeated
  // key, OR IGNORE could drop the row without an error and the loop would time inserts that store
  // nothing.
  std::uint64_t round = 0;
  for (auto _ : state) {
    // Opened inside the timed loop, so the figure includes opening the database as well as the
    // inserts.
    auto db = open_library_db(stores.dir.path());
    if (!db) return state.SkipWithError(db.error().c_str());
    auto tx = base::sqlite::Transaction::begin(*db);
    if (!tx) return state.SkipWithError(tx.error().c_str());
    for (std::int64_t i = 0; i < state.range(1); ++i) {
      // MAX over no rows is NULL, and NULL + 1 stays NULL, so COALESCE starts an empty collection
      // at 0. Each insert sees the earlier ones of its own transaction, so the ordinals go up by
      // one within a batch.
      auto r = db->execute(
          "INSERT OR IGNORE INTO library_rows(collection,row_key,ordinal,payload) VALUES('listens.jsonl',?1,"
          "COALESCE((SELECT MAX(ordinal)+1 FROM library_rows WHERE collection='listens.jsonl'),0),?2)",
          fmt::format("r{}-{}", round, i), R"({"v":1})");
      if (!r) return state.SkipWithError(r.error().c_str());
    }
    // Done before the commit, so the rows and the new revision take effect together.
    require(bump_collection_revision(*db, kListensCollection));
    require(tx->commit());
    ++round;
  }
  state.SetLabel(fmt::format("{} rows into {} rows", state.range(1), state.range(0)));
}
BENCHMARK(BM_AppendListensOrdinalPerRow)->Args({100'000, 100})->Unit(benchmark::kMillisecond);

// listens_summary over the whole log: every row read, parsed and counted.
void BM_ListensSummary(benchmark::State& state) {
  Stores stores;
  fill_listening_log(stores, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto summary = summarize_listens(read_listens(stores.listens));
    // Guards the figure: a summary that missed rows would look faster than it is.
    if (summary.sessions != static_cast<std::uint64_t>(state.range(0))) state.SkipWithError("rows missing");
    benchmark::DoNotOptimize(summary);
  }
  state.SetLabel(std::to_string(state.range(0)) + " listens");
}
BENCHMARK(BM_ListensSummary)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The peer: the same counts by SQLite's own JSON functions, no record built.
void BM_ListensSummaryInSql(benchmark::State& state) {
  Stores stores;
  fill_listening_log(stores, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto db = open_library_db(stores.dir.path());
    if (!db) return state.SkipWithError(db.error().c_str());
    // A comparison yields 1 or 0, so its sum counts the matches: 33 334 finished and 33 333 skip
    // in 100 000 filled rows. Only the first column is read back, but the query still asks SQLite
    // for all four.
    auto sessions = db->query_one(
        "SELECT count(*), sum(json_extract(payload,'$.reason')='finished'), "
        "sum(json_extract(payload,'$.reason')='skip'), sum(json_extract(payload,'$.listened_ms')) "
        "FROM library_rows WHERE collection='listens.jsonl'",
        [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); });
    // The order matters: first a failed query, then no row, and only then is the count
    // dereferenced.
    if (!sessions || !*sessions || **sessions != state.range(0)) state.SkipWithError("rows missing");
  }
  state.SetLabel(std::to_string(state.range(0)) + " listens");
}
BENCHMARK(BM_ListensSummaryInSql)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
