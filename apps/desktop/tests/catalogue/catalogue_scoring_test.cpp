// Scoring and ranking of one source's answer against the query.
#include <gtest/gtest.h>

#include "desktop/catalogue/catalogue_sources.hpp"

namespace desktop {
namespace {

// The default length 0 means unknown and leaves the score alone. The default id is the same for
// each hit, so ranking tests must pass their own ids, or the hits would be dropped as repeats.
YoutubeHit hit(std::string artist, std::string title, std::int64_t secs = 0, std::string id = "x") {
  return make_catalogue_hit(std::move(id), std::move(title), std::move(artist), secs, "", "");
}

// Joins the two results of scoring so that a single comparison checks both and a failure shows
// both.
struct Scored {
  std::uint32_t confidence;
  MatchKind kind;
  friend bool operator==(const Scored&, const Scored&) = default;
};

// Takes the hit by value because scoring writes its result into the hit; the caller's copy stays
// unscored.
Scored score(std::string_view query, YoutubeHit h, ExpectedDuration expected = std::nullopt) {
  score_catalogue_hit(h, prepare_catalogue_query(query), expected);
  return {h.confidence, h.match_kind};
}

// GoogleTest finds this operator through the namespace of Scored and prints a failed case as
// number and kind.
std::ostream& operator<<(std::ostream& os, const Scored& s) {
  return os << s.confidence << "/" << base::json::to_string(s.kind);
}

TEST(CatalogueScore, WorkedExamples) {
  const std::string q = "Lumen Drive Never Before Now";
  struct Case {
    std::string what;
    std::string query;
    YoutubeHit hit;
    ExpectedDuration expected;
    Scored want;
  };
  // The wanted numbers are sums. Query words found give up to 70, rounded down: two of three give
  // 46. The query as the whole text or title adds 22, as a phrase inside it 12, an official mark
  // 4, a music word 6. So "phrase inside and official" is 70 + 12 + 4 = 86. A version word takes
  // off 28, as in 82 - 28 = 54, unless the query holds it too. Sums are held between 0 and 100:
  // the first case would reach 107.
  const std::vector<Case> cases = {
      {"every word, the whole text, 2 s off", q, hit("Lumen Drive", "Never Before Now", 320), 322,
       {100, MatchKind::Exact}},
      {"phrase inside and official", q, hit("Lumen Drive", "Never Before Now (Official Video)", 230), std::nullopt,
       {86, MatchKind::Exact}},
      {"a version word", q, hit("Lumen Drive", "Never Before Now (Live)", 230), std::nullopt, {54, MatchKind::Variant}},
      {"a version word the query holds", "lumen drive live", hit("Lumen Drive", "Never Before Now (Live)"),
       std::nullopt, {70, MatchKind::Similar}},
      {"a reaction video", "some song", hit("Band", "Some Song REACTION"), std::nullopt, {0, MatchKind::Variant}},
      {"let's play", "part", hit("", "Let's Play: Part 1"), std::nullopt, {22, MatchKind::Variant}},
      {"lets play", "lets part", hit("", "Lets Play Part 1"), std::nullopt, {10, MatchKind::Variant}},
      {"unofficial is official", "tune", hit("Unofficial Band", "Tune"), std::nullopt, {96, MatchKind::Exact}},
      {"provided to youtube", "tune", hit("Band", "Tune (Provided to YouTube by X)"), std::nullopt,
       {86, MatchKind::Exact}},
      {"music words count without the query", "song", hit("Band", "Song (Official Audio)"), std::nullopt,
       {92, MatchKind::Exact}},
      {"a query of punctuation, an empty title", "!!!", hit("Band", "?!"), std::nullopt, {22, MatchKind::Similar}},
      {"repeated query words each count", "a a b", hit("", "a b"), std::nullopt, {70, MatchKind::Similar}},
      {"two of three words", "one two three", hit("", "one two"), std::nullopt, {46, MatchKind::Similar}},
      {"the query must be whole words in the text", "band so", hit("Band", "Song"), std::nullopt,
       {41, MatchKind::Similar}},
      {"the score is limited to 0", "x", hit("", "Gameplay Reaction Remix", 700), 100, {0, MatchKind::Variant}},
  };
  for (const Case& c : cases) EXPECT_EQ(score(c.query, c.hit, c.expected), c.want) << c.what;
}

// With an expected length, up to 3 s off adds 15, cut to 100 here; 4 to 10 s adds 6; 11 to 30 s
// changes nothing; 31 s or more takes off 25. The distance counts in both directions, as 169 and
// 231 show. Without an expected length, or with 0, anything over 600 s loses 20. A length of 0 or
// less counts as unknown.
TEST(CatalogueScore, DurationTermsWithAndWithoutAnExpectedLength) {
  // "x" matches the title exactly: 70 + 22 before the duration.
  const std::vector<std::tuple<std::int64_t, ExpectedDuration, std::uint32_t>> cases = {
      {601, std::nullopt, 72}, {600, std::nullopt, 92}, {601, 0, 72},  {203, 200, 100}, {204, 200, 98},
      {210, 200, 98},          {211, 200, 92},          {230, 200, 92}, {231, 200, 67}, {169, 200, 67},
      {0, 200, 92},            {-5, 200, 92},           {197, 200, 100},
  };
  for (const auto& [secs, expected, confidence] : cases) {
    EXPECT_EQ(score("x", hit("", "x", secs), expected).confidence, confidence)
        << secs << " against " << expected.value_or(0);
  }
}

TEST(CatalogueRank, RepeatedIdsGoTiesKeepTheirOrderAndEightStay) {
  std::vector<YoutubeHit> hits = {
      hit("", "other", 0, "a"), hit("", "song", 0, "b"), hit("", "song", 0, "b"), hit("", "song", 0, "c"),
  };
  // Makes eleven hits in all. Dropping the second "b" leaves ten, and the limit of eight then cuts
  // off z5 and z6, the last of the equal scores.
  for (int i = 0; i < 7; ++i) hits.push_back(hit("", "other", 0, "z" + std::to_string(i)));
  auto ranked = rank_catalogue_hits(hits, "song", std::nullopt);
  ASSERT_EQ(ranked.size(), 8u);
  // "b" and "c" match the query and move ahead of "a", which came first. Within each group of
  // equal scores the input order holds, so the sort has to be stable.
  EXPECT_EQ(ranked[0].id, "b");
  EXPECT_EQ(ranked[1].id, "c");
  EXPECT_EQ(ranked[2].id, "a");
  EXPECT_EQ(ranked[3].id, "z0");
  EXPECT_EQ(ranked[7].id, "z4");
  EXPECT_TRUE(rank_catalogue_hits({}, "song", std::nullopt).empty());
}

}  // namespace
}  // namespace desktop
