/*
 * Learns taste centres from weighted embeddings and uses them to choose one candidate at a time.
 * Clustering splits the items by the sign of their weight, runs a seeded k-means on either side,
 * and records hits and misses per positive centre. Scoring then compares a candidate with those
 * centres: the fit rewards closeness to a heavy centre, the explore key rewards uncertain
 * outcomes, and the novelty key rewards distance. A pick filters the candidates, shuffles them,
 * sorts them by the key of its kind and draws from the top band. Randomness comes in through the
 * caller's generator, so the order of draws is part of the result.
 */
#include "desktop/taste/taste_core.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace desktop {

// Dot product over the shared prefix, so vectors of unequal length are compared only as far as the
// shorter one goes. It equals the cosine only when both inputs have unit length, which the fixed
// similarity thresholds below rely on.
float similarity(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Negative zero is the exact identity of float addition: starting from +0.0 would turn a sum of
  // -0.0 terms into +0.0, and total_order_less tells the two apart.
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

namespace {

// A key whose signed-integer order is the IEEE total order of the floats.
std::int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  // Among negative floats a larger bit pattern means a smaller value, so the lower 31 bits are
  // flipped to reverse them. For example -1.0f (0xBF800000) becomes 0xC07FFFFF and -2.0f
  // (0xC0000000) becomes 0xBFFFFFFF, which is the lower signed integer, as it should be.
  return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

// Returns nothing only when there are no centres. On equal similarity the later centre wins,
// because the test replaces the best unless the new value is strictly lower.
std::optional<NearestCentre> nearest_of(std::span<const TasteCentre> centres, std::span<const float> embedding) {
  std::optional<NearestCentre> best;
  for (std::size_t c = 0; c < centres.size(); ++c) {
    const float s = similarity(centres[c].embedding, embedding);
    if (!best || !total_order_less(s, best->similarity)) best = NearestCentre{c, s};
  }
  return best;
}

// Keeps the top 24 bits, which a float holds exactly, so the result lies in [0, 1) and cannot
// round up to 1.
float unit_draw(base::Random& random) { return static_cast<float>(random.next_u32() >> 8) * 0x1.0p-24f; }

// n ÷ 4, at least 1, at most `most`.
std::size_t centre_count(std::size_t n, std::size_t most) { return std::min(std::max<std::size_t>(n / 4, 1), most); }

}  // namespace

// Unlike the built-in operator, this stays a consistent ordering when NaN turns up, so it can
// serve as a sort comparator. A positive NaN sorts above infinity, and -0.0 below +0.0.
bool total_order_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

// ---- clustering ----

std::vector<TasteCentre> weighted_kmeans(std::span<const WeightedView> items, std::size_t k, base::Random& random) {
  // Weights must not be negative, since they act as shares of a random draw and as masses of a
  // mean. The result may hold fewer than k centres.
  std::vector<TasteCentre> centres;
  if (items.empty() || k == 0) return centres;
  const auto seed_from = [&](std::size_t i) {
    centres.push_back(TasteCentre{Embedding(items[i].embedding.begin(), items[i].embedding.end()), 0.0f});
  };
  // The first seed is drawn uniformly; weights influence only the later seeds.
  seed_from(static_cast<std::size_t>(random.below(items.size())));

  // Each item's best similarity to the seeds so far, brought up to date with
  // each new seed instead of measured against all of them again.
  std::vector<float> best(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) best[i] = similarity(centres[0].embedding, items[i].embedding);
  std::vector<float> p(items.size());
  while (centres.size() < k) {
    float total = 0.0f;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // An item's chance of becoming the next seed grows with its weight and its distance from the
      // seeds so far. The clamp stops a similarity slightly above 1 from giving a negative share.
      p[i] = std::max(1.0f - best[i], 0.0f) * items[i].weight;
      total += p[i];
    }
    // The remaining items practically coincide with the seeds or carry no weight, so another seed
    // would add nothing.
    if (total <= 1e-9f) break;
    float r = total * unit_draw(random);
    // Fallback for when rounding in the subtractions leaves r above the last share.
    std::size_t chosen = items.size() - 1;
    // Walks the shares until the draw is used up. With shares 0.2, 0.5, 0.3 and r = 0.6, the first
    // is too small and leaves 0.4, and the second covers that, so index 1 is chosen.
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (p[i] >= r) {
        chosen = i;
        break;
      }
      r -= p[i];
    }
    seed_from(chosen);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const float s = similarity(centres.back().embedding, items[i].embedding);
      if (total_order_less(best[i], s)) best[i] = s;
    }
  }

  // The first item fixes the dimension. Longer embeddings are cut to it and shorter ones add only
  // to their prefix.
  const std::size_t dim = items[0].embedding.size();
  std::vector<Embedding> sums(centres.size(), Embedding(dim));
  // The number of rounds is fixed, with no test for convergence, so the cost is predictable.
  for (int round = 0; round < 12; ++round) {
    for (std::size_t c = 0; c < centres.size(); ++c) {
      // Weights restart each round, so the returned weight is the total assigned in the last
      // round, measured before the centre's final move.
      centres[c].weight = 0.0f;
      std::fill(sums[c].begin(), sums[c].end(), 0.0f);
    }
    for (const auto& item : items) {
      const auto nearest = nearest_of(centres, item.embedding);
      // The dereference relies on the seeding above having left at least one centre.
      auto& centre = centres[nearest->index];
      auto& sum = sums[nearest->index];
      centre.weight += item.weight;
      const std::size_t n = std::min(sum.size(), item.embedding.size());
      for (std::size_t j = 0; j < n; ++j) sum[j] += item.weight * item.embedding[j];
    }
    for (std::size_t c = 0; c < centres.size(); ++c) {
      float squared = 0.0f;
      for (float v : sums[c]) squared += v * v;
      // A centre that drew nothing stays where it was.
      if (squared <= 1e-12f) continue;
      // Scaling to unit length keeps similarities to the centre comparable, and makes dividing by
      // the total weight unnecessary, as that would only change the length.
      const float length = std::sqrt(squared);
      centres[c].embedding.resize(dim);
      for (std::size_t j = 0; j < dim; ++j) centres[c].embedding[j] = sums[c][j] / length;
    }
  }
  return centres;
}

TasteCentres cluster_taste_centres(std::span<const WeightedEmbedding> items, base::Random& random) {
  std::vector<WeightedView> views;
  views.reserve(items.size());
  for (const auto& item : items) views.push_back({item.embedding, item.weight});
  return cluster_taste_centres(std::span<const WeightedView>(views), random);
}

// Weights from -0.4 to 0.2 are too weak to shape a centre, but they still count towards the
// outcomes at the end.
TasteCentres cluster_taste_centres(std::span<const WeightedView> items, base::Random& random) {
  std::vector<WeightedView> positives, negatives;
  float positive_total = 0.0f;
  for (const auto& item : items) {
    if (item.weight > 0.2f) {
      positives.push_back({item.embedding, item.weight});
      positive_total += item.weight;
    } else if (item.weight < -0.4f) {
      // The sign is flipped because weighted_kmeans needs weights that are not negative.
      negatives.push_back({item.embedding, -item.weight});
    }
  }

  TasteCentres out;
  if (!positives.empty()) {
    // A centre normally needs a weight of 1, but a thin history lowers the bar to its own total.
    // One item of weight 0.6 gives a bar of 0.6 and its centre stays; with a total of 5, a centre
    // of weight 0.8 is dropped.
    const float keep_from = std::min(positive_total, 1.0f);
    for (auto& centre : weighted_kmeans(positives, centre_count(positives.size(), 6), random))
      if (centre.weight >= keep_from) out.centres.push_back(std::move(centre));
    std::stable_sort(out.centres.begin(), out.centres.end(),
                     [](const TasteCentre& a, const TasteCentre& b) { return total_order_less(b.weight, a.weight); });
  }
  // A single dislike never forms a negative. Two items of -0.45 do form one cluster, but its
  // weight of 0.9 falls short of 1 and it is dropped.
  if (negatives.size() >= 2) {
    for (auto& centre : weighted_kmeans(negatives, centre_count(negatives.size(), 3), random))
      if (centre.weight >= 1.0f) out.negatives.push_back(std::move(centre.embedding));
  }

  // Runs parallel to the centres by index, so it has to be built after they are filtered and
  // sorted.
  out.centre_outcomes.assign(out.centres.size(), CentreOutcome{});
  for (const auto& item : items) {
    const auto nearest = nearest_of(out.centres, item.embedding);
    // Written as a negated comparison so that a NaN similarity is skipped too.
    if (!nearest || !(nearest->similarity >= 0.5f)) continue;
    // The cap keeps one extreme item from dominating a centre's record.
    const float amount = std::min(std::fabs(item.weight), 2.0f);
    auto& outcome = out.centre_outcomes[nearest->index];
    (item.weight > 0.0f ? outcome.hits : outcome.misses) += amount;
  }
  return out;
}

std::optional<NearestCentre> find_nearest_centre(const TasteCentres& set, std::span<const float> embedding) {
  return nearest_of(set.centres, embedding);
}

// ---- walks ----

std::optional<WeightedEmbedding> next_weighted_embedding(WeightedWalk& walk) {
  // Resumes where the last call stopped and passes over keys that have no embedding in the
  // snapshot, so an empty result means the walk is finished, not that one key was missing.
  while (walk.next != walk.weights->end()) {
    const auto& [key, weight] = *walk.next++;
    auto found = walk.snapshot->find(key);
    if (found == walk.snapshot->end()) continue;
    return WeightedEmbedding{found->second, std::clamp(weight, -kWeightClamp, kWeightClamp)};
  }
  return std::nullopt;
}

std::optional<ExampleEmbedding> next_example_embedding(ExampleWalk& walk) {
  while (walk.next < walk.samples.size()) {
    // The position moves on before the lookup, so a skipped sample is not visited again.
    const auto& sample = walk.samples[walk.next++];
    auto found = walk.snapshot->find(sample.key);
    if (found == walk.snapshot->end()) continue;
    return ExampleEmbedding{found->second, sample.ts, sample.finished};
  }
  return std::nullopt;
}

HitRate measure_hit_rate(std::span<const TasteExample* const> listens, std::span<const float> direction,
                         float threshold, bool at_or_above) {
  // Counts only the listens on the requested side of the threshold, and a hit is one whose signal
  // exceeds 0.2.
  std::uint64_t count = 0, hits = 0;
  for (const TasteExample* listen : listens) {
    const bool above = similarity(direction, listen->embedding) >= threshold;
    if (above != at_or_above) continue;
    ++count;
    if (listen->signal > 0.2f) ++hits;
  }
  // The floor of 1 turns an empty side into a rate of 0 instead of 0/0, so the count is needed to
  // tell no listens from no hits.
  return HitRate{count, static_cast<float>(hits) / static_cast<float>(std::max<std::uint64_t>(count, 1))};
}

// ---- candidate scoring ----

CentreEstimate nearest_centre(const TasteCentres& set, std::span<const float> embedding) {
  const auto nearest = nearest_of(set.centres, embedding);
  // Without a centre at 0.5 or closer, or without a recorded outcome for it, the estimate falls
  // back to the prior.
  if (!nearest || !(nearest->similarity >= 0.5f) || nearest->index >= set.centre_outcomes.size()) return kCentrePrior;
  const auto& outcome = set.centre_outcomes[nearest->index];
  // Mean and standard deviation of a Beta distribution with one added to both counts. With 3 hits
  // and 1 miss, a = 4 and b = 2, so the mean is about 0.67 and the deviation about 0.18.
  const float a = outcome.hits + 1.0f, b = outcome.misses + 1.0f;
  return CentreEstimate{a / (a + b), std::sqrt(a * b / ((a + b) * (a + b) * (a + b + 1.0f)))};
}

float fit_score(const TasteCentres& model, std::span<const float> embedding) {
  if (model.centres.empty()) return 0.0f;
  float largest = model.centres[0].weight;
  for (const auto& c : model.centres) largest = std::max(largest, c.weight);
  // Protects the division below from a zero, negative or NaN weight.
  if (!(largest > 0.0f)) return 0.0f;
  float fit = -std::numeric_limits<float>::infinity();
  for (const auto& c : model.centres)
    fit = std::max(fit, (c.weight * 0.15f / largest + 0.85f) * similarity(c.embedding, embedding));
  if (model.negatives.empty()) return fit;
  float nearest_negative = -std::numeric_limits<float>::infinity();
  for (const auto& n : model.negatives) nearest_negative = std::max(nearest_negative, similarity(n, embedding));
  // A negative pointing away from the candidate must not raise the score, hence the floor at zero.
  return fit - 0.5f * std::max(nearest_negative, 0.0f);
}

std::string_view pick_kind_label(PickKind kind) {
  switch (kind) {
    case PickKind::Taste: return "taste";
    case PickKind::Explore: return "explore";
    case PickKind::Wildcard: return "wildcard";
  }
  return "taste";
}

namespace {

float nearest_negative(const TasteCentres& model, std::span<const float> embedding) {
  float nearest = -std::numeric_limits<float>::infinity();
  for (const auto& n : model.negatives) nearest = std::max(nearest, similarity(n, embedding));
  return nearest;
}

// The filter, with the fit of candidate i (none: too near a negative) from `fit_of`.
template <class FitOf>
std::vector<RankedCandidate> filter_candidates(std::span<const ScoredCandidate> candidates,
                                               const std::vector<bool>& chosen,
                                               std::span<const std::string> avoid_artists, PickKind kind,
                                               FitOf fit_of) {
  std::vector<RankedCandidate> out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& candidate = candidates[i];
    // The flags may be shorter than the candidate list; indexes past their end count as not
    // chosen.
    if (i < chosen.size() && chosen[i]) continue;
    const bool avoided = std::any_of(avoid_artists.begin(), avoid_artists.end(), [&](const std::string& artist) {
      return base::text::eq_ignore_ascii_case(candidate.artist, artist);
    });
    if (avoided) continue;
    if (!candidate.embedding) {
      // Only Explore can rank a candidate without an embedding, since its key then uses the prior.
      if (kind == PickKind::Explore) out.push_back({i, 0.0f});
      continue;
    }
    const std::optional<float> fit = fit_of(i);
    if (!fit) continue;
    out.push_back({i, candidate.score + *fit});
  }
  return out;
}

}  // namespace

std::vector<RankedCandidate> candidate_filter_score(const TasteCentres& model,
                                                    std::span<const ScoredCandidate> candidates,
                                                    const std::vector<bool>& chosen,
                                                    std::span<const std::string> avoid_artists, PickKind kind) {
  return filter_candidates(candidates, chosen, avoid_artists, kind, [&](std::size_t i) -> std::optional<float> {
    const auto& embedding = *candidates[i].embedding;
    // Too close to a negative removes the candidate for all kinds, whereas fit_score only lowers
    // the score.
    if (!model.negatives.empty() && nearest_negative(model, embedding) > kNegativeCutoff) return std::nullopt;
    return fit_score(model, embedding);
  });
}

float explore_key(const TasteCentres& model, const ScoredCandidate& candidate) {
  const auto estimate = candidate.embedding ? nearest_centre(model, *candidate.embedding) : kCentrePrior;
  // Favours centres with few outcomes. No outcomes at all gives a mean of 0.5 and a deviation of
  // about 0.29, so a key near 0.29; 3 hits and 1 miss give about 0.21.
  return (estimate.mean + 0.5f) * estimate.deviation;
}

float novelty_key(const TasteCentres& model, const ScoredCandidate& candidate) {
  const std::span<const float> embedding = candidate.embedding ? std::span<const float>(*candidate.embedding)
                                                               : std::span<const float>();
  // An empty embedding has similarity zero to any centre, so a candidate without one gets a
  // novelty of 1, as does any candidate when there are no centres.
  const auto nearest = nearest_of(model.centres, embedding);
  return 1.0f - (nearest ? nearest->similarity : 0.0f);
}

namespace {

// Highest key first, stable; each key computed once per entry.
template <class KeyOf>
void sort_by_key(std::span<RankedCandidate> ranked, KeyOf key_of) {
  std::vector<std::pair<float, RankedCandidate>> keyed;
  keyed.reserve(ranked.size());
  for (const auto& entry : ranked) keyed.emplace_back(key_of(entry), entry);
  // The swapped arguments make the order descending while equal keys keep their incoming order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return total_order_less(b.first, a.first); });
  for (std::size_t i = 0; i < keyed.size(); ++i) ranked[i] = keyed[i].second;
}

}  // namespace

void sort_by_score(std::span<RankedCandidate> ranked) {
  sort_by_key(ranked, [](const RankedCandidate& r) { return r.score; });
}

// The entries' indexes must refer to this same candidates span.
void sort_by_explore_key(const TasteCentres& model, std::span<const ScoredCandidate> candidates,
                         std::span<RankedCandidate> ranked) {
  sort_by_key(ranked, [&](const RankedCandidate& r) { return explore_key(model, candidates[r.index]); });
}

void sort_by_novelty_key(const TasteCentres& model, std::span<const ScoredCandidate> candidates,
                         std::span<RankedCandidate> ranked) {
  sort_by_key(ranked, [&](const RankedCandidate& r) { return novelty_key(model, candidates[r.index]); });
}

// ---- one candidate per pick kind ----

namespace {
constexpr std::size_t kKindBand = 5;
// A sixth of the passing candidates, but at least 3 and no more than there are: 2 passing give 2,
// 10 give 3 and 60 give 10.
std::size_t taste_band(std::size_t passing) { return std::min(passing, std::max<std::size_t>(3, passing / 6)); }
}  // namespace

// Works out once what does not depend on the kind, the chosen flags or the avoided artists, so
// several picks can share it. Entry i belongs to candidate i.
std::vector<CandidateFit> candidate_fits(const TasteCentres& model, std::span<const ScoredCandidate> candidates) {
  std::vector<CandidateFit> fits;
  fits.reserve(candidates.size());
  for (const auto& c : candidates) {
    CandidateFit fit;
    // Without an embedding the fit stays at its default, which the filter never reads for such a
    // candidate.
    if (c.embedding) {
      fit.near_negative = !model.negatives.empty() && nearest_negative(model, *c.embedding) > kNegativeCutoff;
      fit.fit = fit_score(model, *c.embedding);
    }
    fit.explore = explore_key(model, c);
    fit.novelty = novelty_key(model, c);
    fits.push_back(fit);
  }
  return fits;
}

namespace {

// Shuffle, order by the kind's key, draw from the kind's band.
template <class ExploreOf, class NoveltyOf>
std::optional<std::size_t> draw_candidate(std::vector<RankedCandidate> ranked, PickKind kind, base::Random& random,
                                          ExploreOf explore_of, NoveltyOf novelty_of) {
  // Returning here also keeps the final draw from running over an empty band.
  if (ranked.empty()) return std::nullopt;
  // The sorts are stable, so shuffling first breaks ties at random instead of by list position.
  random.shuffle(std::span<RankedCandidate>(ranked));
  std::size_t band = 0;
  switch (kind) {
    case PickKind::Taste:
      sort_by_score(ranked);
      band = taste_band(ranked.size());
      break;
    case PickKind::Explore:
      sort_by_key(std::span<RankedCandidate>(ranked), explore_of);
      band = std::min(ranked.size(), kKindBand);
      break;
    case PickKind::Wildcard:
      sort_by_key(std::span<RankedCandidate>(ranked), novelty_of);
      band = std::min(ranked.size(), kKindBand);
      break;
  }
  // The draw is uniform within the band, and the result is an index into the original candidates,
  // not into the ranking.
  return ranked[static_cast<std::size_t>(random.below(band))].index;
}

}  // namespace

std::optional<std::size_t> pick_candidate(const TasteCentres& model, std::span<const ScoredCandidate> candidates,
                                          const std::vector<bool>& chosen,
                                          std::span<const std::string> avoid_artists, PickKind kind,
                                          base::Random& random) {
  return draw_candidate(
      candidate_filter_score(model, candidates, chosen, avoid_artists, kind), kind, random,
      [&](const RankedCandidate& r) { return explore_key(model, candidates[r.index]); },
      [&](const RankedCandidate& r) { return novelty_key(model, candidates[r.index]); });
}

// Matches the other overload but reads precomputed values. The fits must come from candidate_fits
// with the same model and the same candidates in the same order, at least one per candidate.
std::optional<std::size_t> pick_candidate(const TasteCentres&, std::span<const ScoredCandidate> candidates,
                                          const std::vector<bool>& chosen,
                                          std::span<const std::string> avoid_artists, PickKind kind,
                                          base::Random& random, std::span<const CandidateFit> fits) {
  auto ranked = filter_candidates(candidates, chosen, avoid_artists, kind, [&](std::size_t i) -> std::optional<float> {
    if (fits[i].near_negative) return std::nullopt;
    return fits[i].fit;
  });
  return draw_candidate(
      std::move(ranked), kind, random, [&](const RankedCandidate& r) { return fits[r.index].explore; },
      [&](const RankedCandidate& r) { return fits[r.index].novelty; });
}

}  // namespace desktop
