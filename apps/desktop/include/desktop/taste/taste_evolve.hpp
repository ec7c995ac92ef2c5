#pragma once
// The scoring mechanisms and their population: three rules for guessing how
// much the listener will like a track, each member with the fitness it earned
// ranking the listener's own newest listens. The population lives in
// `mechanisms.json`, is shared through one process-wide cell, and is judged,
// bred and culled once at every start.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "desktop/taste/taste_core.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

struct TasteModel;

// ---- the records ----

struct Mechanism {
  // Closeness to the taste centres, less closeness to disliked material.
  struct Centre {
    friend bool operator==(const Centre&, const Centre&) = default;
  };
  // The weights of the k most similar training examples.
  struct Knn {
    std::uint64_t k = 7;
    friend bool operator==(const Knn&, const Knn&) = default;
  };
  // The listener's record with the candidate's artist.
  struct ArtistRate {
    friend bool operator==(const ArtistRate&, const ArtistRate&) = default;
  };
  using Kind = std::variant<Centre, Knn, ArtistRate>;

  Kind kind;
  friend bool operator==(const Mechanism&, const Mechanism&) = default;
};

struct Member {
  Mechanism mechanism;
  float fitness = 0.5f;      // share of liked-above-disliked pairs ranked right; 0.5 is chance
  std::uint32_t trials = 0;  // valid judgements so far
  friend bool operator==(const Member&, const Member&) = default;
};

struct Population {
  std::vector<Member> members;
  std::uint32_t generation = 0;  // evolution passes that had enough data
  friend bool operator==(const Population&, const Population&) = default;
};

// Centre, Knn with k 7, ArtistRate; fitness 0.5, trials 0; generation 0.
Population default_population();

// "centre", "knn-<k>", "artist".
std::string format_mechanism_label(const Mechanism& mechanism);

// ---- the file ----

inline constexpr std::string_view kMechanismsFile = "mechanisms.json";
// Six members take a kilobyte; a larger file is none the program wrote.
inline constexpr std::uint64_t kMaxMechanismsBytes = 1024 * 1024;

// <data dir>/mechanisms.json, or none while the data directory cannot be had.
std::optional<std::filesystem::path> mechanisms_path(const platform::shell::AppHandle& app);

// The population in the file; the default one when the file is missing,
// unreadable or invalid, holds no member, or is no regular file of at most
// kMaxMechanismsBytes (a FIFO or a link). Logs nothing, changes nothing.
Population load_population(const std::filesystem::path& path);
Population parse_population(std::string_view text);

// Pretty-printed, two-space indentation, no line break at the end.
std::string encode_population(const Population& population);
// Replaces the file whole (temporary file, flush, rename), so that a reader
// meets the old population or the new one.
base::Result<void> write_population(const std::filesystem::path& path, const Population& population);

// ---- the shared population ----

using PopulationCell = base::Mutex<std::optional<Population>>;
// Empty at start; filled by the first reader or by the evolution, whichever
// comes first; afterwards replaced only by the evolution. Its holders only
// copy, inspect or replace; poisoning is ignored.
PopulationCell& population_cell();

// The pick's read: the members, filling the cell first from the file (or with
// the default population without a data directory) while it is empty.
std::vector<Member> population_members(const platform::shell::AppHandle& app, PopulationCell& cell = population_cell());

// ---- scoring ----

struct ArtistCounts {
  float pos = 0.0f;
  float neg = 0.0f;
  friend bool operator==(const ArtistCounts&, const ArtistCounts&) = default;
};
// Lower-cased artist → liked (signal > 0.2) and disliked (< -0.2) examples.
using ArtistRates = std::unordered_map<std::string, ArtistCounts>;
ArtistRates artist_rates(std::span<const TasteExample> examples);
ArtistRates artist_rates(std::span<const TasteExample* const> examples);

// What a mechanism scores against: the pick passes the model (its centres and
// its `weighted` list), the evolution a context of its training listens.
struct MechanismContext {
  const TasteCentres& centres;
  std::span<const WeightedEmbedding> weighted;
  const ArtistRates& artist_rates;
};

// Centre and Knn read only the embedding, ArtistRate only the artist. Never
// fails: what is missing scores 0.
float score_with_mechanism(const Mechanism& mechanism, const MechanismContext& context,
                           std::span<const float> embedding, std::string_view artist);

// ---- evolution ----

struct Judgement {
  bool valid = false;  // at least 20 (liked, disliked) pairs
  float accuracy = 0.0f;
};
Judgement judge_mechanism(std::span<const TasteExample* const> test, const MechanismContext& context,
                          const Mechanism& mechanism);

inline constexpr std::size_t kEvolutionMinExamples = 40;
inline constexpr std::size_t kPopulationCap = 6;

// One pass over the model's examples: with at least 40, the oldest 70 % train
// a context on which every member is judged on the rest, one Knn offspring
// near the best k is tried, failing and crowding members are removed and the
// generation goes up; with fewer, the population comes back as it is.
Population evolve_population(Population population, std::span<const TasteExample> examples, base::Random& random);

// "generation {}: {}": the judged members' "label 0.00", sorted, joined with ", ".
std::string format_judges(const Population& population);

// Steps after the model is at hand: the population loaded (from `path`, or
// the default without one), evolved, written back, logged as one
// "[taste] judges …" line and put into the cell. A failed write is ignored.
Population evolve_and_publish(const TasteModel& model, const std::optional<std::filesystem::path>& path,
                              base::Random& random, PopulationCell& cell = population_cell());

// The start-up pass, on a thread of its own: the offline copies as
// candidates, the taste model, `evolve_and_publish`, then the listening notes
// refreshed from the model.
void evolve_mechanisms(const platform::shell::AppHandle& app);

}  // namespace desktop

template <>
struct base::json::Record<desktop::Mechanism::Knn> {
  static constexpr std::string_view name = "Knn";
  static constexpr auto fields = std::tuple{field("k", &desktop::Mechanism::Knn::k)};
};

template <>
struct base::json::Union<desktop::Mechanism::Kind> {
  using M = desktop::Mechanism;
  static constexpr std::string_view name = "Mechanism";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants =
      std::tuple{unit<M::Centre>("Centre"), record<M::Knn>("Knn"), unit<M::ArtistRate>("ArtistRate")};
};

template <>
struct base::json::Codec<desktop::Mechanism> {
  using Kind = desktop::Mechanism::Kind;
  static Status decode(Decoder& d, desktop::Mechanism& out) { return Codec<Kind>::decode(d, out.kind); }
  static void encode(Encoder& e, const desktop::Mechanism& v) { Codec<Kind>::encode(e, v.kind); }
};

template <>
struct base::json::Record<desktop::Member> {
  static constexpr std::string_view name = "Member";
  static constexpr auto fields = std::tuple{
      field("mechanism", &desktop::Member::mechanism),
      field("fitness", &desktop::Member::fitness),
      field("trials", &desktop::Member::trials),
  };
};

template <>
struct base::json::Record<desktop::Population> {
  static constexpr std::string_view name = "Population";
  static constexpr auto fields = std::tuple{
      field("members", &desktop::Population::members),
      field("generation", &desktop::Population::generation),
  };
};
