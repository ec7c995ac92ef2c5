// The reasons a skip is given: its sound, the time of day, its artist, or
// fatigue with the artist; what they weigh, the blame they add up and the
// skip that leaves artist against sound open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/taste/taste_why.hpp"
#include "taste_vectors.hpp"

namespace desktop {
namespace {

using testing::basis;

constexpr std::int64_t kSkipTs = 1'700'000'000;

TasteExample listen(std::string artist, std::int64_t ts, float signal, std::size_t axis, std::uint8_t hour = 12) {
  return TasteExample{.embedding = basis(axis), .artist = std::move(artist), .ts = ts, .signal = signal, .hour = hour};
}

// A reason's own score, read back from its share: with no similar listens
// the sound scores its default 0.1225, so total = 0.1225 / sound share.
float raw(float share, const ReasonShares& s) { return share / s.sound * 0.1225f; }

TEST(ExplainSkips, ALoneSkipGetsTheDefaultScores) {
  const std::vector<TasteExample> recent = {listen("A", kSkipTs, -1.0f, 0)};
  const auto report = explain_skips(recent);
  ASSERT_EQ(report.explanations.size(), 1u);
  const auto& s = report.explanations[0].shares;
  EXPECT_FLOAT_EQ(s.sound, 0.1225f / 0.235f);
  EXPECT_FLOAT_EQ(s.day_part, 0.03f / 0.235f);
  EXPECT_FLOAT_EQ(s.artist, 0.0625f / 0.235f);
  EXPECT_FLOAT_EQ(s.fatigue, 0.02f / 0.235f);
  EXPECT_FLOAT_EQ(report.skip_weights.at({"A", kSkipTs}), 0.3f * s.artist + 0.3f * s.day_part + s.sound);
  EXPECT_FLOAT_EQ(report.artist_blame.at("a"), s.artist);
}

TEST(ExplainSkips, FatigueCountsLikedPlaysOfTheArtistInTheNinetyMinutesBefore) {
  struct Case {
    std::vector<std::int64_t> minutes_before;  // liked plays of the same artist
    float fatigue;
  };
  const Case cases[] = {
      {{10, 50, 89}, 0.21f},
      {{10, 50, 90}, 0.21f},
      {{10, 50, 91}, (2.0f / 3.0f + 0.05f) * 0.2f},
      {{10, -1, 200}, (1.0f / 3.0f + 0.05f) * 0.2f},  // one after the skip does not count
      {{10, 20, 30, 40}, 0.21f},                       // k stops at 3
      {{}, 0.02f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.minutes_before));
    std::vector<TasteExample> recent = {listen("A", kSkipTs, -1.0f, 0)};
    std::size_t axis = 1;
    for (auto m : c.minutes_before) recent.push_back(listen("a", kSkipTs - m * 60, 1.0f, axis++));
    const auto s = explain_skips(recent).explanations.at(0).shares;
    EXPECT_NEAR(raw(s.fatigue, s), c.fatigue, 1e-6);
  }
}

TEST(ExplainSkips, OnlyAsciiLettersFoldForTheArtistButTheBlameFoldsEverything) {
  std::vector<TasteExample> recent = {
      listen("abba", kSkipTs, -1.0f, 0),
      listen("ABBA", kSkipTs - 90'000, 1.0f, 1),
      listen("ABBA", kSkipTs - 90'001, 1.0f, 2),
  };
  // Two liked examples of the same artist: (1 - 3/4 + 0.05) x 0.25.
  auto s = explain_skips(recent).explanations.at(0).shares;
  EXPECT_NEAR(raw(s.artist, s), 0.075f, 1e-6);

  recent = {
      listen("Кино", kSkipTs, -1.0f, 0),
      listen("КИНО", kSkipTs - 90'000, -0.5f, 1),
      listen("КИНО", kSkipTs - 90'001, 1.0f, 2),
  };
  const auto report = explain_skips(recent);
  ASSERT_EQ(report.explanations.size(), 2u);
  s = report.explanations[0].shares;
  EXPECT_NEAR(raw(s.artist, s), 0.0625f, 1e-6);  // "КИНО" is another artist here
  ASSERT_EQ(report.artist_blame.size(), 1u);
  const float both = 1.0f * report.explanations[0].shares.artist + 0.5f * report.explanations[1].shares.artist;
  EXPECT_FLOAT_EQ(report.artist_blame.at("кино"), both);
}

TEST(ExplainSkips, SimilarSoundsJudgeTheSoundFromThreeOn) {
  // The skip and copies of it (same ts, same embedding) are left out.
  std::vector<TasteExample> recent = {listen("X", kSkipTs, -1.0f, 0), listen("X", kSkipTs, -1.0f, 0),
                                      listen("Y", kSkipTs - 100, 1.0f, 0), listen("Z", kSkipTs - 200, 1.0f, 0)};
  // Two similar labelled listens: no sound rate yet, every reason at its default.
  auto s = explain_skips(recent).explanations.at(0).shares;
  EXPECT_FLOAT_EQ(s.sound, 0.1225f / 0.235f);
  EXPECT_FLOAT_EQ(s.artist, 0.0625f / 0.235f);

  recent.push_back(listen("W", kSkipTs - 300, 1.0f, 0));
  s = explain_skips(recent).explanations.at(0).shares;
  // Three liked similar listens: (1 - 4/5 + 0.05) x 0.35 = 0.0875, against
  // the other reasons' defaults.
  EXPECT_NEAR(s.sound, 0.0875f / (0.0875f + 0.03f + 0.0625f + 0.02f), 1e-6);
}

TEST(ExplainSkips, AHalfSkipAddsHalfTheBlame) {
  const auto full = explain_skips(std::vector<TasteExample>{listen("A", kSkipTs, -1.0f, 0)});
  const auto half = explain_skips(std::vector<TasteExample>{listen("A", kSkipTs, -0.5f, 0)});
  EXPECT_FLOAT_EQ(half.artist_blame.at("a") * 2.0f, full.artist_blame.at("a"));
}

TEST(ExplainSkips, AtMostThreeHundredSkipsNewestFirst) {
  std::vector<TasteExample> recent;
  for (int i = 0; i < 320; ++i) recent.push_back(listen("A", kSkipTs - i, -1.0f, static_cast<std::size_t>(i)));
  const auto report = explain_skips(recent);
  ASSERT_EQ(report.explanations.size(), 300u);
  EXPECT_EQ(report.explanations.front().skip.ts, kSkipTs);
  EXPECT_EQ(report.explanations.back().skip.ts, kSkipTs - 299);
  EXPECT_EQ(report.skip_weights.count({"A", kSkipTs - 300}), 0u);
}

TEST(FindAmbiguousSkip, SoundAgainstArtistWithinTwelveHundredths) {
  struct Case {
    ReasonShares shares;
    bool ambiguous;
  };
  const Case cases[] = {
      {{0.40f, 0.20f, 0.31f, 0.09f}, true},
      {{0.31f, 0.20f, 0.40f, 0.09f}, true},   // either order
      {{0.45f, 0.20f, 0.31f, 0.04f}, false},  // 0.14 apart
      {{0.40f, 0.31f, 0.20f, 0.09f}, false},  // the day part is second
      {{0.40f, 0.09f, 0.20f, 0.31f}, false},  // fatigue is second
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ambiguous));
    std::vector<SkipExplanation> explanations(3, SkipExplanation{listen("Latest", kSkipTs, -1.0f, 5), c.shares});
    explanations[1].skip.artist = "Older";
    // A fourth, older skip does not take part.
    explanations.push_back(SkipExplanation{listen("Oldest", 1, -1.0f, 6), {0.0f, 1.0f, 0.0f, 0.0f}});
    const auto found = find_ambiguous_skip(explanations);
    ASSERT_EQ(found.has_value(), c.ambiguous);
    if (found) {
      EXPECT_EQ(found->artist, "Latest");
      EXPECT_EQ(found->embedding, basis(5));
    }
  }
  EXPECT_FALSE(find_ambiguous_skip({}));
}

}  // namespace
}  // namespace desktop
