// Playlists: the store's commands, covers, listening figures and share codes,
// written through to a real database.
#include <gtest/gtest.h>

#include <functional>

#include "base/base64.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/library/playlists.hpp"
#include "library/library_test_support.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
using std::nullopt;

// Runs the playlist commands against a real database and compares three things: the list in
// memory, the rows of "playlists.json" and the cover files. A command changes the list under its
// lock, saves it and answers with the playlist's details; if the save is refused, list, rows and
// cover must all be as before. Share codes take another path: a playlist becomes JSON in base64url
// behind a prefix, and an import decodes, cleans and saves it as a new playlist.
class Playlists : public StoresTest {
 protected:
  PlaylistCommands commands() { return PlaylistCommands(library()); }

  // A playlist made through the command, with the given tracks added directly.
  Playlist make(const std::string& name, std::vector<PlaylistTrack> tracks = {}) {
    auto created = commands().playlist_create(name, "playlist");
    EXPECT_TRUE(created) << created.error();
    // A new playlist is appended, so the last one is the one just created.
    auto& store = **store_of(playlists_)->lock();
    Playlist& p = store.playlists.back();
    // The tracks go only into memory here, and the database gets them with a later save. A test
    // that compares rows has to run a command first. The caller receives a copy, which does not
    // follow later changes.
    p.tracks = std::move(tracks);
    return p;
  }
  std::vector<Playlist> stored() { return (**store_of(playlists_)->lock()).playlists; }

  static PlaylistTrack track(std::string title, std::string artist = "Band", std::optional<std::string> key = nullopt) {
    PlaylistTrack t;
    t.key = std::move(key);
    t.title = std::move(title);
    t.artist = std::move(artist);
    return t;
  }
  static std::vector<std::string> titles(const PlaylistDetail& d) {
    std::vector<std::string> out;
    for (const auto& t : d.playlist.tracks) out.push_back(t.title);
    return out;
  }
};

TEST(PlaylistRecord, AccentAndCleaning) {
  // The value agrees with a hash that multiplies by 31 and is reduced to 360 steps: 97, 3105,
  // 96354, and 96354 mod 360 is 234.
  EXPECT_EQ(playlist_accent("abc"), 234u);
  // Control characters are dropped, U+0085 included, but a newline survives because descriptions
  // may have several lines.
  EXPECT_EQ(clean_text("  a\tb\x01\nc\u0085  ", 10), "ab\nc");
  EXPECT_EQ(clean_text(std::string(100, 'x'), 80), std::string(80, 'x'));
  // The limit counts characters, not bytes: the two letters kept take four bytes in UTF-8.
  EXPECT_EQ(clean_text("ёжик  ", 2), "ёж");
  // Trimming comes before the cut, so a cut that lands after a space leaves that space at the end.
  EXPECT_EQ(clean_text("ab  cd", 3), "ab ");
}

TEST_F(Playlists, ANewPlaylistHasItsDefaults) {
  // A blank name gets the default, and "Album" with a capital is not a known kind, so it falls
  // back to "playlist".
  auto p = commands().playlist_create("   ", "Album");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->playlist.name, "Новый плейлист");
  EXPECT_EQ(p->playlist.kind, "playlist");
  EXPECT_EQ(p->playlist.visibility, "private");
  EXPECT_EQ(p->playlist.accent, playlist_accent(p->playlist.id));
  EXPECT_EQ(p->playlist.created_at, 1'700'000'000u);
  EXPECT_TRUE(base::Uuid::parse(p->playlist.id));
  EXPECT_EQ(commands().playlist_create(std::string(100, 'n'), "album")->playlist.name, std::string(80, 'n'));

  const std::string reply = base::json::to_string(*p);
  EXPECT_TRUE(reply.starts_with(R"({"id":")")) << reply;
  EXPECT_TRUE(reply.ends_with(R"("tracks":[],"cover":null,"plays":0,"listened_ms":0})")) << reply;
  // The row and the reply are written differently: the row has its keys in sorted order and lacks
  // the cover and the listening figures, which are added only to the reply.
  const std::string payload = rows("playlists.json").at(0).payload;
  EXPECT_TRUE(payload.starts_with(R"({"accent":)")) << payload;
  EXPECT_TRUE(payload.ends_with(R"("updated_at":1700000000,"visibility":"private"})")) << payload;
}

// Stored rows are read as they were written, however that was: unlike a
// command's arguments, a name given twice is taken with the later one.
TEST_F(Playlists, AStoredPlaylistWithItsNameTwiceReadsWithTheLaterName) {
  make("Old");
  // The row is edited as text, because a Playlist value has room for one name only.
  std::string payload = rows("playlists.json").at(0).payload;
  const std::string name = R"("name":"Old")";
  ASSERT_NE(payload.find(name), std::string::npos) << payload;
  payload.replace(payload.find(name), name.size(), R"("name":"Old","name":"New")");
  ASSERT_TRUE(rewrite_collection(data(), "playlists.json", std::vector{payload}));
  auto read = load_collection<Playlist>(data(), "playlists.json");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().name, "New");
}

TEST_F(Playlists, UpdateTakesOnlyTheKnownWordsAndAlwaysMovesUpdatedAt) {
  const std::string id = make("Name").id;
  // An accent is kept as a remainder of 360: 725 - 720 = 5.
  ASSERT_TRUE(commands().playlist_update(id, nullopt, "desc", "album", "link", 725));
  clock_.advance(std::chrono::seconds(10));
  // Blank text means different things by field: a blank name keeps the old one, a blank
  // description clears it. "mix" and "Public" are not known words and are passed over without an
  // error, while the time still moves by 10 seconds.
  auto p = commands().playlist_update(id, "  ", "  ", "mix", "Public", nullopt);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->playlist.name, "Name");
  EXPECT_EQ(p->playlist.description, "");
  EXPECT_EQ(p->playlist.kind, "album");
  EXPECT_EQ(p->playlist.visibility, "link");
  EXPECT_EQ(p->playlist.accent, 5u);
  EXPECT_EQ(p->playlist.updated_at, 1'700'000'010u);
  EXPECT_EQ(err(commands().playlist_update("nope", "x", nullopt, nullopt, nullopt, nullopt)), "плейлист не найден");
}

TEST_F(Playlists, AddCapsAtTwoThousandTracks) {
  std::vector<PlaylistTrack> full;
  // One place is left below the limit of 2000, so of the three tracks added next only "new 1"
  // fits. The others are dropped and the command still succeeds.
  for (int i = 0; i < 1999; ++i) full.push_back(track("t" + std::to_string(i)));
  const std::string id = make("Big", full).id;
  auto added = commands().playlist_add(id, {track("new 1"), track("new 2"), track("new 3")});
  ASSERT_TRUE(added) << added.error();
  ASSERT_EQ(added->playlist.tracks.size(), 2000u);
  EXPECT_EQ(added->playlist.tracks.back().title, "new 1");

  clock_.advance(std::chrono::seconds(5));
  auto none = commands().playlist_add(id, {track("new 4")});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->playlist.tracks.size(), 2000u);
  // Nothing could be added to the full playlist, yet the call counts as a change and moves the
  // time.
  EXPECT_EQ(none->playlist.updated_at, 1'700'000'005u);
}

TEST_F(Playlists, AddSkipsDuplicatesAndBlankTitles) {
  const std::string id = make("P", {track("Old", "Band", "yt-old")}).id;
  clock_.advance(std::chrono::seconds(3));
  PlaylistTrack with_time = track("Fresh", "X", "yt-new");
  with_time.added_at = 42;
  // Each track is compared with the playlist and also with those accepted earlier in the same
  // call: "yt-old" meets a stored track, while "FRESH!" meets the one just before it. An equal key
  // or an equal identity is enough, so a different key does not save it.
  auto p = commands().playlist_add(id, {track("Other title", "Else", "yt-old"),  // same key
                                        with_time,
                                        track("FRESH!", "x", "yt-different"),    // same identity
                                        track("  \x01 ", "Band"),                 // blank after cleaning
                                        track("?!", "--"), track("...", "***")});  // both "|"
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(titles(*p), (std::vector<std::string>{"Old", "Fresh", "?!"}));
  // The caller's 42 is replaced by the time of adding.
  EXPECT_EQ(p->playlist.tracks[1].added_at, 1'700'000'003u);
}

TEST_F(Playlists, RemoveAndMoveOutOfRangeChangeNothingButStillSave) {
  const std::string id = make("P", {track("A"), track("B"), track("C"), track("D")}).id;
  clock_.advance(std::chrono::seconds(1));
  // The target is an index in the list after the track was taken out: without A the list is B, C,
  // D, and place 2 lies between C and D.
  auto moved = commands().playlist_move(id, 0, 2);
  EXPECT_EQ(titles(*moved), (std::vector<std::string>{"B", "C", "A", "D"}));
  moved = commands().playlist_move(id, 3, 0);
  EXPECT_EQ(titles(*moved), (std::vector<std::string>{"D", "B", "C", "A"}));
  EXPECT_EQ(moved->playlist.updated_at, 1'700'000'001u);

  clock_.advance(std::chrono::seconds(1));
  const auto before = revision("playlists.json");
  // Moving a track to its own place leaves the time at 001, although the clock already shows 002.
  EXPECT_EQ(commands().playlist_move(id, 1, 1)->playlist.updated_at, 1'700'000'001u);
  // Index 4 is one past the end of four tracks, so nothing is removed and no error is given.
  EXPECT_EQ(commands().playlist_remove(id, 4)->playlist.tracks.size(), 4u);
  // Both calls were saved all the same, one revision each.
  EXPECT_EQ(revision("playlists.json"), before + 2);
  auto removed = commands().playlist_remove(id, 0);
  EXPECT_EQ(titles(*removed), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(removed->playlist.updated_at, 1'700'000'002u);
}

// Each change writes only the playlists it touched; the rows must come out as
// a whole rewrite of the list leaves them.
TEST_F(Playlists, EveryChangeLeavesTheRowsAWholeRewriteGives) {
  std::vector<std::string> ids;
  // The steps name playlists by id, since positions shift: once ids[1] is deleted, ids[2] stands
  // at position 1 instead of 2.
  for (int i = 0; i < 5; ++i) ids.push_back(make("P" + std::to_string(i), {track("A"), track("B")}).id);
  const std::vector<std::function<bool()>> steps = {
      [&] { return bool(commands().playlist_add(ids[2], {track("C")})); },
      [&] { return bool(commands().playlist_move(ids[2], 2, 0)); },
      [&] { return bool(commands().playlist_remove(ids[0], 1)); },
      [&] { return bool(commands().playlist_update(ids[4], "Renamed", nullopt, nullopt, nullopt, nullopt)); },
      [&] { return bool(commands().playlist_delete(ids[1])); },  // every later row moves up one
      [&] { return bool(commands().playlist_create("Last", "album")); },
      [&] { return bool(commands().playlist_delete(ids[4])); },
  };
  std::int64_t before = revision("playlists.json");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(steps[i]()) << "step " << i;
    // The expected rows are built from the list in memory, so this catches a changed playlist that
    // was not written as well as a row left at its old position after a delete.
    EXPECT_EQ(rows("playlists.json"), rewritten_rows(stored())) << "step " << i;
    // One command is one revision, even when a delete makes several rows move.
    EXPECT_EQ(revision("playlists.json"), ++before) << "step " << i;
  }
}

TEST_F(Playlists, DeleteRemovesEveryPlaylistOfTheIdAndItsCover) {
  const std::string id = make("P").id;
  ASSERT_TRUE(commands().playlist_set_cover(id, "https://img.example/a.png"));
  ASSERT_TRUE(fs::exists(playlist_cover_file(data(), id)));
  ASSERT_TRUE(commands().playlist_delete(id));
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(fs::exists(playlist_cover_file(data(), id)));
  const auto before = revision("playlists.json");
  // An unknown id is not an error, and the collection is still saved once.
  EXPECT_TRUE(commands().playlist_delete("unknown"));
  EXPECT_EQ(revision("playlists.json"), before + 1);
}

TEST_F(Playlists, CoverIdsAndTexts) {
  const std::string id = make("P").id;
  // The id names the cover file, so a dot, a slash, an empty id or one of 65 characters is refused
  // before anything is written.
  for (const std::string& bad : {std::string("a.b"), std::string("a/b"), std::string(""), std::string(65, 'a')}) {
    EXPECT_EQ(err(commands().playlist_set_cover(bad, "https://x")), "некорректный id") << bad;
  }
  // 60 letters and "-0Z9" make 64 characters, the longest id allowed.
  EXPECT_TRUE(is_safe_cover_id(std::string(60, 'a') + "-0Z9"));
  EXPECT_FALSE(is_safe_cover_id("a_b"));

  std::string largest = "data:image/png;base64,";
  // The limit of 2 * 1024 * 1024 bytes applies to the whole text, with its "data:" header counted
  // in.
  largest.resize(2'097'152, 'A');
  auto set = commands().playlist_set_cover(id, largest);
  ASSERT_TRUE(set) << set.error();
  EXPECT_TRUE(set->playlist.has_cover);
  EXPECT_TRUE(set->cover == largest);  // not EXPECT_EQ: a failure would print 2 MB
  // The file holds the given text itself, whether a data URL or a link.
  EXPECT_TRUE(read_file(playlist_cover_file(data(), id)) == largest);

  const std::string refused = "обложка должна быть картинкой до 2 МБ";
  // In order: one byte over the limit, data that is not an image, a link without TLS, a space in
  // the link, and a link of 8 + 493 = 501 characters.
  for (const std::string& text : {largest + "A", std::string("data:text/plain,hi"), std::string("http://x/a.png"),
                                  std::string("https://x/a b.png"), "https://" + std::string(493, 'x')}) {
    EXPECT_EQ(err(commands().playlist_set_cover(id, text)), refused) << text.substr(0, 40);
  }
  // None of the refused texts reached the file.
  EXPECT_TRUE(read_file(playlist_cover_file(data(), id)) == largest);
  // 8 + 492 = 500 characters is the longest link accepted.
  EXPECT_TRUE(commands().playlist_set_cover(id, "https://" + std::string(492, 'x')));

  // No text means removing the cover: both the flag and the file go.
  auto cleared = commands().playlist_set_cover(id, nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->playlist.has_cover);
  EXPECT_EQ(cleared->cover, nullopt);
  EXPECT_FALSE(fs::exists(playlist_cover_file(data(), id)));
}

TEST_F(Playlists, EveryFailureAfterTheCoverChangedPutsTheOldFileBack) {
  const std::string id = make("P").id;
  ASSERT_TRUE(commands().playlist_set_cover(id, "https://old.example/a.png"));

  // An id no playlist has: refused only after the file was written.
  EXPECT_EQ(err(commands().playlist_set_cover("no-such-playlist", "https://new.example/b.png")), "плейлист не найден");
  // There was no cover for this id before, so putting things back means deleting the file just
  // written.
  EXPECT_FALSE(fs::exists(playlist_cover_file(data(), "no-such-playlist")));

  set_version(1);
  EXPECT_EQ(err(commands().playlist_set_cover(id, "https://new.example/b.png")), "Unsupported library schema");
  EXPECT_EQ(read_file(playlist_cover_file(data(), id)), "https://old.example/a.png");
  // Clearing is undone as well: the deleted file has to return with its old text.
  EXPECT_EQ(err(commands().playlist_set_cover(id, nullopt)), "Unsupported library schema");
  EXPECT_EQ(read_file(playlist_cover_file(data(), id)), "https://old.example/a.png");
  // The flag in memory must agree with the restored file, or the list would treat the playlist as
  // having no cover.
  EXPECT_TRUE(stored().at(0).has_cover);
}

TEST_F(Playlists, AFailedSaveLeavesListAndCollectionAsTheyWere) {
  const std::string id = make("P", {track("A")}).id;
  // Adding nothing still saves, and that brings the track placed in memory by make into the row.
  // List and rows then agree before the failures begin.
  ASSERT_TRUE(commands().playlist_add(id, {}));
  const auto before_rows = rows("playlists.json");
  const auto before_list = stored();
  set_version(1);
  EXPECT_EQ(err(commands().playlist_add(id, {track("B")})), "Unsupported library schema");
  EXPECT_EQ(err(commands().playlist_create("New", "playlist")), "Unsupported library schema");
  EXPECT_EQ(err(commands().playlist_delete(id)), "Unsupported library schema");
  // Add, create and delete each change the list in a different way, and one comparison at the end
  // proves that all three were undone.
  EXPECT_EQ(stored(), before_list);
  EXPECT_EQ(rows("playlists.json"), before_rows);
}

TEST_F(Playlists, TheListShowsCoversThumbsAndNewestFirst) {
  std::vector<PlaylistTrack> tracks;
  for (std::optional<std::string> thumb : std::vector<std::optional<std::string>>{nullopt, "", "A", "B", "C", "D"}) {
    PlaylistTrack t = track("t" + std::to_string(tracks.size()));
    t.thumbnail = thumb;
    t.duration_secs = 10;
    tracks.push_back(t);
  }
  const std::string first = make("First", tracks).id;
  const std::string second = make("Second").id;
  clock_.advance(std::chrono::seconds(1));
  const std::string third = make("Third").id;
  {
    auto& store = **store_of(playlists_)->lock();
    // The flag alone is not trusted: without a file the list shows no cover.
    store.playlists[1].has_cover = true;  // without a file
  }
  // A file whose text would not be accepted as a cover is shown as none, even with the flag set.
  write_file(playlist_cover_file(data(), third), "ftp://not-a-cover");
  (**store_of(playlists_)->lock()).playlists[2].has_cover = true;

  auto listed = commands().playlists_list();
  ASSERT_TRUE(listed) << listed.error();
  const auto& list = *listed;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, third);
  // First and Second carry the same time and keep the order in which they were made; only Third is
  // one second newer.
  EXPECT_EQ(list[1].id, first);
  EXPECT_EQ(list[2].id, second);
  // Up to four thumbnails are taken in track order. A track without one is passed over, an empty
  // text counts, and "D" comes too late.
  EXPECT_EQ(list[1].thumbs, (std::vector<std::string>{"", "A", "B", "C"}));
  EXPECT_EQ(list[1].count, 6u);
  EXPECT_EQ(list[1].duration_secs, 60);
  EXPECT_EQ(list[0].cover, nullopt);
  EXPECT_EQ(list[2].cover, nullopt);
}

TEST_F(Playlists, ListeningFigures) {
  // Two entries with one identity: the later one, with 4 plays, is the one that counts.
  likes_cache().plays = {PlayStat{"band|song", "Song", "Band", 3, 1}, PlayStat{"band|song", "Song", "Band", 4, 2}};
  auto listen = [&](std::string id, std::optional<std::string> key, std::string title, std::uint64_t ms) {
    Record r{1, id, "d", 1, 0, std::move(key), std::move(title), "Band", ms, nullopt, "finished", nullopt};
    ASSERT_EQ(err(upsert_library_row(data(), "listens.jsonl", id, base::json::to_string(r))), "ok");
  };
  listen("1", "yt-k", "Whatever", 100);
  listen("2", nullopt, "Song", 10);
  // The same track twice, once with the key.
  const std::string id = make("P", {track("Song", "Band", "yt-k"), track("song", "BAND")}).id;
  auto detail = commands().playlist_get(id);
  ASSERT_TRUE(detail) << detail.error();
  // Both tracks have the identity "band|song", so each brings 4 plays: 4 + 4 = 8.
  EXPECT_EQ(detail->plays, 8u);
  // The first track gets 100 ms through its key and 10 through its identity, the second 10 through
  // its identity: 110 + 10 = 120. A track listed twice is counted twice.
  EXPECT_EQ(detail->listened_ms, 120u);

  ListenTotals totals;
  totals.listened_by_identity["band|song"] = std::numeric_limits<std::uint64_t>::max();
  // Adding the largest value to itself would wrap around; the sum stays at the largest value
  // instead.
  EXPECT_EQ(playlist_totals(totals, {track("Song"), track("Song")}).listened_ms,
            std::numeric_limits<std::uint64_t>::max());
}

TEST_F(Playlists, StoreNotSetUpOrPoisoned) {
  PlaylistCommands unset(unset_library());
  EXPECT_EQ(err(unset.playlist_get("x")), "плейлисты недоступны");
  EXPECT_EQ(err(unset.playlist_import_code("TVLN1-e30")), "код повреждён");  // decoded before the store
  EXPECT_EQ(err(unset.playlists_list()), "плейлисты недоступны");

  const std::string id = make("P").id;
  // A failure while the lock was held leaves the store refusing later commands, with a text
  // different from that of a store not set up.
  fail_holding(*store_of(playlists_));
  EXPECT_EQ(err(commands().playlist_get(id)), "плейлисты заняты");
  EXPECT_EQ(err(commands().playlist_create("N", "playlist")), "плейлисты заняты");
  EXPECT_EQ(err(commands().playlist_share_code(id)), "плейлисты заняты");
  EXPECT_EQ(err(commands().playlists_list()), "плейлисты заняты");
}

// ---- share codes ----

std::string code_of(std::string_view json) { return "TVLN1-" + base::base64url_encode(json); }

TEST_F(Playlists, AShareCodeRoundTrips) {
  // The three tracks cover the sources of the shared id: an explicit one wins over the key, a
  // "yt-" key gives the part after its prefix, and an "au-" key gives none.
  PlaylistTrack by_yt = track("Song \"1\"", "Band", "yt-abc");
  by_yt.yt = "x1";
  by_yt.duration_secs = -5;
  PlaylistTrack by_key = track("Two", "Band", "yt-abc");
  PlaylistTrack audius = track("Three", "Band", "au-5");
  const std::string id = make("Mix", {by_yt, by_key, audius}).id;
  ASSERT_TRUE(commands().playlist_update(id, nullopt, "line\nbreak", "album", "private", nullopt));
  // The check uses the stored visibility. It is then changed directly in memory, after which the
  // same playlist can be shared.
  EXPECT_EQ(err(commands().playlist_share_code(id)), "приватным плейлистом нельзя делиться: сначала откройте доступ");
  EXPECT_EQ(err(commands().playlist_share_code("nope")), "плейлист не найден");
  (**store_of(playlists_)->lock()).playlists[0].visibility = "friends";

  auto code = commands().playlist_share_code(id);
  ASSERT_TRUE(code) << code.error();
  auto shared = parse_share_code(*code);
  ASSERT_TRUE(shared) << shared.error();
  // A missing duration travels as 0, and a negative one passes unchanged.
  EXPECT_EQ(*shared, (Shared{1, "Mix", "line\nbreak", "album",
                             {{"Song \"1\"", "Band", "x1", -5}, {"Two", "Band", "abc", 0}, {"Three", "Band", nullopt, 0}}}));

  clock_.advance(std::chrono::seconds(9));
  // Spaces and line breaks around a pasted code are removed before it is read.
  auto imported = commands().playlist_import_code("  \n" + *code + " \t");
  ASSERT_TRUE(imported) << imported.error();
  const Playlist& p = imported->playlist;
  // The import is a new playlist: it has its own id, is private although the shared one was not,
  // and has neither cover nor track keys.
  EXPECT_NE(p.id, id);
  EXPECT_EQ(p.name, "Mix");
  EXPECT_EQ(p.kind, "album");
  EXPECT_EQ(p.visibility, "private");
  EXPECT_FALSE(p.has_cover);
  ASSERT_EQ(p.tracks.size(), 3u);
  EXPECT_EQ(p.tracks[0].yt, std::optional<std::string>("x1"));
  // The code carries no thumbnails, so the address is built from the shared id.
  EXPECT_EQ(p.tracks[0].thumbnail, std::optional<std::string>("https://i.ytimg.com/vi/x1/hqdefault.jpg"));
  EXPECT_EQ(p.tracks[0].key, nullopt);
  EXPECT_EQ(p.tracks[0].added_at, 1'700'000'009u);
  EXPECT_EQ(p.tracks[2].yt, nullopt);
  EXPECT_EQ(stored().back().id, p.id);
  EXPECT_EQ(rows("playlists.json").size(), 2u);
}

TEST_F(Playlists, AShareCodeCarriesAtMost300Tracks) {
  std::vector<PlaylistTrack> tracks;
  for (int i = 0; i < 301; ++i) tracks.push_back(track("t" + std::to_string(i)));
  const std::string id = make("P", tracks).id;
  (**store_of(playlists_)->lock()).playlists[0].visibility = "link";
  auto shared = parse_share_code(*commands().playlist_share_code(id));
  ASSERT_EQ(shared->t.size(), 300u);
  // The first 300 are kept. Titles count from zero, so the last one is t299 and t300 is cut
  // without an error.
  EXPECT_EQ(shared->t.back().title, "t299");
}

TEST(ShareCodes, Refusals) {
  const std::string valid = R"({"v":1,"n":"N","d":"","k":"playlist","t":[]})";
  const std::string corrupt = "код повреждён";
  const std::string newer = "этот код сделан более новой версией Corvash";
  const std::string not_code = "это не код плейлиста Corvash";
  std::string exact(600'000 - code_of(valid).size() + 6, ' ');  // padding inside the JSON keeps it valid
  // Every 3 bytes become 4 characters, so 450,000 bytes of JSON give exactly 600,000. The spaces
  // after the object are valid JSON and only bring it to that size.
  const std::string at_limit_json = valid + std::string((600'000 / 4 * 3) - valid.size(), ' ');
  struct Case {
    std::string code;
    std::string want;
  };
  // The prefix is matched with case, and base64url takes neither padding, "+" nor line breaks. The
  // JSON is decoded in full before the version is looked at, so a version 2 code with tracks of
  // another shape is corrupt, not newer. A repeated or missing field is refused, an unknown one is
  // ignored, and the object may also come as an array. A track has exactly four items, and its
  // duration must be an integer: 1.0 is refused.
  const std::vector<Case> cases = {
      {"tvln1-" + code_of(valid).substr(6), not_code},
      {"TVLN", not_code},
      {"TVLN1-", corrupt},
      {code_of(valid).insert(10, "\n"), corrupt},
      {code_of(valid) + "==", corrupt},
      {code_of(valid).replace(8, 1, "+"), corrupt},
      {"TVLN1-" + std::string(600'001, 'A'), "код слишком большой"},
      {code_of(at_limit_json), "ok"},
      {code_of(R"({"v":2,"n":"N","d":"","k":"","t":[]})"), newer},
      {code_of(R"({"v":0,"n":"N","d":"","k":"","t":[]})"), newer},
      {code_of(R"({"v":1,"n":"N","k":"","t":[]})"), corrupt},
      {code_of(R"({"v":1,"n":"N","n":"M","d":"","k":"","t":[]})"), corrupt},
      {code_of(R"({"v":1,"n":"N","d":"","k":"","t":[],"extra":{"x":[1]}})"), "ok"},
      {code_of(R"([1,"N","","",[["a","b",null,1]]])"), "ok"},
      {code_of(R"({"v":2,"n":"N","d":"","k":"","t":[{"title":"a"}]})"), corrupt},
      {code_of(R"({"v":1,"n":"N","d":"","k":"","t":[["a","b",null]]})"), corrupt},
      {code_of(R"({"v":1,"n":"N","d":"","k":"","t":[["a","b",null,1,2]]})"), corrupt},
      {code_of(R"({"v":1,"n":"N","d":"","k":"","t":[["a","b",null,1.0]]})"), corrupt},
      {code_of(R"({"v":1,"n":null,"d":"","k":"","t":[]})"), corrupt},
      {code_of("{\"v\":1,\"n\":\"\xff\",\"d\":\"\",\"k\":\"\",\"t\":[]}"), corrupt},
      {code_of(valid + " x"), corrupt},
  };
  // The limit leaves out the six characters of the prefix, so this code of 600,006 must pass while
  // 600,001 characters after the prefix are too many.
  ASSERT_EQ(code_of(at_limit_json).size(), 600'006u);
  for (const Case& c : cases) {
    EXPECT_EQ(err(parse_share_code(c.code)), c.want) << c.code.substr(0, 60);
  }
}

TEST_F(Playlists, ImportingCleansTheCodesTexts) {
  std::string entries;
  for (int i = 0; i < 400; ++i) {
    if (!entries.empty()) entries += ",";
    // The first ten titles are blank, to show whether blank tracks are dropped before or after the
    // cut to 300.
    std::string title = i < 10 ? " " : "t" + std::to_string(i);
    entries += R"([")" + title + R"(","a",null,1])";
  }
  auto many = commands().playlist_import_code(
      code_of(R"({"v":1,"n":"   ","d":")" + std::string(700, 'd') + R"(","k":"Album","t":[)" + entries + "]}"));
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ(many->playlist.name, "Плейлист друга");
  EXPECT_EQ(many->playlist.kind, "playlist");
  EXPECT_EQ(many->playlist.description.size(), 600u);
  // The cut comes first: of the first 300 entries ten are blank, which leaves 290. Dropping the
  // blanks first would have left 300.
  EXPECT_EQ(many->playlist.tracks.size(), 290u);

  // An id with 21 characters, a dot or letters outside ASCII is dropped, but the track stays and
  // simply has no id or thumbnail.
  auto ids = commands().playlist_import_code(code_of(
      R"({"v":1,"n":"N","d":"","k":"","t":[["a","x","123456789012345678901",0],["b","x","a.b",0],)"
      R"(["c","x","ёж",0],["d","x","",-2],["d","x","",-2]]})"));
  ASSERT_TRUE(ids) << ids.error();
  const auto& t = ids->playlist.tracks;
  ASSERT_EQ(t.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t[i].yt, nullopt);
    EXPECT_EQ(t[i].thumbnail, nullopt);
  }
  // An empty id passes the check and is kept as it is, so the thumbnail address is built around
  // nothing.
  EXPECT_EQ(t[3].yt, std::optional<std::string>(""));
  EXPECT_EQ(t[3].thumbnail, std::optional<std::string>("https://i.ytimg.com/vi//hqdefault.jpg"));
  EXPECT_EQ(t[3].duration_secs, -2);
  // Equal tracks both stay: an import does not look for duplicates as playlist_add does.
  EXPECT_EQ(t[3], t[4]);
}

TEST_F(Playlists, AFailedImportSavesNothing) {
  set_version(1);
  EXPECT_EQ(err(commands().playlist_import_code(code_of(R"({"v":1,"n":"N","d":"","k":"","t":[]})"))),
            "Unsupported library schema");
  // The new playlist must not stay in memory when its row was refused.
  EXPECT_TRUE(stored().empty());
}

}  // namespace
}  // namespace desktop
