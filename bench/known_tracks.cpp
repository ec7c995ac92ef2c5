// The radio's known tracks (collect_known_tracks) over a library of 2 000
// offline copies, 1 000 likes, 1 000 play statistics and 50 000 listens, for
// bench/known_tracks.sh, which reads the same rows with the sqlite3 command.
//
//   known_tracks <data folder> [runs]   fills the folder when it has no
//                                       library yet; prints the median and
//                                       best in ms
//   known_tracks <data folder> writes [n]
//                                       n listens stored one by one through
//                                       the engine's listen sink, 20 ms apart,
//                                       first alone, then while a thread
//                                       collects the known tracks again and
//                                       again as explore passes do; prints
//                                       the median, 99th percentile and
//                                       longest store in ms, alone then
//                                       beside the passes
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/library/library_migrate.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/library/listen_sink.hpp"
#include "desktop/radio/radio_seeds.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kOffline = 2000;
constexpr int kLikes = 1000;
constexpr int kListens = 50000;

int fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  return 1;
}

// The library as a long-time listener has it, written through the stores.
int fill(const fs::path& data) {
  for (int i = 0; i < kOffline; ++i) {
    const std::string key = "yt-off" + std::to_string(i);
    desktop::SavedTrack track{key, "Kept Song " + std::to_string(i), "Kept Band " + std::to_string(i % 300),
                              std::nullopt, 200, std::nullopt};
    if (auto saved = desktop::upsert_offline_entry(data, key, track); !saved) return fail("offline", saved.error());
    std::ofstream(data / "offline" / (key + ".mp3")) << "ID3";
  }
  std::vector<desktop::Liked> likes;
  std::vector<desktop::PlayStat> plays;
  for (int i = 0; i < kLikes; ++i) {
    const std::string title = "Liked Song " + std::to_string(i);
    const std::string artist = "Liked Band " + std::to_string(i % 200);
    likes.push_back({desktop::make_track_key(title, artist), title, artist, std::nullopt,
                     static_cast<std::uint64_t>(1'700'000'000 + i), std::nullopt});
    plays.push_back({desktop::make_track_key(title, artist), title, artist, static_cast<std::uint32_t>(i % 40),
                     static_cast<std::uint64_t>(1'700'000'000 + i)});
  }
  if (auto saved = desktop::save_collection<desktop::Liked>(data, desktop::kLikesCollection, likes); !saved)
    return fail("likes", saved.error());
  if (auto saved = desktop::save_collection<desktop::PlayStat>(data, desktop::kPlaysCollection, plays); !saved)
    return fail("plays", saved.error());
  std::vector<desktop::Record> listens;
  for (int i = 0; i < kListens; ++i) {
    desktop::Record r;
    r.id = "listen-" + std::to_string(i);
    r.device = "bench";
    r.ts = static_cast<std::uint64_t>(1'700'000'000 + i);
    r.key = "yt-heard" + std::to_string(i % 5000);
    r.title = "Heard Song " + std::to_string(i % 5000);
    r.artist = "Heard Band " + std::to_string(i % 700);
    r.listened_ms = static_cast<std::uint64_t>(5000 + (i % 7) * 9000);
    r.reason = "finished";
    listens.push_back(std::move(r));
  }
  auto log = desktop::store_of(desktop::listen_log_slot())->lock();
  if (!log) return fail("listens", "the log is not set");
  if (auto stored = desktop::store_listen_records(**log, listens, std::chrono::seconds(60)); !stored)
    return fail("listens", stored.error());
  return 0;
}

struct Spread {
  double median = 0, p99 = 0, longest = 0;
};

Spread spread_of(std::vector<double> took) {
  std::sort(took.begin(), took.end());
  const std::size_t p99 = std::min(took.size() - 1, (took.size() * 99 + 99) / 100 - 1);
  return {took[took.size() / 2], took[p99], took.back()};
}

// Each store is one batch of one listen, as the engine hands a track's end
// to the sink; the time is the whole call.
std::vector<double> store_listens(desktop::ListenSink& sink, int n, int& next) {
  std::vector<double> took;
  for (int i = 0; i < n; ++i, ++next) {
    audio_engine::ListenEvent event;
    event.title = "Written Song " + std::to_string(next);
    event.artist = "Written Band " + std::to_string(next % 50);
    event.track_id = base::Uuid::new_v4();
    event.started_at = 1'800'000'000 + next;
    event.listened_ms = 30000;
    event.reason = audio_engine::ListenReason::Switched;
    const auto start = std::chrono::steady_clock::now();
    sink.record_listens({std::move(event)});
    took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return took;
}

int writes_beside_passes(const desktop::AppDirs& dirs, int n) {
  desktop::ListenSink sink(desktop::ListenSinkVoice{});
  int next = 0;
  const Spread alone = spread_of(store_listens(sink, n, next));
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread explore([&] {
    while (!stop.load()) {
      (void)desktop::collect_known_tracks(dirs);
      ++passes;
    }
  });
  // The passes are well under way before the first store.
  while (passes.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const Spread beside = spread_of(store_listens(sink, n, next));
  stop = true;
  explore.join();
  std::printf("%.2f %.2f %.2f %.2f %.2f %.2f %d\n", alone.median, alone.p99, alone.longest, beside.median, beside.p99,
              beside.longest, passes.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: known_tracks <data folder> [runs]\n");
    return 2;
  }
  const fs::path data = argv[1];
  const bool writes = argc > 2 && std::string(argv[2]) == "writes";
  const int runs = argc > 2 && !writes ? std::atoi(argv[2]) : 15;
  const bool fresh = !fs::exists(data / "library.sqlite3");
  fs::create_directories(data / "offline");
  if (auto migrated = desktop::migrate_library(data); !migrated) return fail("library", migrated.error());
  desktop::set_listen_log(desktop::ListenLogStore{data / desktop::kListensCollection, "bench"});
  if (fresh) {
    if (int failed = fill(data)) return failed;
  }
  // As start-up loads them: the likes and plays into memory.
  if (auto loaded = desktop::load_library_stores(data); !loaded) return fail("stores", loaded.error());
  const desktop::AppDirs dirs{[data] { return base::Result<fs::path>(data); },
                              [data] { return base::Result<fs::path>(data / "caches"); }};

  if (writes) return writes_beside_passes(dirs, argc > 3 ? std::max(1, std::atoi(argv[3])) : 100);

  std::vector<double> took;
  std::size_t keys = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    desktop::KnownTracks known = desktop::collect_known_tracks(dirs);
    took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    keys = known.keys.size() + known.match_keys.size();
  }
  if (keys == 0) return fail("known tracks", "none collected");
  std::sort(took.begin(), took.end());
  std::printf("%.2f %.2f\n", took[took.size() / 2], took.front());
  return 0;
}
