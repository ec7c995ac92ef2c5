// The title and artist normaliser and the iTunes match choice over 10 000
// catalogue titles: what catalogue matching pays per answer it reads.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "desktop/catalogue/itunes.hpp"
#include "desktop/online/streaming.hpp"

namespace {

using namespace desktop;

// The item counts reported below are based on this number, so every benchmark in the file must go
// through exactly this many entries per iteration.
constexpr std::size_t kTitles = 10'000;
constexpr std::size_t kSongsPerAnswer = 15;  // one song search answer

// Names and titles as catalogues write them: Latin and Cyrillic, credits of
// several artists, version suffixes.
struct Corpus {
  std::vector<std::string> artists;
  std::vector<std::string> titles;

  // The fixed seed makes the corpus repeat from run to run, so timings of one binary compare the
  // same text.
  Corpus() {
    const std::array<const char*, 8> names = {"Кино",      "Queen",         "Земфира", "The Beatles",
                                              "Mujuice",   "Сплин",         "Phoenix", "Ljubov Uspenskaya"};
    const std::array<const char*, 8> words = {"Ночь",  "Quick",  "Звезда",   "Yesterday",
                                              "Light", "Дорога", "Thunder", "Schism"};
    const std::array<const char*, 6> joins = {"", " & ", " feat. ", ", ", " x ", " и "};
    const std::array<const char*, 6> suffixes = {"", " (Live)", " - Remastered 2011", " [Demo]",
                                                 " (Radio Edit)", " - 2009 Remaster"};
    base::SeededRandom random(42);
    // The remainder keeps the index below n, so n must not be zero. The arrays passed here have 6
    // or 8 entries.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random.next_u64() % n); };
    for (std::size_t i = 0; i < kTitles; ++i) {
      std::string artist = names[pick(names.size())];
      // The empty join stands for a credit with one artist, about one in six. Otherwise a second
      // name is drawn, which may equal the first, as in "Queen & Queen".
      if (const char* join = joins[pick(joins.size())]; *join) artist += join + std::string(names[pick(names.size())]);
      artists.push_back(std::move(artist));
      titles.push_back(fmt::format("{} {}{}", words[pick(words.size())], words[pick(words.size())],
                                   suffixes[pick(suffixes.size())]));
    }
  }
};

// The corpus is built on the first call and then shared. The benchmarks call this before their
// timing loop, so building it is never measured.
const Corpus& corpus() {
  static const Corpus c;
  return c;
}

void BM_PhoneticKey(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    // The suffix is stripped before the key is made, so both steps are in the time. DoNotOptimize
    // keeps the compiler from dropping a result that nobody reads.
    for (const auto& title : c.titles) benchmark::DoNotOptimize(phonetic_key(strip_title_suffix(title)));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTitles));
}
BENCHMARK(BM_PhoneticKey)->Unit(benchmark::kMillisecond);

void BM_SplitArtistCredit(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    // The credits range from a lone name to two names with a joiner, so the splitter meets both
    // cases in one pass.
    for (const auto& artist : c.artists) benchmark::DoNotOptimize(split_artist_credit(artist));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTitles));
}
BENCHMARK(BM_SplitArtistCredit)->Unit(benchmark::kMillisecond);

void BM_BigramSimilarity(benchmark::State& state) {
  const auto& c = corpus();
  std::vector<std::string> keys;
  // The keys are made ahead of the loop, which leaves only the comparison to be timed. The titles
  // keep their suffixes here, so some keys are longer than those of the bare titles.
  for (const auto& title : c.titles) keys.push_back(phonetic_key(title));
  const std::string wanted = phonetic_key("Ночь Звезда");
  for (auto _ : state) {
    for (const auto& key : keys) benchmark::DoNotOptimize(bigram_similarity(wanted, key));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTitles));
}
BENCHMARK(BM_BigramSimilarity)->Unit(benchmark::kMillisecond);

void BM_ScoreArtistMatch(benchmark::State& state) {
  const auto& c = corpus();
  const std::string wanted = phonetic_key("Земфира");
  for (auto _ : state) {
    // The wanted side is a ready key while the artist is passed as written, so any work on the raw
    // credit is paid on each call.
    for (const auto& artist : c.artists) benchmark::DoNotOptimize(score_artist_match(wanted, artist));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTitles));
}
BENCHMARK(BM_ScoreArtistMatch)->Unit(benchmark::kMillisecond);

// 10 000 songs in answers of 15, one pick per answer.
void BM_PickItunesMatch(benchmark::State& state) {
  const auto& c = corpus();
  std::vector<ItunesQueryResults> answers;
  // 10 000 songs in steps of 15 give 667 answers. The last one starts at 9 990 and holds 10 songs,
  // which is why the inner loop is capped at kTitles.
  for (std::size_t i = 0; i < kTitles; i += kSongsPerAnswer) {
    // The query is the artist and title of the answer's first song, so each answer contains at
    // least one song that fits its query exactly.
    ItunesQueryResults answer{fmt::format("{} {}", c.artists[i], c.titles[i]), {}};
    for (std::size_t j = i; j < std::min(i + kSongsPerAnswer, kTitles); ++j) {
      ItunesSong song;
      song.artistName = c.artists[j];
      song.trackName = c.titles[j];
      answer.songs.push_back(std::move(song));
    }
    answers.push_back(std::move(answer));
  }
  for (auto _ : state) {
    // The position starts again at 0 for every iteration, so each one walks the answers from the
    // beginning. The loop ends when no further pick comes back.
    std::size_t position = 0;
    while (auto pick = pick_itunes_match(answers, position)) benchmark::DoNotOptimize(pick);
  }
  // The items are songs, not picks, so the rate can be set beside those of the other benchmarks.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTitles));
}
BENCHMARK(BM_PickItunesMatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
