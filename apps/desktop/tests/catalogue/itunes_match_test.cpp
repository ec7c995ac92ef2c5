#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/catalogue/itunes.hpp"

namespace desktop {
namespace {

using ::testing::FloatEq;

ItunesSong song(std::string artist, std::string track) {
  ItunesSong s;
  s.artistName = std::move(artist);
  s.trackName = std::move(track);
  return s;
}

std::optional<ItunesMatch> pick_one(ItunesQueryResults entry) {
  std::vector<ItunesQueryResults> entries{std::move(entry)};
  std::size_t position = 0;
  return pick_itunes_match(entries, position);
}

TEST(ItunesMatch, ArtistDominatingTheListGetsACappedBonus) {
  // "kinor" against the artist "kino" scores 6/7; three of three songs name
  // that artist, so the bonus lifts it, capped at 1.0 (not 1.107).
  ItunesQueryResults dominated{"Kinor", {song("Kino", "A"), song("Kino", "B"), song("Kino", "C")}};
  auto pick = pick_one(dominated);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->song.trackName, "A");
  EXPECT_THAT(pick->score, FloatEq(1.0f));
  EXPECT_TRUE(pick->artist_led);

  // Three of thirteen do not dominate (3 × 4 < 13): no bonus.
  ItunesQueryResults diluted = dominated;
  for (int i = 0; i < 10; ++i) diluted.songs.push_back(song("Filler " + std::to_string(i), "Zzz"));
  pick = pick_one(diluted);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->song.trackName, "A");
  EXPECT_THAT(pick->score, FloatEq(6.0f / 7.0f));
}

TEST(ItunesMatch, FrequentArtistDecidesOnlyWhenItDominates) {
  // Every song scores 1.0. The first is by someone else under the exact
  // title and carries neither flag; the later "Kino" songs are artist-led,
  // and frequent while they are 3 of 4: then the first of them wins.
  ItunesQueryResults four{"Kino", {song("Zemfira", "Kino"), song("Kino", "Gruppa krovi"), song("Kino", "Zvezda"),
                                   song("Kino", "Pachka")}};
  auto pick = pick_one(four);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->song.trackName, "Gruppa krovi");
  EXPECT_TRUE(pick->artist_led);
  EXPECT_THAT(pick->score, FloatEq(1.0f));

  ItunesQueryResults thirteen = four;
  for (int i = 0; i < 9; ++i) thirteen.songs.push_back(song("Filler " + std::to_string(i), "Zzz"));
  pick = pick_one(thirteen);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->song.artistName, "Zemfira");
  EXPECT_FALSE(pick->artist_led);
}

TEST(ItunesMatch, ThresholdBandAndChoiceOrder) {
  // The wording "kino" against songs built to give chosen scores.
  struct Case {
    std::string name;
    ItunesQueryResults entry;
    std::string chosen;
    bool artist_led;
  };
  const Case cases[] = {
      // The first kept song has neither flag and a later kept one is
      // artist-led only: the first stays.
      {"first without flags stays",
       {"Kino", {song("X", "Kino"), song("Kino", "Y")}},
       "Kino",
       false},
      // The song whose artist alone carries the match is first: chosen.
      {"artist-led first",
       {"Kino", {song("Kino", "Zvezda"), song("X", "Kino")}},
       "Zvezda",
       true},
      // Below 0.6 only the best passes, even when a later song is artist-led.
      {"weak list keeps only the best",
       {"Kinoteatr", {song("Y", "Kinok"), song("Kin", "Q")}},
       "Kinok",
       false},
  };
  for (const auto& c : cases) {
    auto pick = pick_one(c.entry);
    ASSERT_TRUE(pick) << c.name;
    EXPECT_EQ(pick->song.trackName, c.chosen) << c.name;
    EXPECT_EQ(pick->artist_led, c.artist_led) << c.name;
  }
}

TEST(ItunesMatch, ExactTitleScoresOne) {
  auto pick = pick_one({"Yesterday", {song("The Beatles", "Yesterday - Remastered 2009")}});
  ASSERT_TRUE(pick);
  EXPECT_THAT(pick->score, FloatEq(1.0f));
  EXPECT_FALSE(pick->artist_led);
}

TEST(ItunesMatch, PositionAdvancesPastEntriesWithoutAPick) {
  const std::vector<ItunesQueryResults> entries = {
      {"Kino", {song("Kino", "A")}},
      {"Kino", {}},             // no songs
      {"?!", {song("B", "B")}},  // no letters in the wording
      {"Zemfira", {song("Zemfira", "C")}},
  };
  std::size_t position = 0;
  auto first = pick_itunes_match(entries, position);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->song.trackName, "A");
  EXPECT_EQ(position, 1u);
  auto second = pick_itunes_match(entries, position);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->song.trackName, "C");
  EXPECT_EQ(position, 4u);
  EXPECT_FALSE(pick_itunes_match(entries, position));
  EXPECT_EQ(position, 4u);
}

}  // namespace
}  // namespace desktop
