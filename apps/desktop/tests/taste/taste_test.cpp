// The taste pick over hand-built models with a seeded generator: the local
// time it scores for, the base scores, the transition bonus, the kind draw,
// and the slots it fills (cold start, artists apart, the probe, the vibe
// jobs).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/text.hpp"
#include "desktop/taste/taste.hpp"
#include "taste_vectors.hpp"

namespace desktop {
namespace {

using testing::basis;
using testing::towards;

TEST(PickLocalTime, TheListenersOffsetMovesHourDayAndWeekend) {
  struct Case {
    std::uint64_t utc;
    std::int32_t offset;
    PickTime expected;
  };
  const std::uint64_t friday_2130 = 1797629400;  // Friday 21:30 UTC
  const std::uint64_t sunday_2300 = 1797807600;  // Sunday 23:00 UTC
  const Case cases[] = {
      {friday_2130, 0, {2, false}},     // Friday evening
      {friday_2130, 180, {3, true}},    // Saturday 00:30: night, and the weekend
      {sunday_2300, 0, {3, true}},      // Sunday night
      {sunday_2300, 180, {3, false}},   // Monday 02:00
      {sunday_2300, -720, {1, true}},   // Sunday 11:00
      {0, -300, {2, false}},            // before 1970 locally: Wednesday 19:00
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.utc << " " << c.offset);
    EXPECT_EQ(pick_local_time(c.utc, c.offset), c.expected);
  }
}

SavedTrack offline_copy(const std::string& key, const std::string& artist) {
  return SavedTrack{key, "Title " + key, artist, std::nullopt, 180, std::nullopt};
}

TEST(TasteScores, ContextMechanismsAndBlameMakeTheBaseScore) {
  TasteModel model;
  model.centres = {{basis(0), 1.0f}};
  model.centre_outcomes = {{0, 0}};
  model.embeddings = {{"k1", basis(0)}, {"k2", basis(0)}, {"k3", towards(1, 0.3f, 2)}};
  model.artist_blame = {{"blamed", 5.0f}, {"unheard", 5.0f}};
  model.context_centres = {
      {towards(0, 0.9f, 3), 4, 1.0f, true, 3},   // dot 0.9, lift capped at 0.5: +0.2
      {basis(0), 4, 1.0f, false, 3},             // a weekday: not now
      {basis(0), 4, 1.0f, true, 2},              // the evening: not now
  };
  for (int i = 0; i < 3; ++i) model.examples.push_back({basis(0), "Band", 0, 1.0f, 0.0f, false, 12});

  const std::vector<SavedTrack> candidates = {offline_copy("k1", "Band"), offline_copy("k2", "BLAMED"), offline_copy("k3", "Other"),
                                              offline_copy("k4", "Unheard")};
  const PickTime night_weekend{3, true};
  const auto plain = score_taste_candidates(model, candidates, night_weekend, {});
  EXPECT_FLOAT_EQ(plain.base[0], 0.2f);
  // A blame of 5 costs exactly 0.2; without an embedding the score is 0 all the same.
  EXPECT_EQ(plain.base[1], plain.base[0] - 0.2f);
  EXPECT_EQ(plain.base[3], 0.0f);
  EXPECT_EQ(plain.scored[3].embedding, std::nullopt);
  EXPECT_EQ(plain.centre, (std::vector<std::optional<std::size_t>>{0, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(plain.scored[1].artist, "BLAMED");
  EXPECT_EQ(plain.scored[1].score, plain.base[1]);

  // Judged members weigh in by fitness above chance; unjudged and chance ones not at all.
  const std::vector<Member> members = {
      {{Mechanism::ArtistRate{}}, 0.9f, 2},  // weight 0.4, "band" liked 3 of 3: 0.6
      {{Mechanism::Centre{}}, 0.6f, 1},      // weight 0.1, fit 1.0
      {{Mechanism::Knn{7}}, 0.99f, 0},
      {{Mechanism::Centre{}}, 0.4f, 5},
  };
  const auto judged = score_taste_candidates(model, candidates, night_weekend, members);
  EXPECT_FLOAT_EQ(judged.base[0] - plain.base[0], (0.4f * 0.6f + 0.1f * 1.0f) / 0.5f * 0.3f);
}

TEST(TransitionBonus, FollowsTheRowOfTheLastCentreWithinAFifth) {
  struct Case {
    std::vector<std::vector<float>> transitions;
    std::size_t last, centre;
    float bonus;
  };
  const Case cases[] = {
      {{{1.0f, 1.9f}, {0, 0}}, 0, 1, 0.0f},                          // 2.9 moves: too few
      {{{1.0f, 2.0f}, {0, 0}}, 0, 1, ((2.5f / 4.0f) - 0.5f) * 0.4f},  // 3 moves
      {{{0.0f, 100.0f}, {0, 0}}, 0, 0, ((0.5f / 101.0f) - 0.5f) * 0.4f},
      {{{100, 0, 0, 0, 0, 0}, {}, {}, {}, {}, {}}, 0, 0, 0.2f},       // capped
      {{{5.0f}}, 0, 0, 0.0f},                                         // one centre only
      {{{1.0f, 2.0f}, {0, 0}}, 0, 2, 0.0f},                           // beyond the table
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transitions.size());
    TasteModel model;
    model.transitions = c.transitions;
    EXPECT_FLOAT_EQ(transition_bonus(model, c.last, c.centre), c.bonus);
  }
  base::SeededRandom random(3);
  for (int round = 0; round < 200; ++round) {
    TasteModel model;
    const std::size_t n = 2 + random.below(5);
    model.transitions.assign(n, std::vector<float>(n, 0.0f));
    for (auto& row : model.transitions)
      for (auto& v : row) v = static_cast<float>(random.uniform(0.0, random.below(2) ? 1.0 : 50.0));
    for (std::size_t l = 0; l < n; ++l)
      for (std::size_t c = 0; c < n; ++c) {
        const float b = transition_bonus(model, l, c);
        EXPECT_TRUE(b >= -0.2f && b <= 0.2f) << b;
      }
  }
}

TEST(DrawPickKind, RatesStayInTheirRangesAndThePriorsGiveTheirShares) {
  const std::array<KindStats, 3> extremes[] = {
      {KindStats{0, 1000}, KindStats{1000, 0}, KindStats{1000, 0}},
      {KindStats{1000, 0}, KindStats{0, 1000}, KindStats{0, 1000}},
      {KindStats{0, 0}, KindStats{0, 0}, KindStats{0, 0}},
      {KindStats{1e30f, 1e30f}, KindStats{-5, 1}, KindStats{1, 0}},
  };
  base::SeededRandom random(11);
  for (const auto& stats : extremes) {
    for (int i = 0; i < 500; ++i) {
      const auto d = draw_pick_kind(stats, random);
      ASSERT_TRUE(d.wildcard_rate >= 0.02f && d.wildcard_rate <= 0.1f) << d.wildcard_rate;
      ASSERT_TRUE(d.explore_rate >= 0.05f && d.explore_rate <= 0.3f) << d.explore_rate;
    }
  }

  // Around the rates at the counters' means (0.2 x 0.16 and 0.5 / 0.8 x
  // 0.15): the medians of the draws; the kinds come out at the mean rates.
  const int draws = 40000;
  std::vector<float> wildcard, explore;
  double wildcard_sum = 0, explore_sum = 0;
  std::map<PickKind, int> kinds;
  for (int i = 0; i < draws; ++i) {
    const auto d = draw_pick_kind(kKindPriors, random);
    wildcard.push_back(d.wildcard_rate);
    explore.push_back(d.explore_rate);
    wildcard_sum += d.wildcard_rate;
    explore_sum += d.explore_rate;
    ++kinds[d.kind];
  }
  std::nth_element(wildcard.begin(), wildcard.begin() + draws / 2, wildcard.end());
  std::nth_element(explore.begin(), explore.begin() + draws / 2, explore.end());
  EXPECT_NEAR(wildcard[draws / 2], 0.032, 0.002);
  EXPECT_NEAR(explore[draws / 2], 0.094, 0.004);
  EXPECT_NEAR(static_cast<double>(kinds[PickKind::Wildcard]) / draws, wildcard_sum / draws, 0.004);
  EXPECT_NEAR(static_cast<double>(kinds[PickKind::Explore]) / draws, explore_sum / draws, 0.006);
}

// A pick's surroundings that record what it hands over.
struct Recorded {
  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<std::vector<VibeJob>> jobs;
  std::set<std::string> liked;
  std::set<std::string> without_audio;

  PickWorld world() {
    PickWorld w;
    w.time = {1, false};
    w.liked = [this](const SavedTrack& c) { return liked.contains(c.key); };
    w.stored_audio = [this](std::string_view key) -> std::optional<std::filesystem::path> {
      if (without_audio.contains(std::string(key))) return std::nullopt;
      return std::filesystem::path("/audio") / std::string(key);
    };
    w.analyse = [this](std::vector<VibeJob> j) { jobs.push_back(std::move(j)); };
    w.tag = [this](std::string key, std::string label) { tags.emplace_back(std::move(key), std::move(label)); };
    return w;
  }
};

TEST(PickFromModel, AColdStartShufflesWithTheLikedFirstAndTagsNothing) {
  const TasteModel cold;  // no centre
  std::vector<SavedTrack> candidates;
  for (int i = 0; i < 150; ++i) candidates.push_back(offline_copy("k" + std::to_string(i), "A" + std::to_string(i % 4)));
  Recorded rec;
  for (int i : {7, 70, 140}) rec.liked.insert("k" + std::to_string(i));

  std::vector<std::string> previous;
  for (std::uint64_t seed : {1, 2}) {
    base::SeededRandom random(seed);
    const auto keys = pick_from_model(cold, candidates, rec.world(), random);
    ASSERT_EQ(keys.size(), 100u);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.begin() + 3), rec.liked);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 100u);
    EXPECT_NE(keys, previous);
    previous = keys;
  }
  EXPECT_TRUE(rec.tags.empty());

  base::SeededRandom random(3);
  const std::vector<SavedTrack> few(candidates.begin(), candidates.begin() + 5);
  EXPECT_EQ(pick_from_model(cold, few, rec.world(), random).size(), 5u);
  EXPECT_TRUE(pick_from_model(cold, {}, rec.world(), random).empty());
}

// Two centres, six artists (two of them one name in other letter cases), and
// three tracks that sound like something the listener turned away from.
struct WarmModel : ::testing::Test {
  TasteModel model;
  std::vector<SavedTrack> candidates;
  void SetUp() override {
    model.centres = {{basis(0), 2.0f}, {basis(1), 1.0f}};
    model.centre_outcomes = {{4, 1}, {0, 0}};
    model.negatives = {basis(9)};
    model.transitions = {{1, 5}, {5, 1}};
    const char* artists[] = {"Alpha", "ALPHA", "beta", "Gamma", "delta", "Epsilon"};
    for (int i = 0; i < 30; ++i) {
      const std::string key = "k" + std::to_string(i);
      candidates.push_back(offline_copy(key, artists[i % 6]));
      model.embeddings[key] = towards(i % 2, 0.5f + 0.015f * static_cast<float>(i), 2 + i % 5);
    }
    for (int i = 0; i < 3; ++i) {
      const std::string key = "neg" + std::to_string(i);
      candidates.push_back(offline_copy(key, "Zeta"));
      model.embeddings[key] = towards(9, 0.95f, 3);
    }
  }
  std::string artist_of(const std::string& key) const {
    for (const auto& c : candidates)
      if (c.key == key) return base::text::to_lowercase(c.artist);
    return "";
  }
};

TEST_F(WarmModel, NoCandidateTwiceAndArtistsApartUnlessNothingElseIsLeft) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    Recorded rec;
    base::SeededRandom random(seed);
    const auto keys = pick_from_model(model, candidates, rec.world(), random);
    // The three by a negative never pass: the list ends when the rest run out.
    ASSERT_EQ(keys.size(), 30u);
    std::set<std::string> picked;
    for (std::size_t j = 0; j < keys.size(); ++j) {
      ASSERT_TRUE(picked.insert(keys[j]).second) << keys[j];
      std::set<std::string> avoided;
      for (std::size_t back = 1; back <= 2 && back <= j; ++back) avoided.insert(artist_of(keys[j - back]));
      if (!avoided.contains(artist_of(keys[j]))) continue;
      // Only the last fallback may repeat an artist: then every track left
      // is by one of the last two artists.
      for (const auto& c : candidates)
        if (!picked.contains(c.key) && !c.key.starts_with("neg"))
          EXPECT_TRUE(avoided.contains(base::text::to_lowercase(c.artist))) << "slot " << j << ": " << c.key;
    }
    ASSERT_EQ(rec.tags.size(), keys.size());
    for (std::size_t j = 0; j < keys.size(); ++j) {
      EXPECT_EQ(rec.tags[j].first, keys[j]);
      EXPECT_THAT(rec.tags[j].second, ::testing::AnyOf("taste", "explore", "wildcard"));
    }
  }
}

TEST_F(WarmModel, TheFourthSlotIsTheProbeUnlessItCameEarlier) {
  // Every track by the skipped artist: the first three slots can only come
  // from the last fallback, and the probe ignores the avoided artists.
  std::vector<SavedTrack> same;
  for (int i = 0; i < 12; ++i) {
    const std::string key = "s" + std::to_string(i);
    same.push_back(offline_copy(key, i % 2 ? "Skipped" : "SKIPPED"));
    model.embeddings[key] = towards(7, 0.9f, i % 2);  // like the skipped track: not the probe
  }
  same.push_back(offline_copy("probe", "skipped"));
  model.embeddings["probe"] = basis(3);  // dot 0 to the skip, and far from the centres
  same.push_back(offline_copy("later", "Skipped"));
  model.embeddings["later"] = basis(1);  // also unlike, but after the first
  model.ambiguous_skip = AmbiguousSkip{"Skipped", basis(7)};

  int fourth = 0;
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    Recorded rec;
    base::SeededRandom random(seed);
    const auto keys = pick_from_model(model, same, rec.world(), random);
    ASSERT_GE(keys.size(), 4u);
    const auto at = std::find(keys.begin(), keys.end(), "probe") - keys.begin();
    if (at < 3) continue;
    EXPECT_EQ(at, 3);
    EXPECT_EQ(rec.tags[3], (std::pair<std::string, std::string>{"probe", "explore"}));
    ++fourth;
  }
  EXPECT_GT(fourth, 20);

  // No candidate of that artist unlike the skip: no probe.
  model.ambiguous_skip = AmbiguousSkip{"Nobody", basis(7)};
  base::SeededRandom random(5);
  Recorded rec;
  (void)pick_from_model(model, same, rec.world(), random);
  EXPECT_NE(rec.tags[3], (std::pair<std::string, std::string>{"probe", "explore"}));
}

TEST(PickFromModel, VibeJobsAreTheUnembeddedWithAudioLikedFirstOfTheFirst60) {
  TasteModel model;
  model.embeddings = {{"e0", basis(0)}};
  std::vector<SavedTrack> candidates = {offline_copy("e0", "E")};
  for (int i = 0; i < 65; ++i) candidates.push_back(offline_copy("u" + std::to_string(i), "U" + std::to_string(i)));
  Recorded rec;
  rec.liked = {"u64", "e0"};
  rec.without_audio = {"u1"};

  for (bool warm : {false, true}) {
    SCOPED_TRACE(warm);
    if (warm) {
      model.centres = {{basis(0), 1.0f}};
      model.centre_outcomes = {{0, 0}};
    }
    rec.jobs.clear();
    base::SeededRandom random(1);
    (void)pick_from_model(model, candidates, rec.world(), random);
    ASSERT_EQ(rec.jobs.size(), 1u);
    const auto& jobs = rec.jobs[0];
    // u64 (liked), then u0 and u2 … u58: sixty looked at, u1 without audio.
    ASSERT_EQ(jobs.size(), 59u);
    EXPECT_EQ(jobs[0].key, "u64");
    EXPECT_EQ(jobs[1].key, "u0");
    EXPECT_EQ(jobs[2].key, "u2");
    EXPECT_EQ(jobs.back().key, "u58");
    EXPECT_EQ(jobs[0].path, std::filesystem::path("/audio/u64"));
  }
}

}  // namespace
}  // namespace desktop
