/*
 * Checks how query_catalog_by_vibe filters, ranks and cuts a small catalog built in memory. Each
 * test makes tracks with the helper, runs the query and compares the titles in order, so a wrong
 * rank fails just as a missing track does. The tests share no state.
 */
#include "audio_engine/vibe_query.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace audio_engine {
namespace {

// The default vocal equals the vocal of the reference profiles below, so tests that leave it out
// vary only energy and darkness. Each track gets a fresh id, which lets the query exclude one
// track by id.
Track track(std::string title, float energy, float darkness, float vocal = 0.5f, std::string genre = "pop") {
  Track t;
  t.id = base::Uuid::new_v4();
  t.title = std::move(title);
  t.artist = "A";
  t.genre = std::move(genre);
  t.vibe = {energy, darkness, vocal};
  return t;
}

std::vector<std::string> titles(const std::vector<const Track*>& found) {
  std::vector<std::string> out;
  for (const Track* t : found) out.push_back(t->title);
  return out;
}

TEST(VibeQuery, RanksByDistanceToTheClampedTarget) {
  std::vector<Track> catalog = {track("mid", 0.5f, 0.5f), track("top", 1.0f, 0.5f), track("bottom", 0.0f, 0.5f)};
  VibeProfile ref{0.8f, 0.5f, 0.5f};

  VibeFilters up;
  up.energy_delta = 0.5f;  // 1.3 is held at 1
  EXPECT_EQ(titles(query_catalog_by_vibe(catalog, ref, up, std::nullopt, 3)),
            (std::vector<std::string>{"top", "mid", "bottom"}));

  VibeFilters down;
  down.energy_delta = -1.0f;  // -0.2 is held at 0
  EXPECT_EQ(titles(query_catalog_by_vibe(catalog, ref, down, std::nullopt, 3)),
            (std::vector<std::string>{"bottom", "mid", "top"}));
}

// The first three tracks are each 0.25 from the reference on one axis. Quarters are exact in
// binary floating point, so the distances really tie and only catalog order can separate them.
TEST(VibeQuery, EqualDistancesKeepCatalogOrderAndCountCuts) {
  std::vector<Track> catalog = {track("a", 0.25f, 0.5f), track("b", 0.75f, 0.5f), track("c", 0.5f, 0.25f),
                                track("far", 0.0f, 0.0f)};
  VibeProfile ref{0.5f, 0.5f, 0.5f};
  EXPECT_EQ(titles(query_catalog_by_vibe(catalog, ref, {}, std::nullopt, 10)),
            (std::vector<std::string>{"a", "b", "c", "far"}));
  EXPECT_EQ(titles(query_catalog_by_vibe(catalog, ref, {}, std::nullopt, 2)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(query_catalog_by_vibe(catalog, ref, {}, std::nullopt, 0).empty());
}

// Energy and darkness match the reference throughout, so catalog order is expected. Vocal must not
// count as distance: otherwise "edge", 0.25 off, would come before "quiet", 0.4 off.
TEST(VibeQuery, FiltersDropTracks) {
  std::vector<Track> catalog = {track("sung", 0.5f, 0.5f, 0.5f, "rock"), track("quiet", 0.5f, 0.5f, 0.1f, "Rock "),
                                track("edge", 0.5f, 0.5f, 0.25f, "ROCK"), track("ru", 0.5f, 0.5f, 0.0f, "рок")};
  VibeProfile ref{0.5f, 0.5f, 0.5f};

  struct Case {
    VibeFilters filters;
    std::vector<std::string> expected;
  };
  VibeFilters instrumental;
  instrumental.instrumental_probability_min = 0.75f;  // "edge" has exactly 0.75
  VibeFilters rock;
  rock.genre = "ROCK";  // ASCII case only, no trimming
  VibeFilters cyrillic;
  cyrillic.genre = "РОК";  // no case folding beyond ASCII
  const Case cases[] = {
      {instrumental, {"quiet", "edge", "ru"}},
      {rock, {"sung", "edge"}},
      {cyrillic, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(titles(query_catalog_by_vibe(catalog, ref, c.filters, std::nullopt, 10)), c.expected);
}

// The track is at distance 0, the best possible match, yet the result is empty.
TEST(VibeQuery, CurrentTrackIsNeverACandidate) {
  std::vector<Track> catalog = {track("only", 0.5f, 0.5f)};
  EXPECT_TRUE(query_catalog_by_vibe(catalog, catalog[0].vibe, {}, catalog[0].id, 5).empty());
}

// NaN compares false with everything, so a plain less-than on distances would give the sort no
// consistent order. The NaN track stands first in the catalog, so it has to be moved to pass.
TEST(VibeQuery, NotANumberRanksLast) {
  std::vector<Track> catalog = {track("nan", std::nanf(""), 0.5f), track("far", 0.0f, 0.0f)};
  EXPECT_EQ(titles(query_catalog_by_vibe(catalog, {1.0f, 1.0f, 0.5f}, {}, std::nullopt, 5)),
            (std::vector<std::string>{"far", "nan"}));
}

}  // namespace
}  // namespace audio_engine
