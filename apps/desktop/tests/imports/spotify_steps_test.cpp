// The three steps of a Spotify import: the preview against the offline
// copies, the online versions of one song (MusicBrainz on a loopback fake),
// and the confirm that makes or updates the list's job and its playlist.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "catalogue/fake_services.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "desktop/imports/import_export.hpp"
#include "desktop/imports/import_worker.hpp"
#include "desktop/imports/spotify_import.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/playlists.hpp"
#include "library/library_test_support.hpp"
#include "platform/testkit/eventually.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::err;
using testing::Row;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An export of one playlist of (artist, title) songs, a saved-songs list
// first when `saved` has any.
std::string export_of(const std::vector<std::pair<std::string, std::string>>& songs, std::string name = "P",
                      std::string uri = "p1", const std::vector<std::pair<std::string, std::string>>& saved = {}) {
  // The values go into the JSON text without escaping, so names and titles given here must hold no
  // quotes or backslashes.
  std::string tracks;
  // The uri of a saved song ends in the length of its title: "Back In Black" has 13 characters and
  // becomes spotify:track:13. Two saved titles of one length would share a uri.
  for (const auto& [artist, title] : saved)
    tracks += fmt::format(R"({}{{"artist":"{}","track":"{}","uri":"spotify:track:{}"}})", tracks.empty() ? "" : ",",
                          artist, title, title.size());
  std::string items;
  // These songs carry no uri, so their identities come from the folded artist and title.
  for (const auto& [artist, title] : songs)
    items += fmt::format(R"({}{{"track":{{"trackName":"{}","artistName":"{}"}},"localTrack":null}})",
                         items.empty() ? "" : ",", title, artist);
  return fmt::format(R"({{"tracks":[{}],"playlists":[{{"name":"{}","uri":"spotify:playlist:{}","items":[{}]}}]}})",
                     tracks, name, uri, items);
}

// Holds what the preview and confirm tests share: offline copies to match against and an export
// file to read.
class SpotifySteps : public testing::StoresTest {
 protected:
  // An offline copy with its audio in the offline folder.
  void keep(const std::string& key, const std::string& artist, const std::string& title, std::int64_t secs = 200) {
    // A copy needs its audio as well as its row to be offered; the preview test removes one file
    // to show this.
    write_file(audio_cache_dir() / (key + ".mp3"), "audio");
    ASSERT_EQ(err(save_offline_track(app(), SavedTrack{key, title, artist, "https://i.example/" + key, secs, {}})), "ok");
  }
  fs::path file(const std::string& text) {
    // The path is the same for each call, so a new export replaces the one written before it.
    const fs::path path = data() / "export.json";
    write_file(path, text);
    return path;
  }
};

// ---- the preview ----

TEST_F(SpotifySteps, PreviewListsEverySongWithItsOfflineCopies) {
  // The copies are saved in this order, acdc1 before acdc2, and the preview lists them the other
  // way round.
  keep("yt-acdc1", "ACDC", "Back in Black");
  keep("yt-other", "Band", "Other");
  keep("yt-acdc2", "AC DC", "Back In Black!");
  // Е and Ё are different letters to the identity key, so this copy is not offered for "Ёлка".
  keep("yt-elka", "Дети", "Елка");
  keep("yt-gone", "Gone", "Song");
  keep("yt-blocked", "Blocked", "Song");
  // The row stays in the library but its audio is gone, so the song shows no match.
  fs::remove(offline_dir() / "yt-gone.mp3");
  // A blacklisted key is held back from the matches although its row and audio are both there.
  blacklist_store().entries.push_back({"b", std::string("yt-blocked"), "Song", "Blocked", std::nullopt});

  // "Back In Black" is both a saved song and a playlist song. Its identities differ, a uri in one
  // list and a folded key in the other, yet both must get the same two copies.
  const std::string text = export_of({{"AC/DC", "Back In Black"}, {"Дети", "Ёлка"}, {"Gone", "Song"}, {"Blocked", "Song"}},
                                     "P", "p1", {{"AC/DC", "Back In Black"}});
  auto preview = preview_spotify_export(app(), file(text), blacklist_);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->version, base::hex_lower(base::sha256(text)));
  const std::string copy1 =
      R"({"key":"yt-acdc1","title":"Back in Black","artist":"ACDC","thumbnail":"https://i.example/yt-acdc1","duration_secs":200})";
  const std::string copy2 =
      R"({"key":"yt-acdc2","title":"Back In Black!","artist":"AC DC","thumbnail":"https://i.example/yt-acdc2","duration_secs":200})";
  // The saved songs first (with uri identities); copies in the library's
  // stored order (newest first), the same copy under every song that has
  // its identity key.
  EXPECT_EQ(base::json::to_string(*preview),
            fmt::format(R"({{"version":"{}","lists":[)"
                        R"({{"id":"{}","name":"Spotify · Любимые песни","description":null,)"
                        R"("tracks":[{{"identity":"spotify:track:13#1","artist":"AC/DC","title":"Back In Black"}}],)"
                        R"("matches":[[{},{}]]}},)"
                        R"({{"id":"{}","name":"P","description":null,"tracks":[)"
                        R"({{"identity":"acdc|backinblack#1","artist":"AC/DC","title":"Back In Black"}},)"
                        R"({{"identity":"дети|ёлка#1","artist":"Дети","title":"Ёлка"}},)"
                        R"({{"identity":"gone|song#1","artist":"Gone","title":"Song"}},)"
                        R"({{"identity":"blocked|song#1","artist":"Blocked","title":"Song"}}],)"
                        R"("matches":[[{},{}],[],[],[]]}}]}})",
                        preview->version, preview->lists[0].id, copy2, copy1, preview->lists[1].id, copy2, copy1));
}

TEST_F(SpotifySteps, PreviewFailsWholeOnFileOrLibraryErrors) {
  EXPECT_EQ(err(preview_spotify_export(app(), (data() / "none.json").string(), blacklist_)),
            "Не удалось открыть файл: No such file or directory (os error 2)");
  EXPECT_EQ(err(preview_spotify_export(app(), file(R"({"playlists":[]})"), blacklist_)),
            "В файле Spotify нет музыкальных плейлистов или сохранённых песен");
  // Makes the library look as if it needs a migration. The preview must then fail, because lists
  // without matches would wrongly say that no song has a copy.
  set_version(1);
  EXPECT_EQ(err(preview_spotify_export(app(), file(export_of({{"A", "B"}})), blacklist_)), "Library migration required");
}

// ---- the candidates ----

MatchCandidate candidate(std::string id, std::string title, MatchKind kind, std::int64_t secs = 200) {
  // Artist and confidence are fixed, so the tests differ in id, title, kind and length alone.
  MatchCandidate c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.artist = "X";
  c.duration_secs = secs;
  c.confidence = 90;
  c.match_kind = kind;
  return c;
}

// Turns a failure into one entry beginning with "error: ", so a single matcher can check either
// outcome.
std::vector<std::string> ids(const base::Result<std::vector<MatchCandidate>>& found) {
  if (!found) return {"error: " + found.error()};
  std::vector<std::string> out;
  for (const auto& c : *found) out.push_back(c.id);
  return out;
}

// The all-source search scripted by query text, MusicBrainz on a loopback
// fake, and a spacing stamp and clock of the test's own.
class SpotifyCandidates : public ::testing::Test {
 protected:
  // The route is in place before the server starts, and it reads the reply under the lock because
  // the server answers on a thread of its own.
  SpotifyCandidates() {
    musicbrainz_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      musicbrainz_.record(req);
      std::lock_guard lock(mutex_);
      res.status = mb_status_;
      res.set_content(mb_body_, "application/json");
    });
    musicbrainz_.start();
    search_.all_sources = [this](std::string_view query, std::optional<std::int64_t> expected)
        -> base::Result<std::vector<MatchCandidate>> {
      std::lock_guard lock(mutex_);
      // Noted before the blank check, so a refused query is on record too. A missing expected
      // length and a length of 0 both show as [0].
      queries_.push_back(fmt::format("{} [{}]", query, expected.value_or(0)));
      if (base::text::trim(query).empty()) return base::fail(std::string(kEmptyQuery));
      auto found = results_.find(std::string(query));
      // A query the test has not scripted finds nothing, which the search reports as an error and
      // not as an empty list.
      if (found == results_.end()) return base::fail(std::string(kNothingFound));
      return found->second;
    };
  }

  void results(const std::string& query, base::Result<std::vector<MatchCandidate>> r) {
    std::lock_guard lock(mutex_);
    results_.insert_or_assign(query, std::move(r));
  }
  void musicbrainz(std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    mb_body_ = std::move(body);
    mb_status_ = status;
  }
  // The length goes into the JSON as it is, so a case can pass "null" as well as a number of
  // milliseconds.
  static std::string recordings(const std::vector<std::tuple<std::string, std::string, std::string>>& found) {
    std::string out;
    for (const auto& [artist, title, length] : found)
      out += fmt::format(R"({}{{"title":"{}","artist-credit":[{{"name":"{}"}}],"length":{}}})", out.empty() ? "" : ",",
                         title, artist, length);
    return R"({"count":1,"recordings":[)" + out + "]}";
  }
  // The stamp and clock belong to the fixture, so the spacing carries over between calls in one
  // test and starts anew in the next.
  base::Result<std::vector<MatchCandidate>> find(std::string_view artist, std::string_view title) {
    return find_spotify_candidates(search_, artist, title, MusicBrainzSpacing{stamp_, clock_});
  }
  std::vector<std::string> queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  std::size_t requests() { return musicbrainz_.count(); }

  std::mutex mutex_;
  std::map<std::string, base::Result<std::vector<MatchCandidate>>> results_;
  std::vector<std::string> queries_;
  std::string mb_body_ = R"({"recordings":[]})";
  int mb_status_ = 200;
  testing::FakeServices musicbrainz_{{"musicbrainz.org"}};
  TrackSearch search_;
  MusicBrainzStamp stamp_;
  base::ManualClock clock_{1'700'000'000'000};
};

TEST_F(SpotifyCandidates, AnExactMatchAnswersAtOnce) {
  // The exact match is sixth, past the five that are returned. It still ends the search at once,
  // although it does not appear in the reply itself.
  results("A Song", std::vector<MatchCandidate>{
                        candidate("s1", "Song", MatchKind::Similar), candidate("s2", "Song (Live)", MatchKind::Similar),
                        candidate("s3", "Song", MatchKind::Similar), candidate("s4", "Song", MatchKind::Similar),
                        candidate("s5", "Song", MatchKind::Similar), candidate("e6", "Song", MatchKind::Exact),
                        candidate("s7", "Song", MatchKind::Similar)});
  EXPECT_THAT(ids(find("A", "Song")), ElementsAre("s1", "s2", "s3", "s4", "s5"));
  EXPECT_EQ(requests(), 0u);
  // Without a request the stamp stays unset, so the next song may ask at once.
  EXPECT_FALSE(**stamp_.lock());
  EXPECT_THAT(queries(), ElementsAre("A Song [0]"));
}

TEST_F(SpotifyCandidates, MusicBrainzFormSearchedWithItsLength) {
  // The first search fails under the spelling from the export, and the second has results under
  // the spelling that MusicBrainz gives.
  results("a/b x.y.z.", base::fail(std::string("Поиск не удался")));
  results("A/B x.y.z.", std::vector<MatchCandidate>{candidate("m1", "x.y.z.", MatchKind::Similar, 205),
                                                    candidate("far", "x.y.z.", MatchKind::Similar, 230)});
  // The first two recordings are the same song once case and punctuation are set aside, and the
  // third has another artist. Their lengths are cut to whole seconds, 200 and 212, which is close
  // enough to agree; the first one supplies the spelling and the expected length 200.
  musicbrainz(recordings({{"A/B", "x.y.z.", "200999"}, {"a b", "X Y Z", "212999"}, {"Other", "x.y.z.", "1"}}));
  // The first search's error is not reported when the second one finds.
  EXPECT_THAT(ids(find("a/b feat. Guest", "x.y.z.")), ElementsAre("m1"));
  EXPECT_THAT(queries(), ElementsAre("a/b x.y.z. [0]", "A/B x.y.z. [200]"));
  const auto seen = musicbrainz_.seen();
  ASSERT_EQ(seen.size(), 1u);
  // Slash and dots are sent as spaces, so "x.y.z." keeps a space at its end.
  EXPECT_EQ(seen[0].target, "/ws/2/recording?query=recording%3A%22x+y+z+%22+AND+artist%3A%22a+b%22&fmt=json&limit=8");
  EXPECT_EQ(testing::header_of(seen[0], "User-Agent"),
            fmt::format(fmt::runtime(kMusicBrainzUserAgentFormat), kMusicBrainzContact));
}

TEST_F(SpotifyCandidates, OnlyOneUnambiguousRecordingCorrectsTheSearch) {
  // Similar and not Exact, so the lookup goes on to MusicBrainz in each case below.
  results("A Song", std::vector<MatchCandidate>{candidate("first", "Song", MatchKind::Similar)});
  // A second entry in queries means that the recording was accepted as a correction; a single one
  // means that the answer was ignored.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::string> queries;
  };
  // Lengths of 200 and 212 s count as one recording, while 200 and 213 s leave the song ambiguous.
  // A recording by another artist or without a length is passed over and does not spoil the one
  // that fits. 999 ms is cut to 0 s but is still a length, so a second search follows.
  const Case cases[] = {
      {"200 and 212 s", 200, recordings({{"A", "Song", "200000"}, {"a", "song", "212999"}}), {"A Song [0]", "A Song [200]"}},
      {"200 and 213 s", 200, recordings({{"A", "Song", "200000"}, {"A", "Song", "213000"}}), {"A Song [0]"}},
      {"others passed over", 200, recordings({{"B", "Song", "1000"}, {"A", "Song", "null"}, {"A", "Song", "90000"}}),
       {"A Song [0]", "A Song [90]"}},
      {"no length", 200, recordings({{"A", "Song", "null"}}), {"A Song [0]"}},
      {"under a second", 200, recordings({{"A", "Song", "999"}}), {"A Song [0]", "A Song [0]"}},
      {"status 503", 503, recordings({{"A", "Song", "200000"}}), {"A Song [0]"}},
      {"status 302 read as an answer", 302, recordings({{"A", "Song", "200000"}}), {"A Song [0]", "A Song [200]"}},
      {"no recordings", 200, R"({"count":0})", {"A Song [0]"}},
      {"trailing text", 200, recordings({{"A", "Song", "200000"}}) + " x", {"A Song [0]"}},
      {"an array", 200, "[[]]", {"A Song [0]"}},
  };
  for (const Case& c : cases) {
    // Moves past the one-second spacing. Otherwise the request would be skipped and the later
    // cases would pass or fail without their body being read.
    clock_.advance(1s);
    musicbrainz(c.body, c.status);
    { std::lock_guard lock(mutex_); queries_.clear(); }
    // The second search finds the same "first" again or nothing: the reply
    // is the first search's either way.
    EXPECT_THAT(ids(find("A", "Song")), ElementsAre("first")) << c.name;
    EXPECT_EQ(queries(), c.queries) << c.name;
  }
}

TEST_F(SpotifyCandidates, RequestsASecondApartAndNeverWaiting) {
  musicbrainz(recordings({{"A", "Song", "200000"}}));
  find("A", "Song");
  // One millisecond short of a second, so the call goes without MusicBrainz instead of waiting for
  // its turn.
  clock_.advance(999ms);
  find("A", "Song");
  EXPECT_EQ(requests(), 1u);
  // Now exactly one second has passed since the first request. The skipped call must not have
  // moved the stamp, or this one would be too soon as well.
  clock_.advance(1ms);
  find("A", "Song");
  EXPECT_EQ(requests(), 2u);
  // A stamp ahead of the clock counts as too soon, and stays.
  const auto ahead = clock_.monotonic() + 5s;
  **stamp_.lock() = ahead;
  find("A", "Song");
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(**stamp_.lock(), ahead);
  // A blank artist or title asks nothing and leaves the stamp.
  clock_.advance(10s);
  // The clock is now 5 s past the stamp, so the spacing would allow a request; the blank field
  // alone prevents it.
  find("  ", "Song");
  find("A", " ");
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(**stamp_.lock(), ahead);
}

TEST_F(SpotifyCandidates, FirstSearchErrorsPassedOrEmptied) {
  std::vector<MatchCandidate> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(candidate("c" + std::to_string(i), "Song", MatchKind::Similar));
  results("A Song", seven);
  results("A Broken", base::fail(std::string("Поиск не удался")));
  // Without an exact match the reply is cut to five of the seven too, in the order of the search.
  EXPECT_THAT(ids(find("A", "Song")), ElementsAre("c0", "c1", "c2", "c3", "c4"));
  clock_.advance(1s);
  // MusicBrainz knows no recording here, so there is no second search to make up for the failed
  // first one, and its error is passed on.
  EXPECT_THAT(ids(find("A", "Broken")), ElementsAre("error: Поиск не удался"));
  clock_.advance(1s);
  // Finding nothing is an ordinary answer and comes back as an empty list, unlike the failure
  // above.
  EXPECT_THAT(ids(find("A", "Nothing")), IsEmpty());
  clock_.advance(1s);
  EXPECT_THAT(ids(find("", " ")), ElementsAre("error: Пустой запрос"));
  // Song, Broken and Nothing made one request each; the blank song made none.
  EXPECT_EQ(requests(), 3u);
}

// ---- the confirm ----

// "status key error preferred-id", "-" for what is absent.
std::string show(const ImportTrack& t) {
  // The JSON form of the status is a quoted string, so its first and last characters are cut off.
  std::string status = base::json::to_string(t.status);
  return fmt::format("{} {} {} {}", status.substr(1, status.size() - 2), t.key.value_or("-"), t.error.value_or("-"),
                     t.preferred ? t.preferred->id : "-");
}

// Confirms an export again and again on one set of offline copies, and reads back the stored job
// and the playlist that belongs to it.
class SpotifyConfirm : public SpotifySteps {
 protected:
  void SetUp() override {
    // The copies give the four songs their different starts: One and Four have one match each and
    // are taken without asking, Two has two and needs a choice, and Three has none and is left to
    // download.
    SpotifySteps::SetUp();
    keep("yt-one", "A", "One");
    keep("yt-two1", "A", "Two");
    keep("yt-two2", "A", "two!");
    keep("yt-four", "B", "Four");
  }

  // Reads `text` as the export and confirms its playlist.
  base::Result<ImportSummary> confirm(const std::string& text, std::string_view selections = "[]") {
    const fs::path path = file(text);
    // Read just before the confirm to get the version it asks for, so this helper does not run
    // into the check for a changed file.
    auto exported = read_spotify_export(path);
    if (!exported) return base::fail(exported.error());
    auto chosen = base::json::from_str<std::vector<Selection>>(selections);
    if (!chosen) return base::fail(chosen.error());
    // The playlist comes after any saved songs, so it is the last list. The id is kept before the
    // confirm is tried, so job() and playlist_tracks() look at this list even if the confirm is
    // refused.
    list_id_ = exported->lists.back().id;
    return spotify_import_confirm(app(), jobs_, path.string(), exported->version, list_id_, std::move(*chosen),
                                  library());
  }
  ImportList job() {
    auto found = find_import_job(app(), list_id_);
    EXPECT_TRUE(found) << found.error();
    return found ? *found : ImportList{};
  }
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const ImportTrack& t : job().tracks) out.push_back(show(t));
    return out;
  }
  // Needs a confirm beforehand, which sets list_id_. Entries past the end of identities get none.
  void add_playlist(std::size_t entries, const std::vector<std::string>& identities = {}) {
    auto guard = lock_playlists(playlists_);
    EXPECT_TRUE(guard);
    Playlist playlist;
    // This id ties a playlist to its import, and a later confirm looks for it to add new songs.
    playlist.id = "import-" + list_id_;
    for (std::size_t i = 0; i < entries; ++i)
      playlist.tracks.push_back(PlaylistTrack{{}, "t", "a", {}, {}, 0, 1, i < identities.size() ? std::optional(identities[i]) : std::nullopt});
    (**guard).playlists.push_back(std::move(playlist));
    EXPECT_EQ(err(save_playlists(**guard)), "ok");
  }
  // Returns a copy made while the playlists are locked; a missing playlist gives an empty list.
  std::vector<PlaylistTrack> playlist_tracks() {
    auto guard = lock_playlists(playlists_);
    for (const Playlist& p : (**guard).playlists)
      if (p.id == "import-" + list_id_) return p.tracks;
    return {};
  }

  // Must stay above text_, which is built from it when the fixture is made.
  const std::vector<std::pair<std::string, std::string>> songs_ = {{"A", "One"}, {"A", "Two"}, {"A", "Three"}, {"B", "Four"}};
  const std::string text_ = export_of(songs_);
  std::string list_id_;
  ImportJobs jobs_;
};

// How show() prints a song that has several offline copies and no choice among them.
const std::string kChoose = "failed - Выберите версию записи в предпросмотре Spotify -";

TEST_F(SpotifyConfirm, EachChoiceOfAFirstConfirm) {
  // A source to download from, as the choice of an online version sends it; its id shows up as the
  // last word of a track.
  const std::string v = R"({"kind":"youtube","id":"v","title":"T","artist":"A"})";
  struct Case {
    std::string selections;
    std::vector<std::string> tracks;
  };
  // Choices count songs from 0. The first row has none, so its result is what the matches alone
  // decide. In the last row indexes 4 and 99 lie outside the four songs and are ignored, even
  // though their copy does not exist.
  const Case cases[] = {
      {"[]", {"ready yt-one - -", kChoose, "pending - - -", "ready yt-four - -"}},
      // Neither field: the new track stays as made, unmatched.
      {R"([{"index":0}])", {"pending - - -", kChoose, "pending - - -", "ready yt-four - -"}},
      {R"([{"index":1,"local_key":"yt-two2"}])",
       {"ready yt-one - -", "ready yt-two2 - -", "pending - - -", "ready yt-four - -"}},
      // The offline copy wins over a source beside it.
      {R"([{"index":1,"local_key":"yt-two1","source":)" + v + "}]",
       {"ready yt-one - -", "ready yt-two1 - -", "pending - - -", "ready yt-four - -"}},
      {R"([{"index":2,"source":)" + v + "}]",
       {"ready yt-one - -", kChoose, "pending - - v", "ready yt-four - -"}},
      {R"([{"index":0,"source":)" + v + "}]", {"pending - - v", kChoose, "pending - - -", "ready yt-four - -"}},
      // The later choice of one index wins, in either form.
      {R"([{"index":1,"local_key":"yt-two1"},[1,null,"yt-two2"]])",
       {"ready yt-one - -", "ready yt-two2 - -", "pending - - -", "ready yt-four - -"}},
      {R"([{"index":4,"local_key":"gone"},{"index":99,"local_key":"gone"}])",
       {"ready yt-one - -", kChoose, "pending - - -", "ready yt-four - -"}},
  };
  for (const Case& c : cases) {
    auto made = confirm(text_, c.selections);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(shown(), c.tracks) << c.selections;
    EXPECT_EQ(made->total, 4u);
    // Without the stored job the next row is a first confirm again, not an update.
    ASSERT_EQ(err(delete_library_row(data(), "imports", list_id_)), "ok");
  }

  // A copy that is an offline key but not among the song's matches refuses
  // the whole confirm.
  const std::int64_t revision_before = revision("imports");
  // The choice for song 0 is fine, but the one for song 3 names a copy of another song, and that
  // refuses both.
  EXPECT_EQ(err(confirm(text_, R"([{"index":0},{"index":3,"local_key":"yt-one"}])")), "Выбранная запись больше не доступна");
  EXPECT_EQ(err(confirm(text_, R"([{"index":2,"local_key":"yt-one"}])")), "Выбранная запись больше не доступна");
  EXPECT_THAT(rows("imports"), IsEmpty());
  // An unchanged revision shows that nothing was written, not even something taken back
  // afterwards.
  EXPECT_EQ(revision("imports"), revision_before);
}

TEST_F(SpotifyConfirm, TheJobOfAFirstConfirm) {
  auto made = confirm(text_);
  ASSERT_TRUE(made) << made.error();
  const ImportList stored = job();
  EXPECT_EQ(stored.id, list_id_);
  EXPECT_EQ(stored.name, "P");
  EXPECT_EQ(stored.source, (data() / "export.json").string());
  EXPECT_EQ(stored.created_at, 1'700'000'000u);
  EXPECT_EQ(stored.min_folder_tracks, 2u);
  ASSERT_EQ(stored.tracks.size(), 4u);
  EXPECT_EQ(stored.tracks[1].index, 2u);  // choices count from 0, stored tracks from 1
  EXPECT_EQ(stored.tracks[1].source_identity, "a|two#1");
  EXPECT_EQ(stored.tracks[0].folder, "A");
  // The artist A has three songs, which reaches the minimum of 2 and makes a folder; B has one and
  // goes to the shared kind of folder.
  EXPECT_EQ(stored.tracks[3].folder, "Разное · B");
  // The song took the offline copy, and its picture came along with it.
  EXPECT_EQ(stored.tracks[0].thumbnail, "https://i.example/yt-one");
  EXPECT_EQ(*made, summarize_import_job(stored, false));
  // One and Four are ready and Two failed for want of a choice. Three is pending and counts as
  // neither.
  EXPECT_EQ(made->ready, 2u);
  EXPECT_EQ(made->failed, 1u);
}

TEST_F(SpotifyConfirm, AReconfirmKeepsWhatTheJobAchieved) {
  ASSERT_EQ(err(confirm(text_, R"([{"index":1,"local_key":"yt-two1"},{"index":2,"source":{"kind":"youtube","id":"v3","title":"Three","artist":"A"}}])")), "ok");
  ImportList before = job();
  // These values could not come from the export or from a new job, so finding them later proves
  // that they were kept.
  before.created_at = 5;
  before.min_folder_tracks = 3;
  before.tracks[0].title = "One (as stored)";
  before.tracks[3].thumbnail = "kept";
  before.tracks[3].status = ImportStatus::Failed;
  ASSERT_EQ(err(save_import_job(app(), before, library())), "ok");
  // The chosen copy went away; a copy of "Three" appeared.
  ASSERT_EQ(err(delete_library_row(data(), "offline", "yt-two1")), "ok");
  keep("yt-three", "A", "Three");

  // The playlist's uri is unchanged, so the id is too, and the new name and the fifth song update
  // the stored job.
  auto songs = songs_;
  songs.push_back({"C", "Five"});
  auto made = confirm(export_of(songs, "P renamed"),
                      R"([{"index":0,"source":{"kind":"youtube","id":"one","title":"One","artist":"A"}}])");
  ASSERT_TRUE(made) << made.error();
  const ImportList after = job();
  EXPECT_EQ(after.created_at, 5u);
  EXPECT_EQ(after.min_folder_tracks, 3u);
  EXPECT_EQ(after.name, "P renamed");
  EXPECT_EQ(after.tracks[0].title, "One (as stored)");
  EXPECT_THAT(shown(), ElementsAre("ready yt-one - one",        // its source is the copy it has
                                   "ready yt-two2 - -",          // re-matched to the one copy left
                                   "pending - - v3",             // keeps the reference, not matched
                                   "failed yt-four - -",          // its key is still an offline copy
                                   "pending - - -"));
  // The failed track keeps its status and picture although a matching copy exists; a confirm does
  // not undo what is already known about it.
  EXPECT_EQ(after.tracks[3].thumbnail, "kept");
  EXPECT_EQ(after.tracks[4].index, 5u);
  // A different source than the copy it holds makes the track pending.
  ASSERT_EQ(err(confirm(export_of(songs, "P renamed"),
                        R"([{"index":0,"source":{"kind":"audius","id":"one","title":"One","artist":"A"}}])")), "ok");
  // The id is the same as before but the kind is not. The copy yt-one belongs to the youtube
  // source, so it cannot stand for this one and the track loses its key.
  EXPECT_EQ(show(job().tracks[0]), "pending - - one");
}

TEST_F(SpotifyConfirm, NewSongsJoinTheJobsPlaylistOnce) {
  // A first confirm writes no playlist, even one of its id.
  ASSERT_EQ(err(confirm(text_)), "ok");
  add_playlist(2, {"a|one#1", "elsewhere"});
  // The playlist stays while the job goes, so the next confirm is a first one that finds a
  // playlist of its id.
  ASSERT_EQ(err(delete_library_row(data(), "imports", list_id_)), "ok");
  ASSERT_EQ(err(confirm(text_)), "ok");
  EXPECT_EQ(playlist_tracks().size(), 2u);

  auto songs = songs_;
  // One new song goes in front of the known ones and one after them, to show that new songs are
  // found by identity and not by position.
  songs.insert(songs.begin(), {"C", "Zero"});
  songs.push_back({"C", "Five"});
  ASSERT_EQ(err(confirm(export_of(songs))), "ok");
  const auto tracks = playlist_tracks();
  // Two entries were there and two songs are new to the job. Two, Three and Four are missing from
  // the playlist as well but are not added, because the job already knew them.
  ASSERT_EQ(tracks.size(), 4u);
  EXPECT_EQ(tracks[2].title, "Zero");
  EXPECT_EQ(tracks[2].import_identity, "c|zero#1");
  EXPECT_EQ(tracks[2].added_at, 1'700'000'000u);
  EXPECT_EQ(tracks[3].import_identity, "c|five#1");
  // Confirmed again, nothing is new.
  ASSERT_EQ(err(confirm(export_of(songs))), "ok");
  EXPECT_EQ(playlist_tracks().size(), 4u);
}

TEST_F(SpotifyConfirm, ThePlaylistLimitStoresNoJob) {
  ASSERT_EQ(err(confirm(text_)), "ok");
  const std::vector<Row> stored = rows("imports");
  // Fills the playlist to its limit, so the one new song below would be number 2001.
  add_playlist(2000);
  auto songs = songs_;
  songs.push_back({"C", "Five"});
  EXPECT_EQ(err(confirm(export_of(songs))), "В плейлисте может быть не более 2000 треков");
  // The playlist is refused before the job is stored. Otherwise the job would know the song
  // already, and no later confirm would add it to the playlist.
  EXPECT_EQ(rows("imports"), stored);
  EXPECT_EQ(playlist_tracks().size(), 2000u);

  // Over the limit already: new songs whose identity is there are refused
  // too; a confirm that adds no song goes through.
  {
    // The guard ends with this block, so the playlists are free again when the confirm needs them.
    auto guard = lock_playlists(playlists_);
    (**guard).playlists.back().tracks.push_back(PlaylistTrack{{}, "Five", "C", {}, {}, 0, 1, "c|five#1"});
  }
  EXPECT_EQ(err(confirm(export_of(songs))), "В плейлисте может быть не более 2000 треков");
  // Without a new song the limit is not looked at, even with 2001 entries.
  EXPECT_EQ(err(confirm(text_)), "ok");
  EXPECT_EQ(playlist_tracks().size(), 2001u);
}

TEST_F(SpotifyConfirm, RefusedOnlyWhileThisJobsRunRuns) {
  ASSERT_EQ(err(confirm(text_)), "ok");
  const std::string running_id = list_id_;

  // A real run of the job whose download waits until the test lets it go.
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false, released = false, finished = false;
  ImportRunner runner{.app = app(), .library = library()};
  runner.clock = &clock_;
  runner.get_audio = [&](const ImportTrack& track, bool) -> base::Result<ResolvedTrackAudio> {
    std::unique_lock lock(mutex);
    asked = true;
    changed.notify_all();
    // This wait has no time limit, so the download stays open until release() is called.
    changed.wait(lock, [&] { return released; });
    return ResolvedTrackAudio{"yt-" + track.title, std::nullopt, 100};
  };
  runner.emit = [&](const VkProgress& event) {
    std::lock_guard lock(mutex);
    // Stays true once set, whatever events follow.
    finished = finished || event.finished;
    changed.notify_all();
  };
  runner.sleep = [](std::chrono::milliseconds) {};
  auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };
  // Releases the download when the test is left early by a failed ASSERT; the worker would
  // otherwise wait for good. Declared after the mutex and the condition, it is destroyed before
  // them. A second release at the normal end changes nothing.
  struct Releaser {
    std::function<void()> go;
    ~Releaser() { go(); }
  } releaser{release};

  ASSERT_EQ(err(vk_start(runner, jobs_, running_id, false)), "ok");
  {
    std::unique_lock lock(mutex);
    // Goes on once a download has begun, so the job is surely running when the confirm is tried.
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return asked; }));
  }
  EXPECT_EQ(err(confirm(text_)), "Этот плейлист уже загружается. Дождитесь завершения или остановите загрузку.");
  // Another playlist uri gives another list id, and a run blocks no job but its own.
  EXPECT_EQ(err(confirm(export_of(songs_, "Other", "p2"))), "ok");
  EXPECT_NE(list_id_, running_id);

  release();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return finished; }));
  }
  // The entry leaves the registry after the finishing event, so the event alone does not yet mean
  // that a confirm will be accepted.
  ASSERT_TRUE(platform::testkit::eventually([&] { return (*jobs_.running.lock())->empty(); }));
  EXPECT_EQ(err(confirm(text_)), "ok");
}

TEST_F(SpotifyConfirm, TheFileMustBeTheOnePreviewed) {
  const fs::path path = file(text_);
  auto exported = read_spotify_export(path);
  ASSERT_TRUE(exported);
  const std::string id = exported->lists[0].id;
  // The same bytes written again are the same version.
  write_file(path, text_);
  EXPECT_EQ(err(spotify_import_confirm(app(), jobs_, path.string(), exported->version, id, {}, library())), "ok");
  std::string changed = text_;
  // The closing brace becomes a space and is added again behind it: the JSON means the same, but
  // the bytes and so the version differ.
  changed.back() = ' ';
  write_file(path, changed + "}");
  EXPECT_EQ(err(spotify_import_confirm(app(), jobs_, path.string(), exported->version, id, {}, library())),
            "Файл изменился. Откройте его снова для предпросмотра.");
  // The version now fits the changed file, so the check gets as far as the unknown list id.
  EXPECT_EQ(err(spotify_import_confirm(app(), jobs_, path.string(), base::hex_lower(base::sha256(changed + "}")),
                                       "spotify00", {}, library())),
            "Плейлист не найден");
  EXPECT_EQ(err(spotify_import_confirm(app(), jobs_, (data() / "none.json").string(), exported->version, id, {},
                                       library())),
            "Не удалось открыть файл: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace desktop
