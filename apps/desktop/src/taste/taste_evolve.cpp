/*
 * Keeps a small population of scoring mechanisms and lets them compete at predicting listens. A
 * round trains on the older examples, judges the members on the newer ones, tries one new
 * nearest-neighbour variant and drops the weak. The outcome goes to a JSON file and into a shared
 * cell. Readers get a copy from the cell, which is filled from the file on first use and replaced
 * after a round. Problems with the file lead back to the default population instead of an error.
 */
#include "desktop/taste/taste_evolve.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/taste/taste_learn.hpp"
#include "voice_core/memory.hpp"

namespace desktop {

namespace fs = std::filesystem;

// ---- the records ----

Population default_population() {
  // The fitness of 0.5 is a placeholder: with zero trials, the first valid judgement overwrites
  // it.
  return Population{
      .members = {Member{{Mechanism::Centre{}}, 0.5f, 0}, Member{{Mechanism::Knn{7}}, 0.5f, 0},
                  Member{{Mechanism::ArtistRate{}}, 0.5f, 0}},
      .generation = 0,
  };
}

std::string format_mechanism_label(const Mechanism& mechanism) {
  if (const auto* knn = std::get_if<Mechanism::Knn>(&mechanism.kind)) return fmt::format("knn-{}", knn->k);
  if (std::holds_alternative<Mechanism::Centre>(mechanism.kind)) return "centre";
  return "artist";
}

// ---- the file ----

std::optional<fs::path> mechanisms_path(const platform::shell::AppHandle& app) {
  auto dir = app.data_dir();
  if (!dir) return std::nullopt;
  return *dir / kMechanismsFile;
}

Population parse_population(std::string_view text) {
  auto population = base::json::read_str<Population>(text);
  // Unreadable text and an empty member list are treated alike, so callers can count on at least
  // one member.
  if (!population || population->members.empty()) return default_population();
  return std::move(*population);
}

Population load_population(const fs::path& path) {
  // A file that cannot be read under the size limit and link rule counts as absent.
  auto text = base::read_regular_file(path, kMaxMechanismsBytes, base::Links::Refuse);
  if (!text) return default_population();
  return parse_population(*text);
}

std::string encode_population(const Population& population) { return base::json::to_string_pretty(population); }

base::Result<void> write_population(const fs::path& path, const Population& population) {
  return base::write_file_atomic(path, encode_population(population), {.flush = base::Flush::Yes});
}

// ---- the shared population ----

PopulationCell& population_cell() {
  // Never destroyed: a pick may still read it while the process ends.
  static auto* cell = new PopulationCell();
  return *cell;
}

std::vector<Member> population_members(const platform::shell::AppHandle& app, PopulationCell& cell) {
  // The lock is held through the load, so threads arriving together read the file once. The return
  // value is a copy, which stays usable after the lock is released.
  auto held = cell.lock_ignoring_poison();
  if (!*held) {
    const auto path = mechanisms_path(app);
    *held = path ? load_population(*path) : default_population();
  }
  return (*held)->members;
}

// ---- scoring ----

namespace {

void count_artist(ArtistRates& rates, const TasteExample& example) {
  // Signals from -0.2 to 0.2 count for neither side. Lower-casing merges spellings that differ in
  // case, and artist_rate_score must look names up the same way.
  if (example.signal > 0.2f) rates[base::text::to_lowercase(example.artist)].pos += 1.0f;
  else if (example.signal < -0.2f) rates[base::text::to_lowercase(example.artist)].neg += 1.0f;
}

// Averages the votes of the k most similar items, weighted by squared similarity. Votes lie in
// [-1, 1], and so does the result.
float knn_score(std::uint64_t k, std::span<const WeightedEmbedding> weighted, std::span<const float> embedding) {
  struct Neighbour {
    float s;
    float v;
    std::size_t order;
  };
  std::vector<Neighbour> neighbours;
  neighbours.reserve(weighted.size());
  for (std::size_t i = 0; i < weighted.size(); ++i)
    neighbours.push_back({similarity(weighted[i].embedding, embedding),
                          std::clamp(weighted[i].weight, -2.0f, 2.0f) * 0.5f, i});
  // Limits k to the list length, so the partial sort stays within the list even for a huge k or an
  // empty one.
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(k, neighbours.size()));
  // Most similar first; equal similarities keep the list order, as a stable
  // sort would leave them.
  std::partial_sort(neighbours.begin(), neighbours.begin() + static_cast<std::ptrdiff_t>(take), neighbours.end(),
                    [](const Neighbour& a, const Neighbour& b) {
                      if (total_order_less(b.s, a.s)) return true;
                      if (total_order_less(a.s, b.s)) return false;
                      return a.order < b.order;
                    });
  float weighted_sum = 0.0f, total = 0.0f;
  for (std::size_t i = 0; i < take; ++i) {
    // A NaN similarity can sort to the front and take up a slot, so it is given no vote. Items
    // pointing away get none either.
    const float s = std::isnan(neighbours[i].s) ? 0.0f : std::max(neighbours[i].s, 0.0f);
    const float q = s * s;
    // For example, similarity 0.8 with vote 1 and similarity 0.4 with vote -0.5 give (0.64 - 0.08)
    // / 0.80 = 0.7.
    weighted_sum += neighbours[i].v * q;
    total += q;
  }
  // Without a usable neighbour the answer is a neutral 0 and not a division by almost nothing.
  return total > 1e-6f ? weighted_sum / total : 0.0f;
}

float artist_rate_score(const ArtistRates& rates, std::string_view artist) {
  if (rates.empty()) return 0.0f;
  auto found = rates.find(base::text::to_lowercase(artist));
  if (found == rates.end()) return 0.0f;
  const auto [pos, neg] = found->second;
  // One added to either count pulls small samples towards the middle, and the rate is then
  // stretched to between -1 and 1. With 3 likes and 1 dislike, 4/6 becomes about 0.33; an even
  // split gives 0, the same as an unknown artist.
  return ((1.0f + pos) / (pos + neg + 2.0f) - 0.5f) * 2.0f;
}

}  // namespace

ArtistRates artist_rates(std::span<const TasteExample> examples) {
  ArtistRates rates;
  for (const auto& e : examples) count_artist(rates, e);
  return rates;
}

ArtistRates artist_rates(std::span<const TasteExample* const> examples) {
  ArtistRates rates;
  for (const auto* e : examples) count_artist(rates, *e);
  return rates;
}

float score_with_mechanism(const Mechanism& mechanism, const MechanismContext& context,
                           std::span<const float> embedding, std::string_view artist) {
  return std::visit(
      [&](const auto& kind) -> float {
        using K = std::decay_t<decltype(kind)>;
        // The last branch takes whatever is not matched before it, so a new mechanism type would
        // be scored by artist unless it gets its own branch.
        if constexpr (std::is_same_v<K, Mechanism::Centre>) return fit_score(context.centres, embedding);
        else if constexpr (std::is_same_v<K, Mechanism::Knn>) return knn_score(kind.k, context.weighted, embedding);
        else return artist_rate_score(context.artist_rates, artist);
      },
      mechanism.kind);
}

// ---- evolution ----

Judgement judge_mechanism(std::span<const TasteExample* const> test, const MechanismContext& context,
                          const Mechanism& mechanism) {
  std::vector<float> scores, signals;
  scores.reserve(test.size());
  signals.reserve(test.size());
  for (const TasteExample* e : test) {
    scores.push_back(score_with_mechanism(mechanism, context, e->embedding, e->artist));
    signals.push_back(e->signal);
  }
  const auto accuracy = pairwise_accuracy(scores, signals);
  // When no accuracy can be computed, the default judgement tells evolve_population to leave the
  // member alone.
  return accuracy ? Judgement{true, *accuracy} : Judgement{};
}

namespace {

bool is_centre(const Member& m) { return std::holds_alternative<Mechanism::Centre>(m.mechanism.kind); }

std::uint64_t offspring_k(std::uint64_t best_k, base::Random& random) {
  // Moves 1 to 4 steps up or down. The upward move saturates and the downward one stops at 1, so
  // the unsigned value cannot wrap before the clamp: 39 + 4 ends at 40, and 3 - 4 ends at 1.
  const std::uint64_t step = 1 + random.below(4);
  const bool add = random.below(2) == 0;
  std::uint64_t k;
  if (add) k = best_k > std::numeric_limits<std::uint64_t>::max() - step ? std::numeric_limits<std::uint64_t>::max()
                                                                          : best_k + step;
  else k = best_k > step ? best_k - step : 1;
  return std::clamp<std::uint64_t>(k, 1, 40);
}

}  // namespace

Population evolve_population(Population population, std::span<const TasteExample> examples, base::Random& random) {
  const std::size_t n = examples.size();
  // With too few examples the population comes back untouched, its generation number included.
  if (n < kEvolutionMinExamples) return population;

  std::vector<const TasteExample*> by_age(n);
  for (std::size_t i = 0; i < n; ++i) by_age[i] = &examples[i];
  // Oldest first, so the members are tested on listens newer than those they learned from.
  std::stable_sort(by_age.begin(), by_age.end(), [](const TasteExample* a, const TasteExample* b) {
    return total_order_less(b->age_days, a->age_days);
  });
  // Integer arithmetic: 50 examples split into 35 for training and 15 for testing.
  const std::size_t train_n = 7 * n / 10;
  const std::span<const TasteExample* const> train(by_age.data(), train_n);
  const std::span<const TasteExample* const> test(by_age.data() + train_n, n - train_n);

  std::vector<WeightedEmbedding> training;
  training.reserve(train_n);
  for (const auto* e : train) training.push_back({e->embedding, e->signal});
  // Centres and artist rates are built from the training part alone; including test examples would
  // let the members see the answers.
  const TasteCentres centres = cluster_taste_centres(training, random);
  const ArtistRates rates = artist_rates(train);
  const MechanismContext context{centres, training, rates};

  for (auto& member : population.members) {
    const auto judged = judge_mechanism(test, context, member.mechanism);
    if (!judged.valid) continue;
    // Later rounds blend in gradually, so one odd round cannot overturn a record: 0.60 followed by
    // a judgement of 0.70 gives 0.64.
    member.fitness = member.trials == 0 ? judged.accuracy : 0.4f * judged.accuracy + 0.6f * member.fitness;
    // Stops at the maximum, because wrapping to zero would make the next judgement count as the
    // first.
    if (member.trials < std::numeric_limits<std::uint32_t>::max()) ++member.trials;
  }

  std::uint64_t best_k = 7;
  std::optional<float> best_fitness;
  for (const auto& member : population.members) {
    const auto* knn = std::get_if<Mechanism::Knn>(&member.mechanism.kind);
    // On equal fitness the later member becomes the parent. If no nearest-neighbour member is
    // left, the search starts again from k = 7.
    if (!knn || (best_fitness && member.fitness < *best_fitness)) continue;
    best_k = knn->k;
    best_fitness = member.fitness;
  }
  const Mechanism offspring{Mechanism::Knn{offspring_k(best_k, random)}};
  const bool exists = std::any_of(population.members.begin(), population.members.end(),
                                  [&](const Member& m) { return m.mechanism == offspring; });
  if (!exists) {
    const auto judged = judge_mechanism(test, context, offspring);
    // The newcomer joins with one trial already counted, so it needs two more valid judgements
    // before the fitness cut below can apply to it.
    if (judged.valid) population.members.push_back(Member{offspring, judged.accuracy, 1});
  }

  // Centre members are exempt here and in the size cap, so that mechanism cannot die out.
  std::erase_if(population.members,
                [](const Member& m) { return !is_centre(m) && m.trials >= 3 && m.fitness < 0.52f; });
  while (population.members.size() > kPopulationCap) {
    auto weakest = population.members.end();
    for (auto it = population.members.begin(); it != population.members.end(); ++it)
      if (!is_centre(*it) && (weakest == population.members.end() || it->fitness < weakest->fitness)) weakest = it;
    // Only exempt members are left, so nothing more can be removed and the loop has to stop.
    if (weakest == population.members.end()) break;
    population.members.erase(weakest);
  }

  if (population.generation < std::numeric_limits<std::uint32_t>::max()) ++population.generation;
  return population;
}

std::string format_judges(const Population& population) {
  std::vector<std::string> judged;
  for (const auto& member : population.members)
    if (member.trials > 0) judged.push_back(fmt::format("{} {:.2f}", format_mechanism_label(member.mechanism), member.fitness));
  // Sorts by text, so "knn-10" comes before "knn-7".
  std::sort(judged.begin(), judged.end());
  return fmt::format("generation {}: {}", population.generation, fmt::join(judged, ", "));
}

Population evolve_and_publish(const TasteModel& model, const std::optional<fs::path>& path, base::Random& random,
                              PopulationCell& cell) {
  // The round starts from the file, not from the cell, and runs without holding the cell's lock,
  // so readers are not blocked meanwhile.
  Population population = evolve_population(path ? load_population(*path) : default_population(), model.examples,
                                            random);
  // A failed write is ignored, and the new population still reaches the cell.
  if (path) (void)write_population(*path, population);
  base::log("[taste] ", "judges {}", format_judges(population));
  *cell.lock_ignoring_poison() = population;
  return population;
}

void evolve_mechanisms(const platform::shell::AppHandle& app) {
  auto offline = list_offline_tracks(app_dirs(app));
  // If the offline tracks cannot be listed, the model is loaded with no candidates.
  const std::vector<SavedTrack> candidates = offline ? std::move(*offline) : std::vector<SavedTrack>{};
  base::SeededRandom random(base::system_random());
  const auto model = load_taste_model(app, candidates, random);
  (void)evolve_and_publish(*model, mechanisms_path(app), random);
  // The cell's lock is free again: the summary takes it itself.
  voice_core::set_listening_notes(describe_taste(*model));
}

}  // namespace desktop
