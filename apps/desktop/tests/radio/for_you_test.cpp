/*
 * Checks how seeds for endless radio are picked from likes, listens, offline copies and play
 * counts, and how prepared tracks are stored and used up. Each test first fills the library and
 * the fake tool's answers, then calls the code under test, and finally reads the seeds, the tool's
 * recorded calls, the log or the shared list of ready tracks. That list links the two halves:
 * prefetching writes it, and starting the radio empties it.
 */
#include "desktop/radio/for_you.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/play_runs.hpp"
#include "desktop/library/track_provenance.hpp"
#include "radio/radio_test_support.hpp"

namespace desktop {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::Listed;
using testing::LogCapture;
using testing::RadioTest;
using testing::TestEngine;
using testing::video;

// Keeps the list's order, so ElementsAre on the result also checks the order of the tracks.
std::vector<std::string> ids(const std::vector<MatchCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

// The library helpers are made public because the lambdas in SeedCase call them from outside the
// class.
class ForYou : public RadioTest {
 public:
  using RadioTest::like;
  using RadioTest::listen;
  using RadioTest::offline;
  using RadioTest::played;

 protected:
  std::vector<RadioSeed> seeds() { return pick_for_you_seeds(dirs(), parts()); }
  std::size_t searches() { return tool_.runs_for("ytsearch"); }
  std::size_t downloads() {
    std::size_t n = 0;
    // The comparison adds 0 or 1, so a tool call counts once if "-o" is among its arguments.
    for (const auto& call : tool_.calls()) n += std::find(call.begin(), call.end(), "-o") != call.end();
    return n;
  }
  RadioServices services() { return RadioServices{handle(), engine_.engine, std::make_shared<AudiusClient>()}; }

  TestEngine engine_;
  // Tests reach the list through a temporary lock() that ends with its statement, so the lock is
  // free again before the radio or prefetch call takes it.
  base::Mutex<std::vector<MatchCandidate>> ready_;
};

struct SeedCase {
  std::string what;
  std::function<void(ForYou&)> library;
  std::vector<RadioSeed> seeds;
};
// GoogleTest finds this by argument lookup and prints the case's text instead of its raw bytes.
void PrintTo(const SeedCase& c, std::ostream* out) { *out << c.what; }

class ForYouSeeds : public ForYou, public ::testing::WithParamInterface<SeedCase> {};

// A seed whose video is known from the library needs no search.
TEST_P(ForYouSeeds, FromTheLibrary) {
  // The library must be filled before seeds() reads it. A seed compares by video id and weight, in
  // order.
  GetParam().library(*this);
  EXPECT_EQ(seeds(), GetParam().seeds);
  EXPECT_EQ(searches(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForYouSeeds,
    ::testing::Values(
        SeedCase{"a like of an offline copy",
                 [](ForYou& t) {
                   t.offline("yt-off1", "Kept Song", "Kept Band");
                   t.like("Kept Song", "Kept Band");
                 },
                 {{"off1", 1.0f}}},
        SeedCase{"a listen of 20 s with its video",
                 [](ForYou& t) {
                   // One millisecond short of the limit. This listen is also the newer one (2000
                   // against 1000), so only its length can keep it out.
                   t.listen("Short", "Band S", 19999, "yt-short1", 2000);
                   t.listen("Long", "Band L", 20000, "yt-long1", 1000);
                 },
                 {{"long1", 0.95f}}},
        SeedCase{"the four newest listens, a track listened twice once",
                 [](ForYou& t) {
                   // Songs 1 to 5 get the times 1001 to 1005. Song 5 is then heard again at 2000
                   // with another video, so "again" replaces "l5" and takes one place; songs 4, 3
                   // and 2 fill the other three and song 1 drops out.
                   for (int i = 1; i <= 5; ++i)
                     t.listen("Song " + std::to_string(i), "Band", 30000, "yt-l" + std::to_string(i),
                              static_cast<std::uint64_t>(1000 + i));
                   t.listen("Song 5", "Band", 30000, "yt-again", 2000);
                 },
                 {{"again", 0.95f}, {"l4", 0.95f}, {"l3", 0.95f}, {"l2", 0.95f}}},
        SeedCase{"an offline copy's video wins over a listen's, the listen's weight over the like's",
                 [](ForYou& t) {
                   // Three sources name the same track and give one seed: the video comes from the
                   // offline copy, the 0.95 from the listen, although a like alone would give 1.0.
                   t.offline("yt-offA", "Both", "Band B");
                   t.listen("Both", "Band B", 30000, "yt-listenA");
                   t.like("Both", "Band B");
                 },
                 {{"offA", 0.95f}}},
        SeedCase{"offline copies alone are no seeds", [](ForYou& t) { t.offline("yt-lonely", "Lonely", "Band O"); },
                 {}},
        SeedCase{"the two most played",
                 [](ForYou& t) {
                   // With counts of 3, 9 and 5 the top two are Played Two and Played Three. Played
                   // Two has no known video and gives no seed, yet Played One does not move up
                   // into its place.
                   t.offline("yt-p1", "Played One", "Band P");
                   t.offline("yt-p3", "Played Three", "Band P");
                   t.played("Played One", "Band P", 3);
                   t.played("Played Two", "Band P", 9);
                   t.played("Played Three", "Band P", 5);
                 },
                 {{"p3", 0.7f}}}),
    [](const ::testing::TestParamInfo<SeedCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(ForYou, WithoutAKnownVideoAtMostThreeArtistsAreSearched) {
  // The times run from 100 to 111, so the ten newest likes are those of Artist 2 to Artist 11. No
  // search answer is set up, hence three searches and still no seed.
  for (int i = 0; i < 12; ++i) like("Tune " + std::to_string(i), "Artist " + std::to_string(i), 100 + i);
  EXPECT_THAT(seeds(), IsEmpty());
  EXPECT_EQ(searches(), 3u);
  // Only the ten newest likes are drawn from.
  EXPECT_EQ(tool_.runs_for("Artist 0") + tool_.runs_for("Artist 1") - tool_.runs_for("Artist 10") -
                tool_.runs_for("Artist 11"),
            0u);
}

TEST_F(ForYou, TheFirstResultWithTheSongsWordsBecomesTheSeed) {
  like("Blue Hour", "Nela Storm");
  // n1 has the right artist but not the song's words. n2 has them among others and wins over n3,
  // whose title is exact but comes later.
  tool_.search("Nela Storm", {{"n1", "Other Song", "Nela Storm"}, {"n2", "Nela Storm - Blue Hour (Official)", "Nela Storm"},
                              {"n3", "Blue Hour", "Nela Storm"}});
  EXPECT_EQ(seeds(), (std::vector<RadioSeed>{{"n2", 1.0f}}));
  EXPECT_EQ(searches(), 1u);
}

TEST_F(ForYou, ASeedTitleWithoutLettersTakesTheFirstResult) {
  // Such a title leaves no words to compare, so n1 is taken although its title differs.
  like("!!!", "Nela Storm");
  tool_.search("Nela Storm", {{"n1", "Other Song", "Nela Storm"}, {"n2", "Blue Hour", "Nela Storm"}});
  EXPECT_EQ(seeds(), (std::vector<RadioSeed>{{"n1", 1.0f}}));
}

TEST_F(ForYou, NoSeedsIsTheLikesTextAndLeavesThePreparedTracks) {
  // An offline copy alone is no seed, so the call fails before the prepared track is used.
  offline("yt-alone", "Alone", "Band");
  **ready_.lock() = {video("prep1", "Prepared", "Prep Band")};
  auto reply = play_for_you_radio(services(), parts(), ready_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kNoForYouSeeds);
  EXPECT_THAT(ids(**ready_.lock()), ElementsAre("prep1"));
}

TEST_F(ForYou, PlaysAPreparedTrackFirstAndTakesThemOnce) {
  // The like with its offline copy gives a seed without a search.
  offline("yt-mine1", "Mine", "My Band");
  like("Mine", "My Band");
  **ready_.lock() = {video("prep1", "Prepared", "Prep Band"), video("prep2", "Also Prepared", "Prep Band")};
  auto reply = play_for_you_radio(services(), parts(), ready_);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->context.current_track);
  EXPECT_EQ(reply->context.current_track->title, "Prepared");
  EXPECT_TRUE(engine_.state().endless);
  EXPECT_THAT(**ready_.lock(), IsEmpty());
  // The first play took both prepared tracks, not just the one now playing, so a second take finds
  // nothing.
  EXPECT_THAT(take_ready_flow_tracks(ready_), IsEmpty());
  EXPECT_EQ(TrackProvenance().source_of("yt-prep1"), "explore");
}

// Both likes have offline copies, so their videos are known and the only mix requests come from
// prefetching.
class Prefetch : public ForYou {
 protected:
  void SetUp() override {
    ForYou::SetUp();
    offline("yt-seedOne", "Seed One", "Seed Band");
    like("Seed One", "Seed Band", 2);
    offline("yt-seedTwo", "Seed Two", "Seed Band");
    like("Seed Two", "Seed Band", 1);
  }
  // The seeds are drawn in random order; both mixes answer alike, so that
  // only the count of mixes asked tells the seeds apart.
  void mixes(const std::vector<Listed>& entries) {
    tool_.mix("seedOne", entries);
    tool_.mix("seedTwo", entries);
  }
};

TEST_F(Prefetch, KeepsAtMostTwoResolvedCandidatesOfTheFirstSeedsMix) {
  LogCapture log;
  mixes({{"a1", "First", "Band A"}, {"a2", "Second", "Band B"}, {"a3", "Third", "Band C"}, {"a4", "Fourth", "Band D"}});
  prefetch_flow_tracks(services(), parts(), std::chrono::milliseconds(0), ready_);
  EXPECT_THAT(**ready_.lock(), SizeIs(2));
  EXPECT_THAT(log.lines(), Contains("[flow] 2 track(s) ready in advance"));
  EXPECT_EQ(tool_.runs_for("list=RD"), 1u);
  // Two downloads for four entries show that fetching stops once two tracks are ready.
  EXPECT_EQ(downloads(), 2u);
}

TEST_F(Prefetch, FailedDownloadsDoNotCountAndAnEmptyMixStoresNothing) {
  LogCapture log;
  mixes({{"b1", "First", "Band A"}, {"b2", "Second", "Band B"}, {"b3", "Third", "Band C"}});
  // The first two entries fail, so b3 is reached only if failures leave the limit of two
  // untouched.
  tool_.fail_download("b1");
  tool_.fail_download("b2");
  prefetch_flow_tracks(services(), parts(), std::chrono::milliseconds(0), ready_);
  EXPECT_THAT(ids(**ready_.lock()), ElementsAre("b3"));
  EXPECT_THAT(log.lines(), Contains("[flow] 1 track(s) ready in advance"));

  // A mix asked for later is another video's.
  tool_.mix("seedOne", {});
  tool_.mix("seedTwo", {});
  clock_.advance(std::chrono::hours(7));
  prefetch_flow_tracks(services(), parts(), std::chrono::milliseconds(0), ready_);
  // The b3 of the first run is gone: an empty mix still replaces the list, and the log reports 0.
  EXPECT_THAT(**ready_.lock(), IsEmpty());
  EXPECT_THAT(log.lines(), Contains("[flow] 0 track(s) ready in advance"));
  // Only one seed's mix is ever asked for, even when it is empty.
  EXPECT_EQ(tool_.runs_for("list=RD"), 2u);
}

TEST_F(ForYou, PrefetchWithoutSeedsLeavesWhatIsThere) {
  LogCapture log;
  **ready_.lock() = {video("old1", "Old", "Old Band")};
  // Unlike an empty mix, having no seeds ends the run early: the old list stays and nothing is
  // logged.
  prefetch_flow_tracks(services(), parts(), std::chrono::milliseconds(0), ready_);
  EXPECT_THAT(ids(**ready_.lock()), ElementsAre("old1"));
  EXPECT_THAT(log.lines(), IsEmpty());
}

}  // namespace
}  // namespace desktop
