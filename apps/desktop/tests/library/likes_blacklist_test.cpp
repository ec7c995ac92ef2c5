// Likes, the blacklist and their caches: write-through to the database,
// copy-and-restore on a failed write, and the not-set-up and poisoned texts.
#include <gtest/gtest.h>

#include "desktop/library/blacklist.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/library/likes.hpp"
#include "desktop/catalogue/youtube_search.hpp"
#include "desktop/library/track_provenance.hpp"
#include "library/library_test_support.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
using std::nullopt;

// Adds nothing to StoresTest; the name only groups the tests. The stores, clock and row helpers
// they use come from the base class and the support header.
class Likes : public StoresTest {};

TEST_F(Likes, ToggleLikesThenUnlikesTheSameIdentity) {
  auto first = toggle_like("First Song (Live)", "Some-Band", "pic", nullopt, nullopt, library());
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 1u);
  // The artist comes first in the key, and both parts lose case, spaces and punctuation:
  // "Some-Band" gives "someband" and "First Song (Live)" gives "firstsonglive". The title itself
  // is stored as typed.
  EXPECT_EQ((*first)[0].key, "someband|firstsonglive");
  EXPECT_EQ((*first)[0].title, "First Song (Live)");
  EXPECT_EQ((*first)[0].at, 1'700'000'000u);
  EXPECT_EQ(*first, snapshot_likes(likes_));
  // A row is its key, its ordinal and the JSON payload. A missing source key is written as null,
  // not left out. The second literal needs its own delimiter because the title ends in a bracket
  // followed by a quote, which would close a plain raw string.
  EXPECT_EQ(rows("likes.json"),
            (std::vector<Row>{{"0", 0,
                               R"({"artist":"Some-Band","at":1700000000,"key":"someband|firstsonglive",)"
                               R"j("source_key":null,"thumbnail":"pic","title":"First Song (Live)"})j"}}));

  // Another spelling, but the same key "someband|firstsonglive", so this toggle removes the like
  // instead of adding a second one.
  auto second = toggle_like("first song live", "some band", nullopt, nullopt, nullopt, library());
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->empty());
  EXPECT_TRUE(rows("likes.json").empty());
  // One step for the like and one for the unlike, even though the second save leaves no rows.
  EXPECT_EQ(revision("likes.json"), 2);
}

TEST_F(Likes, TheSourceKeyIsAUsableKeyElseTheEngineTracksKey) {
  const base::Uuid track = base::Uuid::new_v4();
  // Ties the engine's track id to a key. The lookup matters only when the caller's own source key
  // can't be used.
  remember_track_key(track, "yt-remembered");
  const std::string track_text = track.to_string();
  struct Case {
    std::optional<std::string> source_key;
    std::optional<std::string> track_id;
    std::optional<std::string> stored;
  };
  // A space, an empty text and non-ASCII letters each make a source key unusable, so the
  // remembered key is stored. A text that is no UUID, or a UUID nobody remembered, leaves the key
  // empty, and the like still succeeds.
  const std::vector<Case> cases = {
      {"yt-a1_B2", track_text, "yt-a1_B2"},
      {"abc", nullopt, "abc"},
      {"yt a1", track_text, "yt-remembered"},
      {"", track_text, "yt-remembered"},
      {"трек", track_text, "yt-remembered"},
      {nullopt, "not a uuid", nullopt},
      {nullopt, base::Uuid::new_v4().to_string(), nullopt},
  };
  for (const Case& c : cases) {
    auto liked = toggle_like("Song", "Band", nullopt, c.track_id, c.source_key, library());
    ASSERT_TRUE(liked) << liked.error();
    ASSERT_EQ(liked->size(), 1u);
    EXPECT_EQ((*liked)[0].source_key, c.stored) << c.source_key.value_or("<none>");
    // Each case must start from an empty list: with the like left in place, the next toggle would
    // unlike it. No key or id is passed, so the title and artist alone find the entry.
    ASSERT_TRUE(toggle_like("Song", "Band", nullopt, nullopt, nullopt, library()));  // unlike again
  }
}

TEST_F(Likes, LikingAgainFillsGapsAndKeepsTheRest) {
  // Leaves the thumbnail and the source key empty, so the second like has two gaps to fill.
  ASSERT_TRUE(save_likes("Song", "Band", nullopt, nullopt, true, library()));
  clock_.advance(std::chrono::hours(1));
  auto again = save_likes("SONG", "band", "pic", "yt-x", true, library());
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  // Only the gaps change. "Song" and "Band" keep their first spelling, and the time stays that of
  // the first like although the clock has moved on an hour.
  EXPECT_EQ((*again)[0], (Liked{"band|song", "Song", "Band", "pic", 1'700'000'000u, "yt-x"}));
  EXPECT_EQ(revision("likes.json"), 2);
}

TEST_F(Likes, AnUnlikeRemovesEveryDuplicateLoadedFromTheDatabase) {
  // Planted straight in the cache, because liking the same track again fills the existing entry
  // and so makes no duplicate.
  likes_cache().likes = {Liked{"band|song", "Song", "Band", nullopt, 1, nullopt},
                         Liked{"x|y", "Y", "X", nullopt, 2, nullopt},
                         Liked{"band|song", "song", "band", nullopt, 3, nullopt}};
  // Both "band|song" entries must go, the first and the third. Removing only the first match would
  // leave the track liked.
  auto left = save_likes("Song", "Band", nullopt, nullopt, false, library());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].key, "x|y");
}

TEST_F(Likes, LikesAreStoredInWholeSecondsAndNeverBefore1970) {
  // The fraction is cut, not rounded: 43,200,900 ms becomes 43,200 s and not 43,201.
  clock_.set_unix_ms(43'200'900);  // 12:00:00.9 UTC
  auto liked = save_likes("A", "B", nullopt, nullopt, true, library());
  EXPECT_EQ((*liked)[0].at, 43'200u);
  // Five seconds before the epoch is stored as 0. The new like is appended, so it is found at
  // index 1.
  clock_.set_unix_ms(-5'000);
  liked = save_likes("C", "D", nullopt, nullopt, true, library());
  EXPECT_EQ((*liked)[1].at, 0u);
}

TEST_F(Likes, AFailedWriteLeavesTheListAsItWas) {
  ASSERT_TRUE(save_likes("Kept", "Band", nullopt, nullopt, true, library()));
  // From here on the database refuses writes, while the cache still holds "Kept".
  set_version(1);
  // Both directions of the rollback: the first toggle adds an entry that must vanish again, the
  // second removes "Kept", which must come back.
  EXPECT_EQ(err(toggle_like("Song", "Band", nullopt, nullopt, nullopt, library())), "Unsupported library schema");
  EXPECT_EQ(err(toggle_like("Kept", "Band", nullopt, nullopt, nullopt, library())), "Unsupported library schema");
  auto list = snapshot_likes(likes_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Kept");
}

// A save writes only the rows that changed; the rows must still come out as
// a whole rewrite of the list leaves them, one revision step per save.
TEST_F(Likes, EverySaveLeavesTheRowsAWholeRewriteGives) {
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(save_likes("Song " + std::to_string(i), "Band", nullopt, nullopt, true, library()));
  }
  // One save_likes call; the artist is the same throughout and no source key is given.
  struct Step {
    std::string title;
    bool liked;
    std::optional<std::string> thumbnail;
  };
  const std::vector<Step> steps = {
      {"Song 17", false, nullopt},  // the middle: every later row moves up one
      {"Song 0", false, nullopt},   // the first
      {"Song 39", false, nullopt},  // the last
      {"New", true, nullopt},       // appended
      {"Song 20", true, "pic"},     // filled in place
      {"Song 20", true, "other"},   // nothing changes, the revision still moves
      {"Absent", false, nullopt},
  };
  std::int64_t before = revision("likes.json");
  for (const Step& step : steps) {
    ASSERT_TRUE(save_likes(step.title, "Band", step.thumbnail, nullopt, step.liked, library())) << step.title;
    // The expected rows are built from the list in memory, so a row left over after a removal, or
    // one that kept its old place, shows up here.
    EXPECT_EQ(rows("likes.json"), rewritten_rows(snapshot_likes(likes_))) << step.title;
    // Each step moves the revision by exactly one, the unlike of "Absent" included, although it
    // has nothing to remove.
    EXPECT_EQ(revision("likes.json"), ++before) << step.title;
  }

  // Another writer's list is replaced whole by the next save, and a list
  // changed in memory without a save is written whole too.
  std::vector<Liked> theirs = {Liked{"x|y", "Y", "X", nullopt, 5, nullopt}};
  // Goes past the cache, so the table no longer holds what the last save left. Writing only the
  // changed rows on top of it would mix the two lists.
  ASSERT_EQ(err(save_collection<Liked>(data(), kLikesCollection, theirs)), "ok");
  ASSERT_TRUE(save_likes("Song 5", "Band", nullopt, nullopt, false, library()));
  EXPECT_EQ(rows("likes.json"), rewritten_rows(snapshot_likes(likes_)));
  // Takes out "Song 4", which stands at index 3 once "Song 0" and "Song 5" are gone. The table
  // still has its row until the next save.
  likes_cache().likes.erase(likes_cache().likes.begin() + 3);
  ASSERT_TRUE(save_likes("Song 6", "Band", nullopt, nullopt, false, library()));
  EXPECT_EQ(rows("likes.json"), rewritten_rows(snapshot_likes(likes_)));
  // 40 likes less three plus "New" make 38; "Song 5", the erased entry and "Song 6" bring that to
  // 35.
  EXPECT_EQ(snapshot_likes(likes_).size(), 35u);
}

TEST_F(Likes, ALikeTakesTheTrackOffTheBlacklist) {
  // "Song!" by "BAND" has the same identity as the track liked below. The second entry shares only
  // the artist and must stay.
  blacklist_store().entries = {Blocked{"yt-1", "yt-1", "Song!", "BAND", nullopt},
                               Blocked{"yt-2", "yt-2", "Other", "Band", nullopt}};
  ASSERT_TRUE(save_likes("song", "band", nullopt, nullopt, true, library()));
  auto left = blacklist_snapshot(blacklist_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "yt-2");
  // The entries were planted in memory only, so this row shows that the like also wrote the
  // blacklist to the database.
  EXPECT_EQ(rows("blacklist.json").size(), 1u);

  // Unliking does not put the blocked entry back.
  ASSERT_TRUE(save_likes("song", "band", nullopt, nullopt, false, library()));
  EXPECT_EQ(blacklist_snapshot(blacklist_).size(), 1u);
}

TEST_F(Likes, StoresNotSetUpOrPoisonedReadAsEmptyAndRefuseWrites) {
  // Two states with texts of their own: a store that was never set up is unavailable, one whose
  // lock is poisoned is busy.
  Library unset = unset_library();
  EXPECT_EQ(err(toggle_like("A", "B", nullopt, nullopt, nullopt, unset)), "лайки недоступны");
  EXPECT_FALSE(is_liked("A", "B", unset.likes));
  EXPECT_TRUE(snapshot_likes(unset.likes).empty());

  ASSERT_TRUE(save_likes("A", "B", nullopt, nullopt, true, library()));
  // Poisons the lock of the likes. "A" is still in the database, yet reads now answer as if
  // nothing were liked.
  fail_holding(*store_of(likes_));
  EXPECT_FALSE(is_liked("A", "B", likes_));
  EXPECT_TRUE(snapshot_likes(likes_).empty());
  EXPECT_EQ(err(save_likes("C", "D", nullopt, nullopt, true, library())), "лайки заняты");
  EXPECT_EQ(rows("likes.json").size(), 1u);
}

class Blacklist : public StoresTest {
 protected:
  // Makes both halves of an offline copy, the audio file and its database entry, so a test can
  // check that they go together. It has to return void because ASSERT_EQ returns without a value;
  // a failure there ends this helper, not the calling test.
  void save_offline(const std::string& key, const std::string& title, const std::string& artist) {
    write_file(offline_dir() / (key + ".mp3"), "audio");
    ASSERT_EQ(err(upsert_offline_entry(data(), key, SavedTrack{key, title, artist, nullopt, 1, nullopt})), "ok");
  }
};

TEST_F(Blacklist, EntriesTakeTheGivenKeyOrTheIdentityAsId) {
  auto with_key = add_to_blacklist(app(), "yt-abc", "Title", "Artist", "pic", library());
  ASSERT_TRUE(with_key) << with_key.error();
  auto without = add_to_blacklist(app(), nullopt, "Song", "Band", nullopt, library());
  ASSERT_TRUE(without) << without.error();
  // A given key serves as id and key alike. Without one the identity "band|song" becomes the id
  // and the key stays empty.
  EXPECT_EQ(*without, (std::vector<Blocked>{Blocked{"yt-abc", "yt-abc", "Title", "Artist", "pic"},
                                            Blocked{"band|song", nullopt, "Song", "Band", nullopt}}));
  EXPECT_EQ(rows("blacklist.json"),
            (std::vector<Row>{
                {"0", 0, R"({"artist":"Artist","id":"yt-abc","key":"yt-abc","thumbnail":"pic","title":"Title"})"},
                {"1", 1, R"({"artist":"Band","id":"band|song","key":null,"thumbnail":null,"title":"Song"})"}}));

  // Either match is enough. Here the key differs but title and artist agree; the next call matches
  // by key alone, and the last matches by neither.
  EXPECT_TRUE(is_blacklisted("yt-other", "SONG!", "band", blacklist_));
  EXPECT_TRUE(is_blacklisted("yt-abc", "Else", "Someone", blacklist_));
  EXPECT_FALSE(is_blacklisted(nullopt, "Else", "Someone", blacklist_));
}

TEST_F(Blacklist, BlockingAgainChangesNothingButStillRemovesOfflineCopies) {
  ASSERT_TRUE(add_to_blacklist(app(), nullopt, "Song", "Band", nullopt, library()));
  const auto revision_before = revision("blacklist.json");
  // Saved after the track was blocked, so only the second call can remove it. The link is title
  // and artist in another case, as the block has no key.
  save_offline("yt-late", "song", "BAND");
  save_offline("yt-keep", "Other", "Band");
  auto again = add_to_blacklist(app(), nullopt, "Song", "Band", "new pic", library());
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  // Unlike a repeated like, a repeated block does not fill in the missing thumbnail, and nothing
  // is written.
  EXPECT_EQ((*again)[0].thumbnail, nullopt);
  EXPECT_EQ(revision("blacklist.json"), revision_before);
  EXPECT_FALSE(fs::exists(offline_dir() / "yt-late.mp3"));
  EXPECT_TRUE(fs::exists(offline_dir() / "yt-keep.mp3"));
  EXPECT_EQ(rows("offline").size(), 1u);
}

TEST_F(Blacklist, BlockingByKeyRemovesThatCopyAndBumpsOfflineEvenWithoutOne) {
  // Title and artist differ from those blocked below, so only the key can lead to this copy.
  save_offline("yt-abc", "Something", "Else");
  ASSERT_TRUE(add_to_blacklist(app(), "yt-abc", "Title", "Artist", nullopt, library()));
  EXPECT_FALSE(fs::exists(offline_dir() / "yt-abc.mp3"));
  const auto offline_revision = revision("offline");
  // No copy has this key, yet the offline revision still goes up by one.
  ASSERT_TRUE(add_to_blacklist(app(), "yt-never", "T", "A", nullopt, library()));
  EXPECT_EQ(revision("offline"), offline_revision + 1);
}

TEST_F(Blacklist, ALikedTrackCannotBeBlocked) {
  save_offline("yt-liked", "Song", "Band");
  ASSERT_TRUE(save_likes("Song", "Band", nullopt, nullopt, true, library()));
  // The like was stored without a source key, so title and artist give the match. The refusal
  // comes before any change: no entry is added and the offline copy stays.
  EXPECT_EQ(err(add_to_blacklist(app(), "yt-liked", "song", "band", nullopt, library())),
            "Трек в лайках: сначала уберите лайк");
  EXPECT_TRUE(blacklist_snapshot(blacklist_).empty());
  EXPECT_TRUE(fs::exists(offline_dir() / "yt-liked.mp3"));
}

TEST_F(Blacklist, RemoveByIdAlwaysRewrites) {
  ASSERT_TRUE(add_to_blacklist(app(), "yt-a", "A", "X", nullopt, library()));
  // A second entry with the same id, in memory only; one removal has to take both.
  blacklist_store().entries.push_back(Blocked{"yt-a", nullopt, "B", "Y", nullopt});
  auto left = remove_from_blacklist("yt-a", library());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  const auto before = revision("blacklist.json");
  // Nothing matches, but the list is saved again all the same, so the revision moves. Blocking a
  // track twice does not do that.
  auto same = remove_from_blacklist("nobody", library());
  ASSERT_TRUE(same);
  EXPECT_EQ(revision("blacklist.json"), before + 1);
}

TEST_F(Blacklist, AFailedSaveRestoresTheList) {
  ASSERT_TRUE(add_to_blacklist(app(), "yt-a", "A", "X", nullopt, library()));
  set_version(1);
  // The failed add must not leave "yt-b" in memory, and the failed removal must put "yt-a" back.
  EXPECT_EQ(err(add_to_blacklist(app(), "yt-b", "B", "Y", nullopt, library())), "Unsupported library schema");
  EXPECT_EQ(err(remove_from_blacklist("yt-a", library())), "Unsupported library schema");
  auto list = blacklist_snapshot(blacklist_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "yt-a");
}

TEST_F(Blacklist, StoresNotSetUpOrPoisonedReadAsEmptyAndRefuseWrites) {
  Library unset = unset_library();
  EXPECT_EQ(err(add_to_blacklist(app(), nullopt, "A", "B", nullopt, unset)), "чёрный список недоступен");
  EXPECT_EQ(err(remove_from_blacklist("x", unset)), "чёрный список недоступен");
  EXPECT_TRUE(blacklist_snapshot(unset.blacklist).empty());

  ASSERT_TRUE(add_to_blacklist(app(), nullopt, "A", "B", nullopt, library()));
  fail_holding(*store_of(blacklist_));
  EXPECT_FALSE(is_blacklisted(nullopt, "A", "B", blacklist_));
  EXPECT_TRUE(blacklist_snapshot(blacklist_).empty());
  EXPECT_EQ(err(add_to_blacklist(app(), nullopt, "C", "D", nullopt, library())), "чёрный список занят");
  // "b|a" is the id of the entry stored above, so the refusal comes from the lock and not from a
  // missing entry.
  EXPECT_EQ(err(remove_from_blacklist("b|a", library())), "чёрный список занят");
}

TEST(TrackIdentity, KeysAndMatching) {
  EXPECT_EQ(make_track_key("Paper Lanterns!", "QX/ZV"), "qxzv|paperlanterns");
  // Names made of punctuation alone leave both parts empty, and only the separator remains.
  EXPECT_EQ(make_track_key("!!!", "..."), "|");
  // Accented letters count as letters and stay; the spaces, the ampersand and the hyphen go.
  EXPECT_EQ(normalize_match_key("Café & DJ-X"), "cafédjx");
  EXPECT_EQ(normalize_match_key("Ёжик"), "ёжик");
  EXPECT_EQ(normalize_match_key("Море"), "море");
  // Case is folded but ё is not turned into е, so the two spellings are different tracks.
  EXPECT_NE(make_track_key("Ёлка", "a"), make_track_key("Елка", "a"));

  const std::vector<Blocked> blocked = {Blocked{"1", "yt-abc", "Title", "Artist", nullopt},
                                        Blocked{"2", nullopt, "?!", "--", nullopt}};
  // The result points into the given list, so the list must outlive it. An equal key is enough
  // even when title and artist disagree; with no equal key, title and artist decide.
  EXPECT_EQ(find_same_track(blocked, "yt-abc", "x", "y"), &blocked[0]);
  EXPECT_EQ(find_same_track(blocked, "yt-zzz", "TITLE", "artist"), &blocked[0]);
  EXPECT_EQ(find_same_track(blocked, nullopt, "x", "y"), nullptr);
  // All four texts lose every character, so both sides become "|" and count as the same track.
  EXPECT_EQ(find_same_track(blocked, nullopt, "...", "***"), &blocked[1]);
  EXPECT_EQ(find_same_track({}, "yt-abc", "Title", "Artist"), nullptr);
}

}  // namespace
}  // namespace desktop
