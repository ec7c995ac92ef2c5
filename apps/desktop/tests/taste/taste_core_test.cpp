// Taste centres from weighted listen embeddings, the walks and measures
// around them, and the filter, scores and orderings of a pick's candidates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <set>
#include <tuple>

#include "desktop/taste/taste_core.hpp"
#include "taste_vectors.hpp"

namespace desktop {
namespace {

using testing::basis;
using testing::towards;

// Deals the items round the axes in turn, all with one weight: 7 items on 6 axes put two on axis 0
// and one on each other axis. `axes` must not be 0, since it divides.
std::vector<WeightedEmbedding> items_on_axes(std::size_t n, std::size_t axes, float weight = 1.0f) {
  std::vector<WeightedEmbedding> items;
  for (std::size_t i = 0; i < n; ++i) items.push_back({basis(i % axes), weight});
  return items;
}

// Only the direct call of weighted_kmeans needs this form; cluster_taste_centres takes the items
// themselves.
std::vector<WeightedView> views(const std::vector<WeightedEmbedding>& items) {
  std::vector<WeightedView> out;
  for (const auto& i : items) out.push_back({i.embedding, i.weight});
  return out;
}

TEST(Similarity, RunsOverTheShorterVectorAndAnEmptyOverlapIsNegativeZero) {
  // 1 x 4 + 2 x 5 = 14; the third component has no partner and is left out.
  EXPECT_EQ(similarity(std::vector<float>{1, 2, 3}, std::vector<float>{4, 5}), 14.0f);
  const float empty = similarity({}, std::vector<float>{1});
  EXPECT_EQ(empty, 0.0f);
  // -0.0f compares equal to 0.0f, so the line above passes for either zero and only the sign bit
  // tells them apart. The total order does separate them, and also gives NaN a fixed place above
  // infinity, where a plain `<` would answer false both ways.
  EXPECT_TRUE(std::signbit(empty));
  EXPECT_TRUE(total_order_less(-0.0f, 0.0f));
  EXPECT_TRUE(total_order_less(std::numeric_limits<float>::infinity(), std::nanf("")));
}

TEST(WeightedKmeans, CentresFollowTheNumberOfPositives) {
  struct Case {
    std::size_t positives;
    std::size_t centres;
  };
  // The cases fit one centre for every four positives, rounded down and capped at six: 23 gives 5,
  // 24 gives 6, and 40 still gives 6. They sit on both sides of the steps, so a shifted boundary
  // shows up.
  for (const Case c : {Case{7, 1}, Case{8, 2}, Case{23, 5}, Case{24, 6}, Case{40, 6}}) {
    SCOPED_TRACE(c.positives);
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
      base::SeededRandom random(seed);
      // Six distinct directions: the seeding never runs out before six.
      const auto items = items_on_axes(c.positives, 6);
      const auto result = cluster_taste_centres(items, random);
      EXPECT_EQ(result.centres.size(), c.centres);
      EXPECT_EQ(result.centre_outcomes.size(), c.centres);
      // Centres come heaviest first, whatever the seed.
      for (std::size_t i = 1; i < result.centres.size(); ++i)
        EXPECT_GE(result.centres[i - 1].weight, result.centres[i].weight);
    }
  }
}

TEST(WeightedKmeans, IdenticalDirectionsStopTheSeedingAfterOneCentre) {
  base::SeededRandom random(3);
  // All twelve items are the same vector, so once the first centre is placed no item lies away
  // from it. Three centres are asked for and one comes back, carrying the whole weight of 12 x 1.
  const auto items = items_on_axes(12, 1);
  const auto centres = weighted_kmeans(views(items), 3, random);
  ASSERT_EQ(centres.size(), 1u);
  EXPECT_EQ(centres[0].embedding, basis(0));
  EXPECT_FLOAT_EQ(centres[0].weight, 12.0f);
}

TEST(ClusterTasteCentres, OnePositiveIsItsOwnUnitCentre) {
  base::SeededRandom random(1);
  Embedding long_one = basis(4);
  // Three times unit length: the centre has to come back scaled to length 1, while its weight
  // stays the item's 0.5.
  long_one[4] = 3.0f;
  const auto result = cluster_taste_centres(std::vector<WeightedEmbedding>{{long_one, 0.5f}}, random);
  ASSERT_EQ(result.centres.size(), 1u);
  EXPECT_EQ(result.centres[0].embedding, basis(4));
  EXPECT_FLOAT_EQ(result.centres[0].weight, 0.5f);
  EXPECT_TRUE(result.negatives.empty());
}

TEST(ClusterTasteCentres, NothingAboveTheThresholdsGivesNothing) {
  base::SeededRandom random(1);
  // 0.2 is too small to be a positive. -0.4 is too weak to be a negative, which leaves -3.0 alone;
  // had -0.4 counted, the two would have made a negative centre.
  const std::vector<WeightedEmbedding> items = {{basis(0), 0.2f}, {basis(1), -0.4f}, {basis(2), -3.0f}};
  const auto result = cluster_taste_centres(items, random);
  EXPECT_TRUE(result.centres.empty());
  EXPECT_TRUE(result.negatives.empty());  // one negative is not enough
  EXPECT_TRUE(result.centre_outcomes.empty());
  EXPECT_TRUE(cluster_taste_centres(std::vector<WeightedEmbedding>{}, random).centres.empty());
}

TEST(ClusterTasteCentres, TwoNegativesOfHalfWeightMakeOneNegativeCentre) {
  base::SeededRandom random(1);
  // -0.5 does count as a negative, so with the -0.4 above the limit is held between those two
  // values.
  const std::vector<WeightedEmbedding> items = {{basis(7), -0.5f}, {basis(7), -0.5f}};
  const auto result = cluster_taste_centres(items, random);
  ASSERT_EQ(result.negatives.size(), 1u);
  EXPECT_EQ(result.negatives[0], basis(7));
}

TEST(ClusterTasteCentres, OutcomesCountEveryItemNearACentreUpToTwo) {
  base::SeededRandom random(1);
  // Only the first item is a positive, so the single centre is axis 0 and the second number of
  // each towards() is the item's similarity to it. Hits add up to 1 + 0.1 = 1.1. Misses are 2.0 +
  // 0 = 2.0; they would be 3.0 if the last item, at 0.49, were counted too. Exactly 0.5 is near
  // enough.
  const std::vector<WeightedEmbedding> items = {
      {basis(0), 1.0f},                  // the centre: 1 hit
      {towards(0, 0.5f, 1), 0.1f},       // not a positive, still near: 0.1 hit
      {towards(0, 0.5f, 2), -3.0f},      // 2.0 misses, not 3
      {towards(0, 0.6f, 3), 0.0f},       // weight 0 adds 0 to misses
      {towards(0, 0.49f, 4), -1.0f},     // too far to count
  };
  const auto result = cluster_taste_centres(items, random);
  ASSERT_EQ(result.centres.size(), 1u);
  EXPECT_FLOAT_EQ(result.centre_outcomes[0].hits, 1.1f);
  EXPECT_FLOAT_EQ(result.centre_outcomes[0].misses, 2.0f);
}

TEST(NearestCentre, EqualSimilarityGoesToTheLaterCentre) {
  TasteCentres set;
  set.centres = {{basis(0), 2.0f}, {basis(1), 1.0f}};
  // Outcomes run parallel to the centres by index: the first centre has 10 hits and no misses, the
  // second has no votes at all.
  set.centre_outcomes = {{10, 0}, {0, 0}};
  Embedding between(512, 0.0f);  // the same dot with both axes
  between[0] = between[1] = 0.7f;
  // The tie must be exact for the next line to say anything about ties, so it is asserted before
  // it is relied on.
  ASSERT_EQ(similarity(between, basis(0)), similarity(between, basis(1)));
  EXPECT_EQ(find_nearest_centre(set, between)->index, 1u);
  // The later centre's votes: Beta(1, 1).
  const auto estimate = nearest_centre(set, between);
  // Each side of the votes gets one added, so no votes at all means Beta(1, 1), with mean 1/2 and
  // deviation sqrt(1/12), about 0.2887. Had the tie gone to the first centre, the mean would be
  // 11/12.
  EXPECT_FLOAT_EQ(estimate.mean, 0.5f);
  EXPECT_NEAR(estimate.deviation, 0.2887f, 1e-4);

  // Votes (10, 0) give a narrow, high estimate; a far embedding the prior.
  EXPECT_NEAR(nearest_centre(set, basis(0)).mean, 11.0f / 12.0f, 1e-6);
  // 0.49 lies just under the similarity of 0.5 that counts as near, so the centre's votes are not
  // used. A model without centres takes the same way out.
  EXPECT_EQ(nearest_centre(set, towards(0, 0.49f, 2)), kCentrePrior);
  EXPECT_EQ(nearest_centre(TasteCentres{}, basis(0)), kCentrePrior);
}

TEST(WeightedWalk, ClampsWeightsAndPassesOverKeysWithoutAnEmbedding) {
  const EmbeddingMap snapshot = {{"a", basis(0)}, {"c", basis(2)}};
  // The weights 7.5 and -6 lie outside the range of -4 to 4 and are cut to its ends. "b" has a
  // weight but no embedding: the walk goes on to "c" instead of stopping or handing out an empty
  // item.
  const KeyWeights weights = {{"a", 7.5f}, {"b", 1.0f}, {"c", -6.0f}};
  WeightedWalk walk(weights, snapshot);
  auto first = next_weighted_embedding(walk);
  auto second = next_weighted_embedding(walk);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->weight, 4.0f);
  EXPECT_EQ(second->weight, -4.0f);
  EXPECT_EQ(second->embedding, basis(2));
  EXPECT_FALSE(next_weighted_embedding(walk));

  const EmbeddingMap none;
  WeightedWalk empty(weights, none);
  EXPECT_FALSE(next_weighted_embedding(empty));
}

TEST(ExampleWalk, KeepsSampleOrderAndSkipsUnknownKeys) {
  const EmbeddingMap snapshot = {{"a", basis(0)}, {"b", basis(1)}};
  std::vector<ListenSample> samples(3);
  // The samples get times 5, 6 and 7. Only the middle key is unknown, so the second example found
  // carries time 7, which shows that each example keeps the data of its own sample.
  for (auto [i, key] : {std::pair{0, "b"}, std::pair{1, "x"}, std::pair{2, "a"}}) {
    samples[i].key = key;
    samples[i].ts = 5 + i;
  }
  samples[0].finished = true;
  ExampleWalk walk(samples, snapshot);
  auto first = next_example_embedding(walk);
  auto second = next_example_embedding(walk);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->embedding, basis(1));
  EXPECT_EQ(first->ts, 5);
  EXPECT_TRUE(first->finished);
  EXPECT_EQ(second->ts, 7);
  EXPECT_FALSE(second->finished);
  EXPECT_FALSE(next_example_embedding(walk));
}

TEST(MeasureHitRate, SplitsAtTheThresholdAndCountsNanBelow) {
  std::vector<TasteExample> examples(4);
  // By similarity to axis 0 the four are 1.0, 0.8, 0.2 and NaN. The one-element NaN vector still
  // reaches the comparison because similarity runs over the shorter length.
  const std::pair<Embedding, float> given[] = {
      {basis(0), 1.0f}, {towards(0, 0.8f, 1), -1.0f}, {towards(0, 0.2f, 1), 0.4f}, {{std::nanf("")}, 1.0f}};
  for (std::size_t i = 0; i < 4; ++i) std::tie(examples[i].embedding, examples[i].signal) = given[i];
  // These are pointers into `examples`, which must not grow or move while they are in use.
  std::vector<const TasteExample*> refs;
  for (const auto& e : examples) refs.push_back(&e);
  // The upper side includes the threshold itself: signals 1.0 and -1.0 give one hit in two. The
  // lower side holds 0.2 and NaN, whose signals 0.4 and 1.0 are both hits. An empty side reports a
  // rate of 0 rather than dividing by its count.
  EXPECT_EQ(measure_hit_rate(refs, basis(0), 0.8f, true), (HitRate{2, 0.5f}));
  EXPECT_EQ(measure_hit_rate(refs, basis(0), 0.8f, false), (HitRate{2, 1.0f}));
  EXPECT_EQ(measure_hit_rate({}, basis(0), 0.5f, true), (HitRate{0, 0.0f}));
}

TEST(FitScore, WeighsCentresAndSubtractsTheNearestNegative) {
  TasteCentres model;
  EXPECT_EQ(fit_score(model, basis(0)), 0.0f);
  model.centres = {{basis(0), 0.0f}};
  EXPECT_EQ(fit_score(model, basis(0)), 0.0f);  // no centre weighs above 0

  model.centres = {{basis(0), 2.0f}, {basis(1), 1.0f}};
  // A centre's weight counts relative to the heaviest one, here 1 against 2, and moves the result
  // by at most 0.15; the similarity does the rest.
  EXPECT_FLOAT_EQ(fit_score(model, basis(1)), 0.925f);  // (0.15 x 1/2 + 0.85) x 1
  model.negatives = {basis(2)};
  // The similarity to the heaviest centre is 0.6 and to the negative 0.8, of which half is taken
  // off, leaving 0.2.
  EXPECT_FLOAT_EQ(fit_score(model, towards(0, 0.6f, 2)), 0.6f - 0.5f * 0.8f);
  EXPECT_FLOAT_EQ(fit_score(model, towards(0, 0.6f, 3)), 0.6f);  // a negative at dot 0 takes nothing
}

// The shared model has a heavy centre with ten hits on axis 0, a lighter one without votes on axis
// 1 and a negative on axis 2. Higher axes are neutral ground, used to lower a similarity without
// touching the model.
struct Candidates : ::testing::Test {
  TasteCentres model;
  void SetUp() override {
    model.centres = {{basis(0), 2.0f}, {basis(1), 1.0f}};
    model.centre_outcomes = {{10, 0}, {0, 0}};
    model.negatives = {basis(2)};
  }
  std::vector<std::size_t> passing(const std::vector<ScoredCandidate>& candidates, PickKind kind,
                                   std::vector<bool> chosen = {}, std::vector<std::string> avoid = {}) {
    // `chosen` is read by candidate index, so a shorter list is filled up with false; tests may
    // leave it out.
    chosen.resize(candidates.size(), false);
    std::vector<std::size_t> out;
    for (const auto& r : candidate_filter_score(model, candidates, chosen, avoid, kind)) out.push_back(r.index);
    return out;
  }
};

TEST_F(Candidates, TooCloseToANegativeIsDroppedFromJustAbove085) {
  // The rest of both vectors points at the heaviest centre, so it is closeness to the negative,
  // not lack of fit, that drops the second one. The limit itself, 0.85, still passes.
  const std::vector<ScoredCandidate> candidates = {
      {"a", towards(2, 0.85f, 0), 0.0f},
      {"b", towards(2, 0.86f, 0), 0.0f},
  };
  EXPECT_EQ(passing(candidates, PickKind::Taste), (std::vector<std::size_t>{0}));
}

TEST_F(Candidates, ChosenAndAvoidedArtistsNeverPass) {
  const std::vector<ScoredCandidate> candidates = {
      {"The Band", basis(0), 0.0f},  // avoided in capitals
      {"Ёлка", basis(0), 0.0f},      // Cyrillic case does not fold
      {"other", basis(0), 0.0f},     // chosen already
      {"free", basis(0), 0.0f},
  };
  EXPECT_EQ(passing(candidates, PickKind::Taste, {false, false, true, false}, {"THE BAND", "ёлка"}),
            (std::vector<std::size_t>{1, 3}));
}

TEST_F(Candidates, WithoutAnEmbeddingOnlyExplorePassesAtThePriorsKey) {
  const std::vector<ScoredCandidate> candidates = {{"a", std::nullopt, 5.0f}, {"b", basis(0), 0.5f}};
  EXPECT_EQ(passing(candidates, PickKind::Taste), (std::vector<std::size_t>{1}));
  EXPECT_EQ(passing(candidates, PickKind::Wildcard), (std::vector<std::size_t>{1}));
  const auto ranked = candidate_filter_score(model, candidates, {false, false}, {}, PickKind::Explore);
  ASSERT_EQ(ranked.size(), 2u);
  // The base score of 5.0 is not carried over: a candidate without an embedding is ranked at 0,
  // whereas the other one keeps its base of 0.5 and adds its fit.
  EXPECT_EQ(ranked[0], (RankedCandidate{0, 0.0f}));
  EXPECT_FLOAT_EQ(ranked[1].score, 0.5f + 1.0f);  // base + fit
  EXPECT_FLOAT_EQ(explore_key(model, candidates[0]), 0.24565f);
}

TEST_F(Candidates, KeysOrderHighestFirstAndTiesKeepTheirOrder) {
  const std::vector<ScoredCandidate> candidates = {
      {"near-voted", basis(0), 0.0f},             // votes (10, 0): narrow
      {"near-unvoted", basis(1), 0.0f},           // votes (0, 0): wide, 0.2887
      {"far", towards(0, 0.3f, 3), 0.0f},         // the prior 0.24565
      {"far-too", towards(1, 0.3f, 4), 0.0f},     // the same prior
  };
  // The scores are all 0, so the order that follows can only come from the keys.
  std::vector<RankedCandidate> ranked = {{0, 0.0f}, {1, 0.0f}, {2, 0.0f}, {3, 0.0f}};
  sort_by_explore_key(model, candidates, ranked);
  EXPECT_EQ(ranked[0].index, 1u);
  EXPECT_EQ(ranked[1].index, 2u);
  EXPECT_EQ(ranked[2].index, 3u);
  EXPECT_EQ(ranked[3].index, 0u);

  // Novelty is 1 minus the similarity to the nearest centre: 1 - 0.3 = 0.7 for the two far
  // candidates and 0 for the near ones. The sort starts from the order the explore sort left,
  // where 2 stood before 3, and a tie has to preserve that.
  sort_by_novelty_key(model, candidates, ranked);
  EXPECT_EQ(ranked[0].index, 2u);  // 0.7, tied with 3, which came after it
  EXPECT_EQ(ranked[1].index, 3u);
  EXPECT_FLOAT_EQ(novelty_key(model, candidates[0]), 0.0f);

  std::vector<RankedCandidate> scores = {{0, 0.5f}, {1, 0.9f}, {2, 0.5f}, {3, -1.0f}};
  sort_by_score(scores);
  EXPECT_EQ(scores, (std::vector<RankedCandidate>{{1, 0.9f}, {0, 0.5f}, {2, 0.5f}, {3, -1.0f}}));
}

// Every index pick_candidate gives over many draws.
std::set<std::size_t> reachable(const TasteCentres& model, const std::vector<ScoredCandidate>& candidates,
                                PickKind kind, std::vector<bool> chosen = {}, int draws = 600) {
  chosen.resize(candidates.size(), false);
  // The seed is fixed so that a result can be repeated. Callers compare the whole set, so each
  // index of the band must turn up at least once: `draws` has to stay far above the widest band,
  // which is 16.
  base::SeededRandom random(7);
  std::set<std::size_t> seen;
  for (int i = 0; i < draws; ++i) {
    const auto picked = pick_candidate(model, candidates, chosen, {}, kind, random);
    // A draw that finds no candidate adds nothing, so an empty set means that nothing could ever
    // be picked.
    if (picked) seen.insert(*picked);
  }
  return seen;
}

// Gives the indices `from` to `from + n - 1`, so first_n(3, 2) is {2, 3, 4}.
std::set<std::size_t> first_n(std::size_t n, std::size_t from = 0) {
  std::set<std::size_t> out;
  for (std::size_t i = from; i < from + n; ++i) out.insert(i);
  return out;
}

TEST_F(Candidates, TastePicksDrawFromABandOfTheBestScores) {
  struct Case {
    std::size_t n;
    std::size_t band;
  };
  std::vector<Case> cases;
  // The band is a sixth of the passing candidates, rounded down, but at least three and no more
  // than there are. 23 / 6 = 3 is the last size on the minimum; 24 / 6 = 4 is the first above it,
  // and 100 / 6 gives 16.
  for (std::size_t n = 1; n <= 23; ++n) cases.push_back({n, std::min<std::size_t>(n, 3)});
  for (const Case c : {Case{24, 4}, Case{60, 10}, Case{100, 16}}) cases.push_back(c);
  for (const Case c : cases) {
    SCOPED_TRACE(c.n);
    // Base scores fall with the index; every fit is the same.
    std::vector<ScoredCandidate> candidates;
    for (std::size_t i = 0; i < c.n; ++i)
      candidates.push_back({"a" + std::to_string(i), basis(0), 1.0f - 0.001f * static_cast<float>(i)});
    EXPECT_EQ(reachable(model, candidates, PickKind::Taste), first_n(c.band));
  }
}

TEST_F(Candidates, ChosenCandidatesLeaveTheBandAndNothingPassingGivesNone) {
  std::vector<ScoredCandidate> candidates;
  for (std::size_t i = 0; i < 5; ++i) candidates.push_back({"a", basis(0), 1.0f - 0.1f * static_cast<float>(i)});
  // The chosen ones are taken out before the band is cut, so it moves on to {2, 3, 4} instead of
  // shrinking to index 2 alone.
  EXPECT_EQ(reachable(model, candidates, PickKind::Taste, {true, true, false, false, false}), first_n(3, 2));
  EXPECT_EQ(reachable(model, candidates, PickKind::Taste, std::vector<bool>(5, true)), std::set<std::size_t>{});
  base::SeededRandom random(1);
  // All five share the artist "a", and the match ignores the case of Latin letters, so this one
  // entry removes every candidate.
  const std::vector<std::string> avoid = {"A"};
  EXPECT_EQ(pick_candidate(model, candidates, std::vector<bool>(5, false), avoid, PickKind::Explore, random),
            std::nullopt);
}

TEST_F(Candidates, ExploreAndWildcardDrawFromTheirFiveHighestKeys) {
  // Explore: one centre per candidate, each with more votes than the last,
  // so the explore key falls with the index.
  TasteCentres voted;
  std::vector<ScoredCandidate> explore;
  for (std::size_t i = 0; i < 7; ++i) {
    voted.centres.push_back({basis(i), 1.0f});
    voted.centre_outcomes.push_back({static_cast<float>(i), 0.0f});
    explore.push_back({"e" + std::to_string(i), basis(i), 0.0f});
  }
  std::reverse(explore.begin(), explore.end());  // the best keys last in the list
  // After the reversal the candidate without votes is at index 6 and the one with six hits at
  // index 0. The five highest keys are therefore at 2 to 6, which a pick by list position would
  // miss.
  EXPECT_EQ(reachable(voted, explore, PickKind::Explore), first_n(5, 2));

  // Wildcard: ever nearer the one centre, so novelty falls with the index.
  std::vector<ScoredCandidate> wild;
  for (std::size_t i = 0; i < 8; ++i)
    wild.push_back({"w" + std::to_string(i), towards(0, 0.1f * static_cast<float>(i), 5), 0.0f});
  // Novelty runs from 1.0 at index 0 down to 0.3 at index 7, so the five highest are indices 0 to
  // 4.
  EXPECT_EQ(reachable(model, wild, PickKind::Wildcard), first_n(5));
}

TEST_F(Candidates, FitsWorkedOutOnceChooseAsTheFilterDoes) {
  // The first two cover the special cases, no embedding and too near a negative. The forty after
  // them range in similarity from 0.3 to 0.885, on both sides of the 0.5 that counts as near a
  // centre, with nine artists and five base scores repeating.
  std::vector<ScoredCandidate> candidates = {{"none", std::nullopt, 0.0f}, {"neg", towards(2, 0.9f, 0), 0.0f}};
  for (std::size_t i = 0; i < 40; ++i)
    candidates.push_back({"a" + std::to_string(i % 9), towards(i % 2, 0.3f + 0.015f * static_cast<float>(i), 3 + i % 4),
                          0.01f * static_cast<float>(i % 5)});
  // The fits depend on the model and the candidates alone and are matched by index, so one set
  // serves all three kinds; `chosen` and `avoid` are still applied at each pick.
  const auto fits = candidate_fits(model, candidates);
  EXPECT_TRUE(fits[1].near_negative);
  EXPECT_FLOAT_EQ(fits[0].explore, 0.24565f);
  std::vector<bool> chosen(candidates.size(), false);
  chosen[5] = chosen[9] = true;
  const std::vector<std::string> avoid = {"A3"};
  for (PickKind kind : {PickKind::Taste, PickKind::Explore, PickKind::Wildcard}) {
    // Two generators with the same seed: both ways of picking must give the same index and also
    // use up the same amount of randomness, or later rounds would drift apart.
    base::SeededRandom a(21), b(21);
    for (int i = 0; i < 50; ++i)
      ASSERT_EQ(pick_candidate(model, candidates, chosen, avoid, kind, a, fits),
                pick_candidate(model, candidates, chosen, avoid, kind, b));
  }
}

TEST(PickKind, LabelsAreWhatListenRecordsStore) {
  // The exact text matters because it is what gets stored; renaming an enumerator must leave its
  // label alone.
  EXPECT_EQ(pick_kind_label(PickKind::Taste), "taste");
  EXPECT_EQ(pick_kind_label(PickKind::Explore), "explore");
  EXPECT_EQ(pick_kind_label(PickKind::Wildcard), "wildcard");
}

}  // namespace
}  // namespace desktop
