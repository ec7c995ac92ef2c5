// The taste model over 10 000 listens of 2 000 analysed keys (200 of them
// liked, all 2 000 the candidates): one learn_taste_model, its six
// clusterings alone, and a cache hit of load_taste_model.
//
//   bench_taste [--fixtures=DIR] [--learn-once] [benchmark flags]
//
// With --fixtures the data folder is made in DIR (once; later runs reuse it)
// and the six training sets of one learn are written to DIR/sets for
// bench/taste_kmeans.py; with --learn-once the process only learns once and
// prints its resident memory before and at its peak, and the size of
// embeddings.bin (bench/taste_vs_numpy.sh).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "desktop/core/track_keys.hpp"
#include "desktop/library/library_migrate.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/likes.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/taste/taste_core.hpp"
#include "desktop/taste/taste_learn.hpp"
#include "desktop/taste/vibe_store.hpp"
#include "platform/shell.hpp"
#include "fixture_dir.hpp"
#include "proc_status.hpp"

namespace {

namespace fs = std::filesystem;
using namespace desktop;

constexpr std::size_t kKeys = 2'000;
constexpr std::size_t kListens = 10'000;
constexpr std::size_t kLikes = 200;
constexpr std::size_t kClusters = 10;
constexpr std::int64_t kNow = 1'765'000'000;  // the learner's clock

void require(const base::Result<void>& r) {
  if (!r) throw std::runtime_error(r.error());
}

using bench::fixture_root;

std::string key_of(std::size_t i) { return fmt::format("yt-taste{:04}", i); }
std::string title_of(std::size_t i) { return fmt::format("Песня {}", i); }
std::string artist_of(std::size_t i) { return fmt::format("Исполнитель {}", i % 150); }

// Keys around ten directions of taste; the listener finishes the first
// clusters' tracks and skips the last ones'.
void write_data(const fs::path& dir) {
  require(migrate_library(dir));
  std::mt19937_64 gen(42);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const auto unit = [](std::vector<float> v) {
    float s = 0.0f;
    for (float x : v) s += x * x;
    for (float& x : v) x /= std::sqrt(s);
    return v;
  };
  std::vector<std::vector<float>> directions;
  for (std::size_t c = 0; c < kClusters; ++c) {
    std::vector<float> d(kStoredEmbeddingSize);
    for (float& x : d) x = normal(gen);
    directions.push_back(unit(std::move(d)));
  }
  std::string records;
  for (std::size_t i = 0; i < kKeys; ++i) {
    std::vector<float> e(kStoredEmbeddingSize);
    for (std::size_t j = 0; j < e.size(); ++j) e[j] = directions[i % kClusters][j] + 0.045f * normal(gen);
    records += encode_embedding_record(key_of(i), unit(std::move(e)));
  }
  std::ofstream(dir / kEmbeddingsFile, std::ios::binary) << records;

  std::vector<Record> listens;
  std::uniform_int_distribution<std::size_t> pick(0, kKeys - 1);
  std::uniform_int_distribution<std::int64_t> age(0, 200 * 86400);
  std::uniform_real_distribution<float> share(0.0f, 1.0f);
  for (std::size_t n = 0; n < kListens; ++n) {
    const std::size_t i = pick(gen);
    const std::size_t cluster = i % kClusters;
    Record r;
    r.id = fmt::format("00000000-0000-4000-8000-{:012}", n);
    r.device = "bench";
    r.ts = static_cast<std::uint64_t>(kNow - age(gen));
    r.tz_min = 180;
    r.key = key_of(i);
    r.title = title_of(i);
    r.artist = artist_of(i);
    r.duration_ms = 200'000;
    const float liking = 1.0f - static_cast<float>(cluster) / (kClusters - 1);
    if (share(gen) < liking) {
      r.reason = "finished";
      r.listened_ms = 200'000;
    } else {
      r.reason = share(gen) < 0.8f ? "skip" : "switched";
      r.listened_ms = static_cast<std::uint64_t>(200'000 * share(gen));
    }
    if (n % 3 == 0) r.source = n % 2 ? "taste" : "explore";
    listens.push_back(std::move(r));
  }
  ListenLogStore log{dir / "listens.jsonl", "bench"};
  require(store_listen_records(log, listens, std::chrono::milliseconds(60'000)));
}

// The learner's sources on the fixture folder, in slots of their own.
struct Taste {
  fs::path dir = fixture_root() / "data";
  ListenLogSlot listens;
  LikesSlot likes;
  VibeStoreSlot vibes;
  TasteModelCache cache;
  base::ManualClock clock{kNow * 1000};
  platform::shell::Shell shell{config(dir)};
  std::vector<SavedTrack> candidates;

  static platform::shell::ShellConfig config(const fs::path& data) {
    if (!fs::exists(data / kLibraryFile)) {
      fs::create_directories(data);
      write_data(data);
    }
    platform::shell::ShellConfig c;
    c.env = [d = data.string()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == platform::shell::kSmokeDirVariable) return d;
      return std::nullopt;
    };
    return c;
  }

  Taste() {
    set_listen_log(ListenLogStore{dir / "listens.jsonl", "bench"}, listens);
    std::vector<Liked> liked;
    for (std::size_t i = 0; i < kKeys; ++i) {
      SavedTrack t;
      t.key = key_of(i);
      t.title = title_of(i);
      t.artist = artist_of(i);
      candidates.push_back(std::move(t));
      if (i % (kKeys / kLikes) == 0)
        liked.push_back(Liked{make_track_key(title_of(i), artist_of(i)), title_of(i), artist_of(i), std::nullopt,
                              0, std::nullopt});
    }
    set_likes_cache(LikesCache{dir / "likes.json", dir / "plays.json", std::move(liked), {}}, likes);
  }
  TasteSources sources() {
    return TasteSources{.listens = listens, .likes = likes, .vibes = vibes, .cache = cache, .clock = clock};
  }
  TasteModel learn() {
    base::SeededRandom random(2);
    return learn_taste_model(shell.handle(), candidates, random, sources());
  }
};

// The six training sets of one learn: the four of the half-life test (the
// oldest 70 % of the examples, weighted by each half-life), then the final
// set, clustered twice (before and after the surprise weighting; the weights
// kept are the later ones).
std::vector<std::vector<WeightedEmbedding>> training_sets(const TasteModel& model) {
  std::vector<const TasteExample*> by_age;
  for (const auto& e : model.examples) by_age.push_back(&e);
  std::stable_sort(by_age.begin(), by_age.end(), [](const TasteExample* a, const TasteExample* b) {
    return total_order_less(b->age_days, a->age_days);
  });
  const std::size_t train_n = 7 * by_age.size() / 10;
  float youngest = by_age[train_n]->age_days;
  for (std::size_t i = train_n; i < by_age.size(); ++i) youngest = std::min(youngest, by_age[i]->age_days);
  std::vector<std::vector<WeightedEmbedding>> sets;
  for (float half_life : {14.0f, 30.0f, 60.0f, 180.0f}) {
    auto& set = sets.emplace_back();
    for (std::size_t i = 0; i < train_n; ++i)
      set.push_back({by_age[i]->embedding,
                     std::exp2(-std::max(by_age[i]->age_days - youngest, 0.0f) / half_life) * by_age[i]->signal});
  }
  sets.push_back(model.weighted);
  sets.push_back(model.weighted);
  return sets;
}

// Each set as u32 count, u32 width, the embeddings row by row and the
// weights, all little-endian.
void write_sets(const std::vector<std::vector<WeightedEmbedding>>& sets, const fs::path& dir) {
  fs::create_directories(dir);
  for (std::size_t s = 0; s < sets.size(); ++s) {
    std::ofstream out(dir / fmt::format("set{}.bin", s), std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    u32(static_cast<std::uint32_t>(sets[s].size()));
    u32(static_cast<std::uint32_t>(kStoredEmbeddingSize));
    for (const auto& item : sets[s])
      out.write(reinterpret_cast<const char*>(item.embedding.data()),
                static_cast<std::streamsize>(kStoredEmbeddingSize * sizeof(float)));
    for (const auto& item : sets[s]) out.write(reinterpret_cast<const char*>(&item.weight), sizeof(float));
  }
}

void BM_LearnTasteModel(benchmark::State& state) {
  Taste taste;
  std::size_t examples = 0, centres = 0;
  for (auto _ : state) {
    auto model = taste.learn();
    examples = model.examples.size();
    centres = model.centres.size();
    benchmark::DoNotOptimize(model);
  }
  state.SetLabel(fmt::format("{} examples, {} centres", examples, centres));
}
BENCHMARK(BM_LearnTasteModel)->Unit(benchmark::kMillisecond);

void BM_SixClusterings(benchmark::State& state) {
  Taste taste;
  const auto sets = training_sets(taste.learn());
  for (auto _ : state) {
    base::SeededRandom random(2);
    for (const auto& set : sets) benchmark::DoNotOptimize(cluster_taste_centres(set, random));
  }
  state.SetLabel(fmt::format("{} x {} and 2 x {} items", 4, sets[0].size(), sets[4].size()));
}
BENCHMARK(BM_SixClusterings)->Unit(benchmark::kMillisecond);

void BM_LoadTasteModelCacheHit(benchmark::State& state) {
  Taste taste;
  base::SeededRandom random(2);
  const auto first = load_taste_model(taste.shell.handle(), taste.candidates, random, taste.sources());
  for (auto _ : state) {
    auto model = load_taste_model(taste.shell.handle(), taste.candidates, random, taste.sources());
    if (model != first) {
      state.SkipWithError("the cache missed");
      break;
    }
  }
}
BENCHMARK(BM_LoadTasteModelCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = bench::take_fixtures_flag(argc, argv);
  if (std::any_of(rest.begin(), rest.end(), [](const char* arg) { return std::string_view(arg) == "--learn-once"; })) {
    // Peak memory of one learn in a process that has done nothing else.
    Taste taste;
    const long before = bench::status_kib("VmRSS:");
    const auto model = taste.learn();
    const long peak = bench::status_kib("VmHWM:");
    std::printf("%ld %ld %ju %zu\n", before, peak, static_cast<std::uintmax_t>(fs::file_size(taste.dir / kEmbeddingsFile)),
                model.examples.size());
    return 0;
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (bench::fixtures_flag()) {
    Taste taste;
    write_sets(training_sets(taste.learn()), fixture_root() / "sets");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
