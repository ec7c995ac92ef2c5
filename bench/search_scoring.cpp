// The text work of a search, per hit: title matching of the play workers
// (core titles, artist keys, the variant test) and the catalogue scoring
// (normalised texts, word share, phrase and word lists), over 10 000 hits
// with the titles an upload site really shows.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "desktop/catalogue/catalogue_sources.hpp"
#include "desktop/catalogue/youtube_search.hpp"

namespace {

using namespace desktop;

constexpr int kHits = 10'000;

std::vector<YoutubeHit> uploads() {
  const std::vector<std::string> artists = {"Lumen Drive", "Кино", "The Night Owls VEVO", "DJ Foo - Topic",
                                            "Renée & Max", "Ёлка", "Band Of Ten, Guest & Other"};
  const std::vector<std::string> shapes = {
      "{artist} - Song Number {n} (Official Video) [4K]",
      "Song Number {n} (Live at the Big Hall, 2011)",
      "{artist} — Песня {n} (Премьера клипа)",
      "Song Number {n} | Lyrics",
      "Song Number {n} (Sped Up) REACTION",
      "Let's Play Episode {n}: Song Number",
      "Song Number {n} feat. Guest (Remastered 2009)",
  };
  std::vector<YoutubeHit> hits;
  hits.reserve(kHits);
  for (int i = 0; i < kHits; ++i) {
    const std::string& artist = artists[i % artists.size()];
    const std::string title = fmt::format(fmt::runtime(shapes[i % shapes.size()]), fmt::arg("artist", artist),
                                          fmt::arg("n", i % 97));
    YoutubeHit hit = make_catalogue_hit(fmt::format("id{}", i), title, artist, 120 + i % 400, "", "");
    hits.push_back(std::move(hit));
  }
  return hits;
}

// No upload is the wanted song, so every hit is examined.
void title_matching(benchmark::State& state) {
  const auto hits = uploads();
  OnlineTrack wanted;
  wanted.artist = "Lumen Drive";
  wanted.title = "Song Number 1000";
  wanted.duration = 200;
  for (auto _ : state) benchmark::DoNotOptimize(choose_matching_candidate(wanted, hits));
  state.SetItemsProcessed(state.iterations() * kHits);
}
BENCHMARK(title_matching)->Unit(benchmark::kMillisecond);

void catalogue_scoring(benchmark::State& state) {
  auto hits = uploads();
  const CatalogueQuery query = prepare_catalogue_query("Lumen Drive - Song Number 12");
  for (auto _ : state) {
    for (YoutubeHit& hit : hits) score_catalogue_hit(hit, query, 200);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kHits);
}
BENCHMARK(catalogue_scoring)->Unit(benchmark::kMillisecond);

// The whole ranking: repeated ids, scores, the stable sort, the cut to eight.
void catalogue_ranking(benchmark::State& state) {
  const auto hits = uploads();
  for (auto _ : state) benchmark::DoNotOptimize(rank_catalogue_hits(hits, "Lumen Drive - Song Number 12", 200));
  state.SetItemsProcessed(state.iterations() * kHits);
}
BENCHMARK(catalogue_ranking)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
