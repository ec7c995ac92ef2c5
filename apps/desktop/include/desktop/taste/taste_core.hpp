#pragma once
// Taste centres: a weighted spherical k-means over listen embeddings, with
// the walks that feed it and the measures its callers take; and the scoring
// and orderings of one pick's candidates against a set of centres.
//
// Every similarity here is a plain dot product over the shorter of the two
// vectors (the embeddings have unit length, so it is a cosine), and every
// order of f32 values is the IEEE total order, so that each list has exactly
// one defined order.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/random.hpp"
#include "desktop/taste/vibe_store.hpp"

namespace desktop {

// Track key → audio embedding, as `snapshot_embeddings` copies it.
using EmbeddingMap = std::unordered_map<std::string, Embedding>;

// Summed in element order in f32 from -0.0, so an empty overlap gives -0.0.
float similarity(std::span<const float> a, std::span<const float> b);

// a before b in the IEEE total order (-NaN < -inf < … < -0 < +0 < … < +inf < NaN).
bool total_order_less(float a, float b);

// A positive weight marks liked listening, a negative one disliked listening.
struct WeightedEmbedding {
  Embedding embedding;
  float weight = 0.0f;
};

struct TasteCentre {
  Embedding embedding;  // unit length
  float weight = 0.0f;
};

// The training mass that came out well (hits) and badly (misses) near a centre.
struct CentreOutcome {
  float hits = 0.0f;
  float misses = 0.0f;
  friend bool operator==(const CentreOutcome&, const CentreOutcome&) = default;
};

struct TasteCentres {
  std::vector<TasteCentre> centres;         // at most 6, largest weight first
  std::vector<Embedding> negatives;         // at most 3
  std::vector<CentreOutcome> centre_outcomes;  // one per centre, same order
};

// One learning example: a listen whose key has an embedding, or a liked key.
struct TasteExample {
  Embedding embedding;
  std::string artist;
  std::int64_t ts = 0;
  float signal = 0.0f;
  float age_days = 0.0f;
  bool weekend = false;
  std::uint8_t hour = 0;  // local hour 0..23, or kLikedExampleHour
};
inline constexpr std::uint8_t kLikedExampleHour = 255;

// One listen record with a key, before its embedding is looked up.
struct ListenSample {
  std::string key;
  std::string artist;
  std::int64_t ts = 0;
  float signal = 0.0f;
  float age_days = 0.0f;
  bool weekend = false;
  bool finished = false;  // the reason is exactly "finished"
  std::uint8_t hour = 0;
};

// ---- clustering ----

struct WeightedView {
  std::span<const float> embedding;
  float weight = 0.0f;
};

// k-means++-style seeding (probability max(1 - best similarity, 0) x weight)
// and then twelve assignment-and-update rounds; at most k centres (fewer when
// the seeding runs out of weight), each with the weight it drew in the last
// round. Needs at least one item; sums take the first item's length.
std::vector<TasteCentre> weighted_kmeans(std::span<const WeightedView> items, std::size_t k, base::Random& random);

// Positives (weight > 0.2) give up to 6 centres kept from weight
// min(total, 1.0), sorted by weight; at least two negatives (weight < -0.4,
// clustered by -weight) give up to 3 vectors kept from weight 1.0; every item
// within 0.5 of its nearest centre adds min(|weight|, 2) to that centre's
// hits (weight > 0) or misses.
TasteCentres cluster_taste_centres(std::span<const WeightedEmbedding> items, base::Random& random);
// The same over views of the caller's embeddings.
TasteCentres cluster_taste_centres(std::span<const WeightedView> items, base::Random& random);

// The centre with the largest similarity (the later one on ties) and that
// similarity; none without centres.
struct NearestCentre {
  std::size_t index = 0;
  float similarity = 0.0f;
};
std::optional<NearestCentre> find_nearest_centre(const TasteCentres& set, std::span<const float> embedding);

// ---- walks the learner feeds the clustering with ----

// Track key → summed weight. Ordered, so that a rebuild from the same inputs
// visits keys in the same order.
using KeyWeights = std::map<std::string, float>;

struct WeightedWalk {
  WeightedWalk(const KeyWeights& weights, const EmbeddingMap& snapshot)
      : weights(&weights), snapshot(&snapshot), next(weights.begin()) {}
  const KeyWeights* weights;
  const EmbeddingMap* snapshot;
  KeyWeights::const_iterator next;
};
inline constexpr float kWeightClamp = 4.0f;
// The next key that has an embedding, as a copy with the weight clamped to ±4.
std::optional<WeightedEmbedding> next_weighted_embedding(WeightedWalk& walk);

struct ExampleEmbedding {
  Embedding embedding;
  std::int64_t ts = 0;
  bool finished = false;
};
struct ExampleWalk {
  ExampleWalk(std::span<const ListenSample> samples, const EmbeddingMap& snapshot)
      : samples(samples), snapshot(&snapshot) {}
  std::span<const ListenSample> samples;
  const EmbeddingMap* snapshot;
  std::size_t next = 0;
};
// The next sample whose key has an embedding, in sample order.
std::optional<ExampleEmbedding> next_example_embedding(ExampleWalk& walk);

struct HitRate {
  std::uint64_t count = 0;
  float share = 0.0f;  // of those with signal > 0.2
  friend bool operator==(const HitRate&, const HitRate&) = default;
};
// The listens at or above (or below, NaN included) the threshold's
// similarity to the direction: their number and the share of liked ones.
HitRate measure_hit_rate(std::span<const TasteExample* const> listens, std::span<const float> direction,
                         float threshold, bool at_or_above);

// ---- candidate scoring ----

// The Beta(hits + 1, misses + 1) mean and deviation of the nearest centre
// (the later one on ties), or the prior (0.35, 0.289) when there is none
// within 0.5 (or it has no outcome).
struct CentreEstimate {
  float mean = 0.0f;
  float deviation = 0.0f;
  friend bool operator==(const CentreEstimate&, const CentreEstimate&) = default;
};
inline constexpr CentreEstimate kCentrePrior{0.35f, 0.289f};
CentreEstimate nearest_centre(const TasteCentres& set, std::span<const float> embedding);

// The best of (0.85 + 0.15 x weight / largest weight) x similarity over the
// centres, less half the best non-negative similarity to a negative; 0
// without centres or when no centre weighs above 0.
float fit_score(const TasteCentres& model, std::span<const float> embedding);

enum class PickKind : std::uint8_t { Taste = 0, Explore = 1, Wildcard = 2 };
// "taste", "explore", "wildcard": the pick label a listen record stores.
std::string_view pick_kind_label(PickKind kind);

// One candidate of a pick, in the pick's candidate order.
struct ScoredCandidate {
  std::string artist;
  std::optional<Embedding> embedding;  // none until the track is analysed
  float score = 0.0f;                  // the pick's base score for the slot
};

struct RankedCandidate {
  std::size_t index = 0;  // into the candidate list
  float score = 0.0f;
  friend bool operator==(const RankedCandidate&, const RankedCandidate&) = default;
};

inline constexpr float kNegativeCutoff = 0.85f;
// In candidate order, the candidates that may be played now: not chosen, not
// by an avoided artist (ASCII case folded), not within 0.85 of a negative;
// scored base + fit. One without an embedding passes only for Explore, with
// score 0. `chosen` has one flag per candidate.
std::vector<RankedCandidate> candidate_filter_score(const TasteCentres& model,
                                                    std::span<const ScoredCandidate> candidates,
                                                    const std::vector<bool>& chosen,
                                                    std::span<const std::string> avoid_artists, PickKind kind);

// (mean + 0.5) x deviation of the nearest centre: high where the model knows
// little. Without an embedding, the prior's key 0.24565.
float explore_key(const TasteCentres& model, const ScoredCandidate& candidate);
// 1 - the best similarity to a centre: high for what sounds least like the listener.
float novelty_key(const TasteCentres& model, const ScoredCandidate& candidate);

// Highest key first; entries with equal keys keep their order.
void sort_by_score(std::span<RankedCandidate> ranked);
void sort_by_explore_key(const TasteCentres& model, std::span<const ScoredCandidate> candidates,
                         std::span<RankedCandidate> ranked);
void sort_by_novelty_key(const TasteCentres& model, std::span<const ScoredCandidate> candidates,
                         std::span<RankedCandidate> ranked);

// ---- one candidate per pick kind ----

// What the filter and the orderings read of a candidate that no slot
// changes (it depends on the embedding alone): worked out once per pick, so
// that a slot costs no dot product.
struct CandidateFit {
  bool near_negative = false;  // within the cutoff of a negative: never passes
  float fit = 0.0f;            // fit_score; 0 without an embedding
  float explore = 0.0f;        // explore_key
  float novelty = 0.0f;        // novelty_key
};
std::vector<CandidateFit> candidate_fits(const TasteCentres& model, std::span<const ScoredCandidate> candidates);

// One candidate of the kind, or none when nothing passes the filter. The n
// passing candidates are shuffled before the stable sort so that ties fall
// in random order; Taste draws from the best min(n, max(3, n / 6)) scores,
// Explore from the five highest explore keys, Wildcard from the five most
// novel.
// The caller marks the result chosen; `chosen` is not changed here.
std::optional<std::size_t> pick_candidate(const TasteCentres& model, std::span<const ScoredCandidate> candidates,
                                          const std::vector<bool>& chosen,
                                          std::span<const std::string> avoid_artists, PickKind kind,
                                          base::Random& random);
// The same with `fits` from candidate_fits over these candidates.
std::optional<std::size_t> pick_candidate(const TasteCentres& model, std::span<const ScoredCandidate> candidates,
                                          const std::vector<bool>& chosen,
                                          std::span<const std::string> avoid_artists, PickKind kind,
                                          base::Random& random, std::span<const CandidateFit> fits);

}  // namespace desktop
