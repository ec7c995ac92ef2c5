#pragma once
// The taste model: what the player has learned of the listener from the
// listening log, the likes and the audio embeddings. Built whole by the
// learner, kept in one process-wide cache until one of its inputs changes,
// never changed afterwards; and the short Russian summary of it that the
// assistant's prompts read.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/lock.hpp"
#include "base/random.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/taste/taste_core.hpp"
#include "desktop/taste/taste_evolve.hpp"
#include "desktop/taste/vibe_store.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

// ---- the record ----

// A centre that holds for one part of the day, on weekdays or on weekends.
struct ContextCentre {
  Embedding centre;  // unit length
  std::uint64_t support = 0;
  float lift = 0.0f;
  bool weekend = false;
  std::uint8_t day_part = 0;
};

// The latest skip that left it open whether the artist or the sound was disliked.
struct AmbiguousSkip {
  std::string artist;
  Embedding embedding;
};

struct KindStats {
  float hits = 0.0f;
  float misses = 0.0f;
  friend bool operator==(const KindStats&, const KindStats&) = default;
};
// Indexed by PickKind: taste, explore, wildcard.
inline constexpr std::array<KindStats, 3> kKindPriors = {KindStats{8, 2}, KindStats{3, 3}, KindStats{1, 4}};

// (day part, weekend) → listen examples in that bucket.
using DayPartCounts = std::map<std::pair<std::uint8_t, bool>, std::uint64_t>;

// The centres of the final clustering are the model's own `centres`,
// `negatives` and `centre_outcomes`, so the model is itself the TasteCentres
// that scoring takes.
struct TasteModel : TasteCentres {
  std::vector<ContextCentre> context_centres;  // day part 0..3, weekday before weekend
  std::vector<std::vector<float>> transitions;  // centres x centres
  std::vector<TasteExample> examples;           // listens in log order, then liked keys
  std::vector<WeightedEmbedding> weighted;      // the final training set, one per key
  std::optional<AmbiguousSkip> ambiguous_skip;
  std::unordered_map<std::string, float> artist_blame;  // by lower-cased artist
  std::unordered_map<std::string, std::string> key_artists;
  EmbeddingMap embeddings;  // the vibe store's embeddings when the model was built
  DayPartCounts day_part_counts;
  std::array<KindStats, 3> kind_stats = kKindPriors;
  float half_life_days = 60.0f;
};

// ---- what one listen record says ----

// min(1, listened / duration), a missing or zero duration counting 60 s.
float listen_fraction(const Record& record);
// finished +1.0; skip -1.0 under 0.15, -0.5 under 0.5, else +0.1; switched
// +0.4 from 0.5, else 0; any other reason 0.
float listen_signal(const Record& record);

struct LocalTime {
  std::uint8_t hour = 0;  // 0..23
  bool weekend = false;   // Saturday or Sunday
  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};
// At the record's own offset.
LocalTime listen_local_time(const Record& record);
// 0 morning (5-10), 1 day (11-16), 2 evening (17-22), 3 night (23-4).
std::uint8_t day_part_of_hour(std::uint8_t hour);
// Days since the listen, 0 for one in the future.
float listen_age_days(std::int64_t ts, std::int64_t now_secs);

// ---- learning ----

// What the learner reads; the process's own stores by default.
struct TasteModelKey {
  std::uint64_t revision = 0;
  std::size_t candidates = 0;
  std::size_t likes = 0;
  std::size_t embeddings = 0;
  // A run over other tracks, or a like swapped for another, keeps the counts.
  std::uint64_t candidate_keys_hash = 0;
  std::uint64_t liked_keys_hash = 0;
  friend bool operator==(const TasteModelKey&, const TasteModelKey&) = default;
};
struct CachedTasteModel {
  std::shared_ptr<const TasteModel> model;
  TasteModelKey key;
};
using TasteModelCache = base::Mutex<std::optional<CachedTasteModel>>;
TasteModelCache& taste_model_cache();

struct TasteSources {
  ListenLogSlot& listens = listen_log_slot();
  LikesSlot& likes = likes_slot();
  VibeStoreSlot& vibes = vibe_store_slot();
  TasteModelCache& cache = taste_model_cache();
  const base::Clock& clock = base::system_clock();
};

// The cached model while the listens revision, the candidates, the likes and
// the number of stored embeddings are those it was built from; else a new
// one, which then replaces it in the cache. Learning runs outside the
// cache's lock. Only the candidates' key, title and artist are read; the
// generator is used only when a model is built.
std::shared_ptr<const TasteModel> load_taste_model(const platform::shell::AppHandle& app,
                                                   std::span<const SavedTrack> candidates, base::Random& random,
                                                   const TasteSources& sources = {});

// A new model from the listening log, the likes, the candidates and the
// embeddings. Never fails: what cannot be read counts as empty.
TasteModel learn_taste_model(const platform::shell::AppHandle& app, std::span<const SavedTrack> candidates,
                             base::Random& random, const TasteSources& sources = {});

// 60, unless a held-out test of the newest 30 % of at least 40 examples
// ranks liked above disliked listens better by more than 0.02 with 14, 30
// or 180 days.
float choose_half_life(std::span<const TasteExample> examples, base::Random& random);

// The share of (liked, disliked) pairs that the scores rank right, a near tie
// counting half; none with fewer than 20 pairs. `scores` and `signals` are
// parallel; signals above 0.2 are liked, below -0.2 disliked.
std::optional<float> pairwise_accuracy(std::span<const float> scores, std::span<const float> signals);

// ---- the summary ----

inline constexpr std::array<std::string_view, 4> kDayPartPhrases = {"по утрам", "днём", "по вечерам", "по ночам"};
// The phrase of a day part; a larger number counts as night.
std::string_view day_part_phrase(std::uint8_t day_part);

// The day parts about which the model knows almost nothing: both buckets at
// most 3 listens (every day part when the model has no counts at all).
struct DaypartWalk {
  explicit DaypartWalk(const TasteModel& model, std::uint8_t next = 0, std::uint8_t end = 4)
      : model(&model), next(next), end(end) {}
  const TasteModel* model;
  std::uint8_t next;
  std::uint8_t end;
};
std::optional<std::string_view> next_daypart_contrast(DaypartWalk& walk);

inline constexpr std::size_t kTasteSummaryLength = 420;  // characters, not bytes

// Third-person Russian sentences for the assistant, joined with "; " and cut
// to 420 characters. Reads the population cell (so never call it holding
// that lock), and only when it is filled.
std::string describe_taste(const TasteModel& model, PopulationCell& cell = population_cell());

}  // namespace desktop
