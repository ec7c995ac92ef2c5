// The library store's costs as the stored lists grow: every like and every
// playlist change rewrites its whole collection in one transaction, and the
// first start of an older installation migrates its listening log.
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
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_migrate.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/likes.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/library/playlists.hpp"

namespace {

namespace fs = std::filesystem;
using namespace desktop;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corvash-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void require(const base::Result<void>& r) {
  if (!r) throw std::runtime_error(r.error());
}

// A migrated data directory with stores of its own.
struct Stores {
  TempDir dir;
  LikesSlot likes;
  BlacklistSlot blacklist;
  PlaylistSlot playlists;
  ListenLogSlot listens;
  base::SystemClock clock;
  base::SeededRandom random{1};

  Stores() {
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
  require(save_collection<Liked>(stores.dir.path(), kLikesCollection, likes));
  set_likes_cache(LikesCache{stores.dir.path() / "likes.json", stores.dir.path() / "plays.json", likes, {}},
                  stores.likes);
  // Each call likes or unlikes the same extra track, so the list stays at n or n + 1.
  for (auto _ : state) {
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
    auto r = commands.playlist_add("p0", {added});
    if (!r) state.SkipWithError(r.error().c_str());
    // Take the track out again (untimed) so that every call adds it anew.
    state.PauseTiming();
    (**store_of(stores.playlists)->lock()).playlists[0].tracks.pop_back();
    state.ResumeTiming();
  }
  state.SetLabel(std::to_string(n) + " stored tracks");
}
BENCHMARK(BM_PlaylistAdd)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_MigrateListensFromVersion0(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string log;
  for (std::size_t i = 0; i < n; ++i) {
    log += R"({"v":1,"id":"00000000-0000-4000-8000-)" + fmt::format("{:012}", i) +
           R"(","device":"bench","ts":1700000000,"tz_min":60,"key":"yt-abc","title":"Song","artist":"Band",)"
           R"("listened_ms":180000,"duration_ms":200000,"reason":"finished","source":"taste"})" "\n";
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<TempDir>();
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

}  // namespace

BENCHMARK_MAIN();
