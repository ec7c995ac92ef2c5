// Offline copies kept, listed and described over a real library database and
// real folders: the named track through a fake yt-dlp, the alternates' rules,
// the resolver's fallback and the disk failures that end a save at once. The
// catalogue searches come in through the search seam.
#include "desktop/app/offline_commands.hpp"
#include "desktop/core/ytdlp_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/playback_request.hpp"
#include "library/library_test_support.hpp"
#include "platform/testkit/fake_program.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
using platform::testkit::FakeProgram;
using platform::testkit::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// FLAC files begin with the bytes "fLaC", and a download with this content is stored with the
// .flac extension.
const std::string kFlac = "fLaC" + std::string(64, 'f');

// The id becomes the key with "yt-" in front, so "vid_1" is kept as "yt-vid_1". A length of 0
// stands for an unknown one.
TrackRef video(std::string id, std::string title, std::string artist, std::int64_t secs) {
  return TrackRef{"youtube", std::move(id), std::move(title), std::move(artist), std::nullopt, secs, {}, {}, {}};
}

std::string watch(std::string_view id) { return "https://www.youtube.com/watch?v=" + std::string(id); }

// The video ids yt-dlp was asked for, in order.
std::vector<std::string> fetched(const FakeProgram& tool) {
  std::vector<std::string> ids;
  for (const auto& call : tool.calls()) {
    const std::string& url = call.back();
    // The URL is the last argument of a call, and the id is what follows "v=", so
    // ".../watch?v=alt" gives "alt". Each recorded call must end in such a URL.
    ids.push_back(url.substr(url.find("v=") + 2));
  }
  return ids;
}

class OfflineSave : public StoresTest {
 protected:
  // The two searches write to separate lists. `searched` fills when the resolver looks for a
  // replacement, and `matched` when an item asks for its exact recording. exact_results is read at
  // call time, so a test can change it between two saves.
  TrackSearch search() {
    TrackSearch s;
    s.all_sources = [this](std::string_view query, std::optional<std::int64_t>) {
      searched.emplace_back(query);
      return base::Result<std::vector<MatchCandidate>>(base::fail("Ничего не найдено"));
    };
    s.all_sources_dedup = [this](std::string_view query, std::optional<std::int64_t>) {
      matched.emplace_back(query);
      return exact_results;
    };
    return s;
  }
  // The query lists and the tool's calls belong to the fixture and add up over several saves in
  // one test.
  base::Result<std::vector<SavedTrack>> save(const TrackRef& item, const std::vector<TrackRef>& alternates = {}) {
    return save_offline_copy(app(), search(), item, alternates, blacklist_);
  }
  // The primary's download fails for a reason that is not the disk, every
  // later one succeeds.
  void primary_fails() {
    tool.answer({.exit_code = 1, .err = "ERROR: Private video"});
    tool.answer({.file = kFlac});
  }

  FakeProgram tool{"yt-dlp"};
  ScopedEnv program{"TAVILUNE_YTDLP", tool.path().string()};
  std::vector<std::string> searched, matched;
  // The default is a search that worked and found nothing, which is not the same as a failed
  // search.
  base::Result<std::vector<MatchCandidate>> exact_results = std::vector<MatchCandidate>{};
};

TEST_F(OfflineSave, TheNamedTrackIsKeptWithoutLookingFurther) {
  tool.answer({.file = kFlac});
  TrackRef item = video("vid_1", "Song", "Band", 200);
  item.thumbnail = "https://i/1.jpg";
  // At 201 s this alternate would qualify, so the single fetch below shows that it was not needed.
  auto list = save(item, {video("alt", "Song", "Band", 201)});
  ASSERT_TRUE(list) << list.error();
  EXPECT_THAT(*list, ElementsAre(SavedTrack{"yt-vid_1", "Song", "Band", "https://i/1.jpg", 200, std::nullopt}));
  EXPECT_THAT(fetched(tool), ElementsAre("vid_1"));
  EXPECT_THAT(searched, IsEmpty());
  EXPECT_THAT(matched, IsEmpty());  // it asks for no match
  EXPECT_TRUE(fs::exists(offline_dir() / "yt-vid_1.flac"));
}

TEST_F(OfflineSave, AnItemThatAsksForAMatchIsKeptUnderTheMatch) {
  tool.answer({.file = kFlac});
  // The item has no length of its own (0), so the 190 s in the saved copy can only come from the
  // match.
  TrackRef item{"audius", "77", "Song", "Band", "https://i/a.jpg", 0, {}, OnlineTrack{}, {}};
  item.online->needs_match = true;
  MatchCandidate exact = make_catalogue_hit("matchVid", "Song (Official)", "Band VEVO", 190, "", "");
  exact.match_kind = MatchKind::Exact;
  exact_results = std::vector<MatchCandidate>{exact};
  auto list = save(item);
  ASSERT_TRUE(list) << list.error();
  // The key and the length are the match's, while title, artist and picture stay those of the
  // item. "Song (Official)" and "Band VEVO" do not reach the library.
  EXPECT_THAT(*list, ElementsAre(SavedTrack{"yt-matchVid", "Song", "Band", "https://i/a.jpg", 190, std::nullopt}));
  EXPECT_THAT(matched, ElementsAre("Band Song"));

  // Without an exact result nothing is downloaded and nothing else tried.
  exact.match_kind = MatchKind::Similar;
  exact_results = std::vector<MatchCandidate>{exact};
  EXPECT_EQ(err(save(item, {video("alt", "Song", "Band", 190)})), "Точная запись не найдена");
  // The one fetch is from the first save. The second save used neither the alternate nor the
  // resolver.
  EXPECT_THAT(fetched(tool), ElementsAre("matchVid"));
  EXPECT_THAT(searched, IsEmpty());
}

TEST_F(OfflineSave, WhichAlternatesAreTried) {
  struct Case {
    std::string what;
    TrackRef primary;
    TrackRef alternate;
    bool tried;
  };
  // It shares the primary's id, and its 210 s lie within the allowed distance, so the id alone is
  // what rules it out.
  TrackRef other_kind = video("prim", "Song", "Band", 210);
  other_kind.kind = "audius";
  // An alternate may differ by up to 12 s either way: 212 and 188 pass beside 200, and 213 does
  // not. Both lengths must be known, so 0 beside 5 is refused although the gap is small. Title and
  // artist must agree apart from letter case.
  const Case cases[] = {
      {"212 s beside 200 s", video("prim", "Song", "Band", 200), video("alt1", "Song", "Band", 212), true},
      {"188 s beside 200 s", video("prim", "Song", "Band", 200), video("alt2", "Song", "Band", 188), true},
      {"213 s beside 200 s", video("prim", "Song", "Band", 200), video("alt", "Song", "Band", 213), false},
      {"no length", video("prim", "Song", "Band", 200), video("alt", "Song", "Band", 0), false},
      {"primary without length", video("prim", "Song", "Band", 0), video("alt", "Song", "Band", 5), false},
      {"the primary's id, another kind", video("prim", "Song", "Band", 200), other_kind, false},
      {"letter case only", video("prim", "Song", "Band", 200), video("alt3", "SONG", "band", 205), true},
      {"another artist", video("prim", "Song", "Band", 200), video("alt", "Song", "Other", 200), false},
      {"a key that names no file", video("prim", "Song", "Band", 200), video("../alt", "Song", "Band", 200), false},
      {"blacklisted", video("prim", "Song", "Band", 200), video("banned", "Song", "Band", 200), false},
  };
  // The blocked title and artist match nothing here, so the "banned" alternate can only be caught
  // by its key.
  blacklist_store().entries = {Blocked{"yt-banned", "yt-banned", "Whatever", "Else", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new tool for each case starts with no calls and its own two answers: a failure for the
    // primary, then a success for whatever is fetched next. The inner variable points the code at
    // it for this pass only.
    FakeProgram fresh("yt-dlp");
    ScopedEnv use("TAVILUNE_YTDLP", fresh.path().string());
    fresh.answer({.exit_code = 1, .err = "ERROR: Private video"});
    fresh.answer({.file = kFlac});
    // This list belongs to the fixture, so queries from the case before would otherwise be counted
    // again.
    searched.clear();
    auto list = save(c.primary, {c.alternate});
    if (c.tried) {
      ASSERT_TRUE(list) << list.error();
      EXPECT_THAT(fetched(fresh), ElementsAre("prim", c.alternate.id));
      EXPECT_THAT(searched, IsEmpty());
    } else {
      EXPECT_THAT(fetched(fresh), ElementsAre("prim"));
      EXPECT_THAT(searched, ElementsAre("Band Song"));  // the resolver came next
    }
  }
}

TEST_F(OfflineSave, AMissingToolIsToldOnceNotOncePerStep) {
  ScopedEnv missing("TAVILUNE_YTDLP", (tool.dir() / "absent").string());
  auto list = save(video("prim", "Song", "Band", 200));
  ASSERT_FALSE(list);
  EXPECT_TRUE(is_ytdlp_missing(list.error())) << list.error();
  // The errors of several steps are joined by ". ", so a text without it holds just one. The
  // search still ran: unlike a disk failure, a missing tool does not end the save.
  EXPECT_EQ(list.error().find(". "), std::string::npos) << list.error();
  EXPECT_THAT(searched, ElementsAre("Band Song"));
}

TEST_F(OfflineSave, OnlyFourAlternatesAreLookedAt) {
  primary_fails();
  const TrackRef primary = video("prim", "Song", "Band", 200);
  // These are 100 s too long and are never fetched, yet they use up the four places. The fifth
  // would fit but is not reached.
  std::vector<TrackRef> alternates(4, video("far", "Song", "Band", 300));  // each passed over
  alternates.push_back(video("fifth", "Song", "Band", 200));
  alternates.push_back(video("sixth", "Song", "Band", 200));
  EXPECT_EQ(err(save(primary, alternates)),
            "yt-dlp завершился с ошибкой: ERROR: Private video. Ничего не найдено");
  EXPECT_THAT(fetched(tool), ElementsAre("prim"));
  EXPECT_THAT(searched, ElementsAre("Band Song"));
}

TEST_F(OfflineSave, AnAlternateIsKeptUnderItsOwnKeyWithTheNamedTitle) {
  primary_fails();
  TrackRef primary = video("prim", "Song", "Band", 200);
  primary.thumbnail = "https://i/primary.jpg";
  TrackRef alternate = video("alt", "song", "BAND", 207);
  alternate.source_credit = SourceCredit{"Someone", "CC BY 4.0", "https://example.org/alt"};
  // The first alternate is the primary again and is skipped without a second fetch. The next one
  // fits, being 7 s longer with the same names in other letter case.
  auto list = save(primary, {video("prim", "Song", "Band", 200), alternate});
  ASSERT_TRUE(list) << list.error();
  // The key, the length and the credit belong to the audio that was fetched. Title, artist and
  // picture are those of the track the user named.
  EXPECT_THAT(*list, ElementsAre(SavedTrack{"yt-alt", "Song", "Band", "https://i/primary.jpg", 207,
                                            alternate.source_credit}));
  EXPECT_THAT(fetched(tool), ElementsAre("prim", "alt"));
}

TEST_F(OfflineSave, ADiskFailureEndsTheSaveAtOnce) {
  // The cache folder cannot be made: every download fails writing to disk.
  write_file(cache_.path() / "audio-hq-v2", "a file where the cache folder should be");
  const std::vector<TrackRef> alternates = {video("alt", "Song", "Band", 200)};
  auto r = save(video("prim", "Song", "Band", 200), alternates);
  // Only the start is compared, because the rest of the text depends on the system's own error.
  EXPECT_THAT(err(r), ::testing::StartsWith("Не удалось записать трек на диск (открыть папку кэша): "));
  // The folder is opened before the tool is started, so not even the primary was asked for.
  EXPECT_THAT(fetched(tool), IsEmpty());
  EXPECT_THAT(searched, IsEmpty());
}

TEST_F(OfflineSave, AReferenceThatCouldNeverBeFetchedIsRefusedBeforeAnything) {
  TrackRef foreign_kind = video("v1", "Song", "Band", 200);
  foreign_kind.kind = "../../x";
  const std::pair<TrackRef, std::string> cases[] = {
      {video("a/b", "Song", "Band", 200), "некорректный ключ трека"},
      {video("..", "Song", "Band", 200), "некорректный ключ трека"},
      {video("a b", "Song", "Band", 200), "некорректный ключ трека"},
      {video("-x\n", "Song", "Band", 200), "некорректный ключ трека"},
      {video("", "Song", "Band", 200), "некорректный ключ трека"},
      {video(std::string(1 << 20, 'a'), "Song", "Band", 200), "некорректный ключ трека"},
      // Its key is well formed, but nothing names where its audio is.
      {foreign_kind, "нет данных трека"},
  };
  for (const auto& [item, text] : cases) {
    // The trace is cut to 16 characters, since one of the ids is over a million characters long (1
    // << 20).
    SCOPED_TRACE(item.kind + "/" + item.id.substr(0, 16));
    // A usable alternate is offered each time, and it must not rescue a primary that is refused.
    EXPECT_EQ(err(save(item, {video("alt", "Song", "Band", 200)})), text);
  }
  EXPECT_THAT(fetched(tool), IsEmpty());
  EXPECT_THAT(matched, IsEmpty());
  EXPECT_THAT(searched, IsEmpty());
}

TEST_F(OfflineSave, ABlacklistedCopyIsKeptButNotListed) {
  tool.answer({.file = kFlac});
  // This entry has no source key and blocks by title and artist, so it applies to a copy with any
  // key.
  blacklist_store().entries = {Blocked{"x", std::nullopt, "Song", "Band", std::nullopt}};
  auto list = save(video("kept", "Song", "Band", 200));
  ASSERT_TRUE(list) << list.error();
  EXPECT_THAT(*list, IsEmpty());
  // The row is in the database, and the blacklist only hides it from the returned list.
  EXPECT_EQ(rows("offline").size(), 1u);
}

class OfflineInfoTest : public StoresTest {};

TEST_F(OfflineInfoTest, CountsTheFolderAndTheEntries) {
  auto fresh = describe_offline_folder(app());
  ASSERT_TRUE(fresh) << fresh.error();
  // Asking about a folder that does not exist yet creates it and reports zeros, not an error.
  EXPECT_EQ(*fresh, (OfflineInfo{offline_dir().string(), 0, 0}));
  EXPECT_TRUE(fs::is_directory(offline_dir()));

  // The audio must be in the cache before the save, which puts a copy of it in the offline folder.
  // That copy is the first of the three files counted below.
  write_file(audio_cache_dir() / "yt-a.mp3", "ID3 audio");
  ASSERT_TRUE(save_offline_track(app(), SavedTrack{"yt-a", "A", "Band", std::nullopt, 100, std::nullopt}));
  write_file(offline_dir() / "loose.flac", "fLaC no row");
  write_file(offline_dir() / "notes.txt", "text");
  // The extension is compared with its letter case, so this file is not counted.
  write_file(offline_dir() / "LOUD.MP3", "capitals");
  fs::create_directories(offline_dir() / "folder.mp3");
  write_file(data() / "elsewhere.ogg", "OggS");
  // A link to an existing file counts as audio. The broken link below and the folder named like an
  // mp3 do not.
  fs::create_symlink(data() / "elsewhere.ogg", offline_dir() / "link.ogg");
  fs::create_symlink(data() / "gone.ogg", offline_dir() / "broken.ogg");

  auto info = describe_offline_folder(app());
  ASSERT_TRUE(info) << info.error();
  // This is the number of entries in the database, so the loose file without a row does not add to
  // it.
  EXPECT_EQ(info->json_files, 1u);
  EXPECT_EQ(info->audio_files, 3u);  // yt-a.mp3, loose.flac, link.ogg
  EXPECT_EQ(base::json::to_string(*info),
            R"({"dir":")" + offline_dir().string() + R"(","json_files":1,"audio_files":3})");
}

}  // namespace
}  // namespace desktop
