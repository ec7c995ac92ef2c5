/*
 * Checks the steps that lead from known music and search results to radio candidates: what counts
 * as already known, which songs can seed a radio, how a video's mix is fetched and cached, and how
 * several mixes are scored and merged. The freshness tests build a KnownTracks by hand or from the
 * library; the gathering test at the end passes one through fetching, filtering, scoring and
 * ranking together. Search hits are put straight into the cache, while mixes run the scripted
 * tool, so its count of runs shows when a cached answer was used.
 */
#include "desktop/radio/radio_seeds.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "radio/radio_test_support.hpp"

namespace desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::Listed;
using testing::RadioTest;

// The defaults describe a candidate that passes the checks on length and kind, so a case states
// just what it varies.
MatchCandidate hit(std::string id, std::string title, std::string artist, std::int64_t secs = 200,
                   MatchKind kind = MatchKind::Similar) {
  MatchCandidate c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.artist = std::move(artist);
  c.duration_secs = secs;
  c.match_kind = kind;
  return c;
}

std::vector<std::string> ids(const std::vector<MatchCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

using Freshness = RadioTest;

// The length limits are inclusive: 60 s and 600 s pass, 59 and 601 do not. The artist Unknown is
// refused as that exact whole name, capital included. A title known under another artist is enough
// by itself when its core is long: the 15 letters of longdistinctive reject, while the 11 of
// elevenchars do not and leave the decision to the artists.
TEST_F(Freshness, EachTestOfACandidateInTurn) {
  struct Case {
    std::string what;
    MatchCandidate candidate;
    std::function<void(KnownTracks&)> known;
    bool fresh;
  };
  auto none = [](KnownTracks&) {};
  // For shorter core titles such as sunrisesong the artist keys decide: one inside the other is a
  // match from three bytes on, as abc in abcdef, and an artist without letters matches by title
  // alone. The two-byte case writes to core_titles directly, because add_known_track would also
  // record the identity key ab|sunrisesong, and that key would reject the candidate whatever the
  // artist rule says.
  const Case cases[] = {
      {"plain", hit("a1", "Bright Road", "Nela Storm"), none, true},
      {"59 s", hit("a1", "Bright Road", "Nela Storm", 59), none, false},
      {"60 s", hit("a1", "Bright Road", "Nela Storm", 60), none, true},
      {"600 s", hit("a1", "Bright Road", "Nela Storm", 600), none, true},
      {"601 s", hit("a1", "Bright Road", "Nela Storm", 601), none, false},
      {"Unknown artist", hit("a1", "Bright Road", "Unknown"), none, false},
      {"unknown in small letters", hit("a1", "Bright Road", "unknown"), none, true},
      {"a longer artist beginning alike", hit("a1", "Bright Road", "Unknown Pleasures"), none, true},
      {"a version word", hit("a1", "Bright Road (Live)", "Nela Storm"), none, false},
      {"known by source key", hit("a1", "Bright Road", "Nela Storm"), [](KnownTracks& k) { k.keys.insert("yt-a1"); },
       false},
      {"known by identity key", hit("a9", "Bright  Road!", "NELA storm"),
       [](KnownTracks& k) { add_known_track(k, "Bright Road", "Nela Storm"); }, false},
      {"a distinctive core title under another artist", hit("a1", "Long Distinctive", "Nela"),
       [](KnownTracks& k) { add_known_track(k, "Long Distinctive", "Other Band"); }, false},
      {"an 11-character core title under another artist", hit("a1", "Elevenchars", "Nela"),
       [](KnownTracks& k) { add_known_track(k, "Elevenchars", "Zed"); }, true},
      {"a three-byte artist key inside a longer one", hit("a1", "Sunrise Song", "Abcdef"),
       [](KnownTracks& k) { add_known_track(k, "Sunrise Song (Official Video)", "Abc"); }, false},
      {"two-byte artist keys never meet", hit("a1", "Sunrise Song", "Ab"),
       [](KnownTracks& k) { k.core_titles["sunrisesong"].push_back("ab"); }, true},
      {"a known artist without letters", hit("a1", "Sunrise Song", "Nela"),
       [](KnownTracks& k) { add_known_track(k, "Sunrise Song", "!!!"); }, false},
      {"a candidate artist without letters", hit("a1", "Sunrise Song", "***"),
       [](KnownTracks& k) { add_known_track(k, "Sunrise Song", "Nela"); }, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a new set, so what one case makes known cannot reject the candidate of
    // the next.
    KnownTracks known = new_known_tracks();
    c.known(known);
    EXPECT_EQ(is_fresh_candidate(c.candidate, known, blacklist_), c.fresh) << c.what;
  }
  // The block comes after the loop because cases there expect this very song to be fresh. The
  // first check shares the source key with the blocked entry, the second its title and artist
  // under another id.
  block("yt-b1", "Bright Road", "Nela Storm");
  EXPECT_FALSE(is_fresh_candidate(hit("b1", "Other Title", "Someone"), new_known_tracks(), blacklist_));
  EXPECT_FALSE(is_fresh_candidate(hit("b2", "Bright Road", "Nela Storm"), new_known_tracks(), blacklist_));
}

// The identity key joins artist and title, so it still rejects the same song when the title is too
// short to be compared by itself.
TEST_F(Freshness, ShortCoreTitlesAreNotRecordedButTheirIdentityKeyIs) {
  KnownTracks known = new_known_tracks();
  add_known_track(known, "Yo", "Nela Storm");
  EXPECT_TRUE(known.core_titles.empty());
  EXPECT_THAT(known.match_keys, UnorderedElementsAre("nelastorm|yo"));
}

// An offline copy and a long enough listen give both a source key and an identity key; a like and
// a play count give the identity key alone. The listen of 19999 ms leaves no trace in either set,
// the one of 20000 ms counts.
TEST_F(Freshness, TheLibraryAndListensOfTwentySecondsMakeTheKnownTracks) {
  offline("yt-off1", "Offline Song", "Kept Band");
  like("Liked Song", "Fan Band");
  played("Played Song", "Stat Band", 4);
  listen("Short Listen", "Skip Band", 19999, "yt-short");
  listen("Long Listen", "Heard Band", 20000, "yt-long");

  KnownTracks known = collect_known_tracks(dirs(), library());
  EXPECT_THAT(known.keys, UnorderedElementsAre("yt-off1", "yt-long"));
  EXPECT_THAT(known.match_keys, UnorderedElementsAre("keptband|offlinesong", "fanband|likedsong",
                                                     "statband|playedsong", "heardband|longlisten"));
  // A like names the song, not an upload: the same video id is still new
  // by key, and only the song's identity rejects it.
  EXPECT_TRUE(is_fresh_candidate(hit("liked-video", "Another Name", "Someone"), known, blacklist_));
  EXPECT_FALSE(is_fresh_candidate(hit("liked-video", "Liked Song", "Fan Band"), known, blacklist_));
}

// ---- seeds ----

class Seeds : public RadioTest {
 protected:
  // The search of `artist` answers `hits` as they stand (no ranking).
  void found(const std::string& artist, std::vector<MatchCandidate> hits) {
    // The key must be built as the search builds it, or the lookup misses and goes on to the tool,
    // which has no listing for the name.
    searches_.put(catalogue_cache_key(CatalogueSource::Youtube, artist, std::nullopt), std::move(hits), 900);
  }
};

// The name is looked for in the artist with case, spaces and signs removed, so nelastorm is found
// in nelastormtopic and even in nelastormy, while Storm alone does not hold it. s2 fails by one
// second, s3 by its kind and s4 by the version word in its title.
TEST_F(Seeds, KeepsPlainSongsWhoseArtistHoldsTheName) {
  found("Nela Storm", {hit("s1", "One", "Nela Storm", 600), hit("s2", "Two", "Nela Storm", 601),
                       hit("s3", "Three", "Nela Storm", 200, MatchKind::Variant),
                       hit("s4", "Four (Remix)", "Nela Storm"), hit("s5", "Five", "NELA STORM - Topic"),
                       hit("s6", "Six", "Storm"), hit("s7", "Seven", "The Nela Storm Band"),
                       hit("s8", "Eight", "Nela-Stormy")});
  EXPECT_THAT(ids(find_seed_candidates("Nela Storm", parts().catalogue)), ElementsAre("s1", "s5", "s7", "s8"));
  // No letters in the name: every plain song passes.
  found("!!!", {hit("x1", "One", "Anyone"), hit("x2", "Two", "Nobody", 30)});
  // The length still counts without a name to compare: x2 runs 30 s and is dropped.
  EXPECT_THAT(ids(find_seed_candidates("!!!", parts().catalogue)), ElementsAre("x1"));
  // A failed search is no seed.
  EXPECT_THAT(find_seed_candidates("Nobody Known", parts().catalogue), IsEmpty());
}

// ---- mixes ----

class Mixes : public RadioTest {};

// The mix lists the video it was asked for, and youtube_mix leaves that one out. The second call
// is answered from the cache; at exactly 21600 s the entry has expired, so the tool runs again.
TEST_F(Mixes, AsksTheToolForTheVideosMixAndKeepsItSixHours) {
  tool_.mix("seedA1", {{"seedA1", "Seed Song", "Seed Band"}, {"m1", "One", "Band One"}, {"m2", "Two", "Band Two"}});
  EXPECT_THAT(ids(youtube_mix("seedA1", mixes_)), ElementsAre("m1", "m2"));
  auto calls = tool_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Compares the last eight arguments, so options placed before them do not matter here. The --
  // ends option parsing, and what follows it is read as a URL.
  const std::vector<std::string> tail(calls[0].end() - 8, calls[0].end());
  EXPECT_THAT(tail, ElementsAre("--flat-playlist", "--dump-single-json", "--simulate", "--no-warnings",
                                "--playlist-end", "40", "--",
                                "https://www.youtube.com/watch?v=seedA1&list=RDseedA1"));
  EXPECT_THAT(ids(youtube_mix("seedA1", mixes_)), ElementsAre("m1", "m2"));
  EXPECT_EQ(tool_.calls().size(), 1u);
  clock_.advance(std::chrono::seconds(21600));
  EXPECT_THAT(ids(youtube_mix("seedA1", mixes_)), ElementsAre("m1", "m2"));
  EXPECT_EQ(tool_.calls().size(), 2u);
}

// A failed run and an unreadable answer both give an empty list and leave the cache empty, so
// asking for seedB1 again reaches the tool once more, as the third run.
TEST_F(Mixes, FailuresAreEmptyAndNotKeptAndStrangeIdsNeverReachTheTool) {
  tool_.fail_mix("seedB1");
  EXPECT_THAT(youtube_mix("seedB1", mixes_), IsEmpty());
  tool_.mix_answer("seedB2", "not json");
  EXPECT_THAT(youtube_mix("seedB2", mixes_), IsEmpty());
  EXPECT_EQ(tool_.calls().size(), 2u);
  EXPECT_EQ(mixes_.size(), 0u);
  EXPECT_THAT(youtube_mix("seedB1", mixes_), IsEmpty());
  EXPECT_EQ(tool_.calls().size(), 3u);
  // The id becomes part of a URL, so an empty one, or one with a space, an ampersand, an equals
  // sign or letters outside ASCII, is turned away before a run; the count stays at three.
  for (const std::string id : {"", "a b", "x&list=y", "--exec=rm", "ид"}) {
    EXPECT_THAT(youtube_mix(id, mixes_), IsEmpty()) << id;
  }
  EXPECT_EQ(tool_.calls().size(), 3u);
}

// An entry at place p of n, counted from 0, earns the seed's weight times 1 + 0.5 * (n - p) / n.
// In the first mix a gets 1.5 and b 1.25; b also leads the second mix for 0.5 * 1.5 = 0.75, which
// makes 2.0. An extra candidate gets a flat 2 on top of its mix score, so c ends at 0.6875 + 2.
TEST(MixScores, MixesAddUpAndExtraCandidatesScoreTwo) {
  const std::vector<RadioSeed> seeds = {{"s1", 1.0f}, {"s2", 0.5f}};
  const std::vector<std::vector<MatchCandidate>> mixes = {
      {hit("a", "A", "x"), hit("b", "B", "x")},
      {hit("b", "B again", "y"), hit("c", "C", "y"), hit("d", "D", "y"), hit("e", "E", "y")},
  };
  auto scores = score_mix_candidates(seeds, mixes, {hit("c", "C extra", "z"), hit("f", "F", "z")});
  auto score = [&](const std::string& id) { return scores.at(id).first; };
  EXPECT_FLOAT_EQ(score("a"), 1.5f);
  EXPECT_FLOAT_EQ(score("b"), 1.25f + 0.75f);
  EXPECT_FLOAT_EQ(score("c"), 0.5f * 1.375f + 2.0f);
  EXPECT_FLOAT_EQ(score("e"), 0.5f * 1.125f);
  EXPECT_FLOAT_EQ(score("f"), 2.0f);
  // The first candidate seen with an id is the one kept.
  EXPECT_EQ(scores.at("b").second.title, "B");
  EXPECT_EQ(scores.at("c").second.title, "C");
  // A mix of one entry gives it the full 1.5, and an empty mix adds nothing.
  auto single = score_mix_candidates(seeds, std::vector<std::vector<MatchCandidate>>{{hit("only", "O", "o")}, {}}, {});
  EXPECT_FLOAT_EQ(single.at("only").first, 1.5f);
}

// The first two tracks of each artist, compared without letter case, keep their order; the surplus
// 3 and 5 move behind them and are not lost.
TEST(MixScores, NoArtistLeadsWithMoreThanTwoTracks) {
  auto spread = spread_artists({hit("1", "", "Band"), hit("2", "", "band"), hit("3", "", "BAND"), hit("4", "", "Other"),
                                hit("5", "", "Band"), hit("6", "", "Third")});
  EXPECT_THAT(ids(spread), ElementsAre("1", "2", "4", "6", "3", "5"));
}

// g3 is known, g4 carries a version word and x1 is excluded although it is an extra. gatherS1
// stays because a mix leaves out its own video and not the other seeds; one mix gives it at most
// 1.5, so even with 0.6 of jitter it ranks below g2.
TEST_F(Mixes, GatheringDropsTheExcludedAndTheKnownAndRanksBySummedScore) {
  tool_.mix("gatherS1", {{"g1", "One", "Band A"}, {"g2", "Two", "Band B"}, {"g3", "Three", "Band C"}});
  tool_.mix("gatherS2", {{"g2", "Two", "Band B"}, {"g4", "Four (Live)", "Band D"}, {"gatherS1", "Seed", "Band S"}});
  KnownTracks known = new_known_tracks();
  add_known_track(known, "Three", "Band C");
  const std::vector<RadioSeed> seeds = {{"gatherS1", 1.0f}, {"gatherS2", 1.0f}};
  auto gathered = gather_mix_candidates(seeds, {hit("x1", "Extra", "Band X"), hit("g1", "One", "Band A")}, known,
                                        {"x1"}, parts().gathering);
  // g2 is in both mixes (2.75), g1 in one and extra (3.5); the jitter is at
  // most 0.6.
  EXPECT_THAT(ids(gathered), ElementsAre("g1", "g2", "gatherS1"));
  EXPECT_EQ(tool_.runs_for("list=RD"), 2u);
  // Without seeds there is no mix to ask for, so the count of runs does not move.
  EXPECT_THAT(gather_mix_candidates({}, {}, known, {}, parts().gathering), IsEmpty());
  EXPECT_EQ(tool_.runs_for("list=RD"), 2u);
}

}  // namespace
}  // namespace desktop
