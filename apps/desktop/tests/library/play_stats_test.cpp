// Play statistics on a real database: one entry per identity, a failed store,
// the count's top, and a store not set up or poisoned.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "desktop/library/play_stats.hpp"
#include "library/library_test_support.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
using ::testing::IsEmpty;

// Records plays and checks that the counts in memory and the rows of "plays.json" agree.
// record_play turns artist and title into an identity, finds or adds the entry, and saves it;
// play_stats_snapshot reads the memory side. When the save is refused, the counts must look as if
// the play had not happened.
class PlayStats : public StoresTest {};

TEST_F(PlayStats, PlaysOfOneIdentityShareAnEntryThatKeepsItsFirstTexts) {
  ASSERT_EQ(err(record_play("Song", "Band", library())), "ok");
  clock_.advance(std::chrono::seconds(60));
  ASSERT_EQ(err(record_play("SONG!", "band", library())), "ok");
  // Case and punctuation drop out of the identity, so "SONG!" by "band" is also "band|song". The
  // first texts stay, the count becomes 2 and the time is the start plus 60 seconds.
  EXPECT_EQ(play_stats_snapshot(likes_), (std::vector<PlayStat>{{"band|song", "Song", "Band", 2, 1'700'000'060}}));
  EXPECT_EQ(rows("plays.json"),
            (std::vector<Row>{
                {"0", 0, R"({"artist":"Band","key":"band|song","last":1700000060,"plays":2,"title":"Song"})"}}));
  EXPECT_EQ(revision("plays.json"), 2);

  ASSERT_EQ(err(record_play("", "", library())), "ok");
  auto stored = rows("plays.json");
  ASSERT_EQ(stored.size(), 2u);
  // Empty texts are counted too, under the bare identity "|".
  EXPECT_EQ(stored[1], (Row{"1", 1, R"({"artist":"","key":"|","last":1700000060,"plays":1,"title":""})"}));
}

TEST_F(PlayStats, AFailedStoreLeavesTheCountsAsTheyWere) {
  ASSERT_EQ(err(record_play("Song", "Band", library())), "ok");
  set_version(1);
  EXPECT_EQ(err(record_play("Song", "Band", library())), "Unsupported library schema");
  // The first refused play would raise an existing count and this one would add an entry; both
  // have to be undone.
  EXPECT_EQ(err(record_play("Other", "Band", library())), "Unsupported library schema");
  EXPECT_EQ(play_stats_snapshot(likes_), (std::vector<PlayStat>{{"band|song", "Song", "Band", 1, 1'700'000'000}}));
  set_version(2);
  ASSERT_EQ(err(record_play("Other", "Band", library())), "ok");
  EXPECT_EQ(rows("plays.json").size(), 2u);
}

// Calls that wait behind each other share one commit; a reader that
// compares revisions must still see every play.
TEST_F(PlayStats, ASharedCommitRaisesTheRevisionOncePerPlay) {
  ASSERT_EQ(err(record_play("Song", "Band", library())), "ok");
  const std::vector<std::pair<std::string, std::string>> plays = {{"Song", "Band"}, {"Other", "Band"}, {"SONG", "band"}};
  ASSERT_EQ(err(record_plays(plays, library())), "ok");
  // One revision from the single play and three from the shared commit make 4, although only two
  // commits ran.
  EXPECT_EQ(revision("plays.json"), 4);
  // "Song" and "SONG" share an entry, so the count is 1 + 2 = 3.
  EXPECT_EQ(play_stats_snapshot(likes_).front().plays, 3u);

  // A commit that fails raises nothing.
  set_version(1);
  EXPECT_EQ(err(record_plays(plays, library())), "Unsupported library schema");
  set_version(2);
  EXPECT_EQ(revision("plays.json"), 4);
}

TEST_F(PlayStats, APlayCountStopsAtItsLargestValue) {
  // Placed straight in memory, since four billion plays cannot be recorded here. One more play
  // must not wrap the count to 0, yet it still moves the time.
  likes_cache().plays.push_back(PlayStat{"band|song", "Song", "Band", std::numeric_limits<std::uint32_t>::max(), 1});
  ASSERT_EQ(err(record_play("Song", "Band", library())), "ok");
  auto stats = play_stats_snapshot(likes_);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].plays, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(stats[0].last, 1'700'000'000u);
}

TEST_F(PlayStats, PlayStatisticsNotSetUpOrPoisonedAreRefused) {
  EXPECT_EQ(err(record_play("Song", "Band", unset_library())), "статистика недоступна");
  EXPECT_THAT(play_stats_snapshot(unset_likes_), IsEmpty());
  fail_holding(*store_of(likes_));
  // After a failure while the store was held, recording is refused with its own text, while a
  // snapshot just comes back empty.
  EXPECT_EQ(err(record_play("Song", "Band", library())), "статистика занята");
  EXPECT_THAT(play_stats_snapshot(likes_), IsEmpty());
}

}  // namespace
}  // namespace desktop
