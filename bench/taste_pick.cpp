// One taste pick of 100 slots over 5 000 candidates and a model of 2 000
// training keys (bench/taste_pick_numpy.py does the same dot products and
// per-slot sorts): with a fresh population, whose members add nothing yet,
// and with judged Centre, Knn-7 and ArtistRate members.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "desktop/taste/taste.hpp"

namespace {

using namespace desktop;

constexpr std::size_t kCandidates = 5'000;
constexpr std::size_t kModelKeys = 2'000;
constexpr std::size_t kDims = 512;

// Components are drawn between -1 and 1 while norm gathers the squared length. Dividing by its
// root gives length 1, so the dot product of two such vectors is their cosine.
Embedding unit(base::Random& random) {
  Embedding e(kDims);
  float norm = 0.0f;
  for (auto& v : e) {
    v = static_cast<float>(random.uniform(-1.0, 1.0));
    norm += v * v;
  }
  for (auto& v : e) v /= std::sqrt(norm);
  return e;
}

struct Fixture {
  TasteModel model;
  std::vector<SavedTrack> candidates;
  Fixture() {
    // One seeded generator feeds every vector below in turn, so an extra draw anywhere shifts all
    // the later ones and changes the data measured.
    base::SeededRandom random(42);
    for (std::size_t i = 0; i < kCandidates; ++i) {
      const std::string key = "yt-" + std::to_string(i);
      // 5 000 songs over 400 artists give each artist 12 or 13 candidates.
      candidates.push_back({key, "Song " + std::to_string(i), "Artist " + std::to_string(i % 400), std::nullopt, 200,
                            std::nullopt});
      model.embeddings[key] = unit(random);
    }
    for (std::size_t i = 0; i < kModelKeys; ++i) {
      // The training keys are the first 2 000 candidates, so kModelKeys must not exceed
      // kCandidates, or this lookup would ask for a key the loop above never filled.
      const Embedding& e = model.embeddings["yt-" + std::to_string(i)];
      // Every third key counts against the taste: 667 negative weights beside 1 333 positive.
      const float weight = i % 3 == 0 ? -1.0f : 1.0f;
      model.weighted.push_back({e, weight});
      model.examples.push_back({e, "Artist " + std::to_string(i % 400), 0, weight, 1.0f, false, 12});
    }
    // Weights fall from 6 to 1, and each centre gets its own outcome entry at the same index.
    for (std::size_t c = 0; c < 6; ++c) {
      model.centres.push_back({unit(random), 6.0f - static_cast<float>(c)});
      model.centre_outcomes.push_back({static_cast<float>(c), 1.0f});
    }
    for (std::size_t n = 0; n < 3; ++n) model.negatives.push_back(unit(random));
    for (std::uint8_t part = 0; part < 4; ++part)
      for (bool weekend : {false, true}) model.context_centres.push_back({unit(random), 10, 0.3f, weekend, part});
    // Six by six to match the six centres above; change the two counts together.
    model.transitions.assign(6, std::vector<float>(6, 2.0f));
    for (std::size_t i = 0; i < 400; i += 7) model.artist_blame["artist " + std::to_string(i)] = 1.0f;
  }
};

void pick(benchmark::State& state, std::vector<Member> members) {
  // Static, so both benchmarks and their repeated calls share one model, built before the timed
  // loop starts. Being const, it cannot be changed by a pick.
  static const Fixture fixture;
  PickWorld world;
  world.time = {1, false};
  world.members = std::move(members);
  // Nothing is liked or stored, and requests to analyse or tag are dropped, which keeps such
  // outside work out of the timing.
  world.liked = [](const SavedTrack&) { return false; };
  world.stored_audio = [](std::string_view) { return std::optional<std::filesystem::path>(); };
  world.analyse = [](std::vector<VibeJob>) {};
  world.tag = [](std::string, std::string) {};
  // Seeded once per call, not per iteration: successive picks continue the sequence, and each call
  // starts it again.
  base::SeededRandom random(7);
  for (auto _ : state) benchmark::DoNotOptimize(pick_from_model(fixture.model, fixture.candidates, world, random));
}

void pick_fresh_population(benchmark::State& state) { pick(state, default_population().members); }
BENCHMARK(pick_fresh_population)->Unit(benchmark::kMillisecond);

void pick_judged_population(benchmark::State& state) {
  pick(state, {{{Mechanism::Centre{}}, 0.7f, 1}, {{Mechanism::Knn{7}}, 0.7f, 1}, {{Mechanism::ArtistRate{}}, 0.7f, 1}});
}
BENCHMARK(pick_judged_population)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
