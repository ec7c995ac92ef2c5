// Imports from links and the three steps of a Spotify import, as the front
// end drives them: the services' pages on loopback stand-ins reached by their
// real host names, yt-dlp a stand-in program.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "kelo_harness.hpp"
#include "platform/testkit/fake_program.hpp"
#include "platform/testkit/fake_server.hpp"

namespace e2e {
namespace {

using platform::testkit::FakeProgram;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Pages compares the whole header with this text, so a request that differs in a single character
// gets a 404.
constexpr std::string_view kBrowser =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";

// A body that is not JSON is recorded as a failure, yet the test goes on with a default value,
// because a function that returns a value cannot use ASSERT.
base::json::Value parse(const HttpReply& reply) {
  auto value = base::json::parse(reply.body);
  EXPECT_TRUE(value) << reply.body;
  return value ? *value : base::json::Value();
}

// The "?" makes a missing or non-string field fail the comparison with a readable value instead of
// dereferencing null.
std::string text_of(const base::json::Value& v) { return v.as_string() ? *v.as_string() : "?"; }

// The pages of the services by host and path; a request for anything else,
// or without the browser's user agent, is a 404.
class Pages {
 public:
  // The list is copied into hosts_ before it is moved into pki_; members are initialised in
  // declaration order, so hosts_ has to stay ahead of pki_, and pki_ ahead of the server that is
  // built from it.
  explicit Pages(std::vector<std::string> hosts) : hosts_(hosts), pki_(std::move(hosts)), server_(pki_) {
    server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      std::string host = req.get_header_value("Host");
      // Drops a port from the Host header: "music.apple.com:443" becomes "music.apple.com".
      // Without a colon find() gives npos and the whole name is kept.
      host = host.substr(0, host.find(':'));
      // Noted before the lookup, so requests that end in a 404 appear in seen() too. The target
      // includes the query string, which means a page is found only when its query matches as
      // well.
      seen_.push_back(host + req.target);
      auto found = pages_.find(host + req.target);
      if (found == pages_.end() || req.get_header_value("User-Agent") != kBrowser) return void(res.status = 404);
      res.set_content(found->second, "text/html");
    });
    server_.start();
  }
  // `where` is host and path without a scheme, as in "music.apple.com/ru/…"; adding the same place
  // again replaces its page. The lock is needed because the server is already running by then.
  void add(const std::string& where, std::string body) {
    std::lock_guard lock(mutex_);
    pages_[where] = std::move(body);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::map<std::string, std::string> env() const {
    std::string connect_to;
    for (const auto& host : hosts_)
      connect_to += (connect_to.empty() ? "" : ",") + host + ":443:127.0.0.1:" + std::to_string(server_.port());
    return {{"TAVILUNE_CONNECT_TO", connect_to}, {"TAVILUNE_CA_BUNDLE", pki_.ca_file().string()}};
  }

 private:
  std::vector<std::string> hosts_;
  platform::testkit::TestAuthority pki_;
  // Guards pages_ and seen_, which both the request handler and the test's thread use.
  std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  std::vector<std::string> seen_;
  // Last on purpose: members are destroyed in reverse order, so the server goes before the mutex
  // and the maps its handler reaches through `this`.
  platform::testkit::FakeServer server_;
};

TEST(LinkImports, SpotifyAlbumAndAppleMusicPlaylistBecomeJobs) {
  const std::string id = "4aawyAB9vmqN3uQ7FjRGTy";
  Pages pages({"open.spotify.com", "music.apple.com"});
  pages.add("open.spotify.com/embed/album/" + id,
            R"(<html><script id="__NEXT_DATA__" type="application/json">{"props":{"pageProps":{"state":{"data":)"
            R"({"entity":{"name":"Night","trackList":[{"title":"One","subtitle":"Band"},{"title":"Two","subtitle":"Band, Guest"}]}}}}}})"
            R"(</script></html>)");
  pages.add("music.apple.com/ru/playlist/mine/pl.u-1",
            R"(<script type="application/ld+json">{"name":"Mine","track":[{"name":"S1","byArtist":[{"name":"A"},{"name":"B"}]},)"
            R"({"name":"S2","byArtist":{"name":"C"}}]}</script>)");
  // Declared after `pages`, so the program is gone before the server it talks to.
  Kelo kelo({.env = pages.env()});

  // The locale segment and the query are there to be ignored: the page added above is
  // embed/album/<id>, without either of them.
  const std::string link = "https://open.spotify.com/intl-de/album/" + id + "?si=x";
  // Inside the raw string \n stays a JSON escape, so the program receives a link with a space
  // before it and a space and a newline after it. The job's source below must be the link without
  // them, but with its query.
  auto made = kelo.call("import_from_link", R"({"url":" )" + link + R"( \n"})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto summaries = parse(made);
  ASSERT_EQ(summaries.as_array()->size(), 1u);
  EXPECT_EQ(text_of(summaries[0]["name"]), "Spotify · Night");
  EXPECT_EQ(summaries[0]["total"], base::json::Value(2u));
  EXPECT_EQ(summaries[0]["running"], base::json::Value(false));
  auto job = parse(kelo.call("vk_get", R"({"id":")" + text_of(summaries[0]["id"]) + R"("})"));
  EXPECT_EQ(text_of(job["source"]), link);
  EXPECT_EQ(text_of(job["tracks"][1]["artist"]), "Band, Guest");
  // Only the first of the credited artists names the folder, while the artist field keeps "Band,
  // Guest" in full.
  EXPECT_EQ(text_of(job["tracks"][1]["folder"]), "Band");

  auto apple = kelo.call("import_from_link", R"({"url":"https://music.apple.com/ru/playlist/mine/pl.u-1"})");
  ASSERT_EQ(apple.status, 200) << apple.body;
  EXPECT_EQ(text_of(parse(apple)[0]["name"]), "Apple Music · Mine");
  auto apple_job = parse(kelo.call("vk_get", R"({"id":")" + text_of(parse(apple)[0]["id"]) + R"("})"));
  // byArtist comes as a list for the first song and as a single object for the second; the list is
  // joined with a comma and a space.
  EXPECT_EQ(text_of(apple_job["tracks"][0]["artist"]), "A, B");
  EXPECT_EQ(text_of(apple_job["tracks"][1]["title"]), "S2");

  // An exact list in order: each import fetched one page, and nothing else was requested from
  // these hosts, not even something answered with a 404.
  EXPECT_THAT(pages.seen(), ElementsAre("open.spotify.com/embed/album/" + id, "music.apple.com/ru/playlist/mine/pl.u-1"));
  EXPECT_EQ(parse(kelo.call("vk_list")).as_array()->size(), 2u);
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(LinkImports, VideoSitePlaylistsComeThroughTheTool) {
  // Of the four entries, the null and the private video must be left out, which is why "Other" is
  // expected at index 1 and not 3.
  FakeProgram tool("yt-dlp");
  tool.answer({.out = R"j({"title":"Road trip","entries":[{"title":"Band - Song (Official Video)"},null,)j"
                      R"({"title":"[Private video]"},{"title":"Other","channel":"SingerVEVO"}]})"});
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  auto made = kelo.call("import_from_link", R"({"url":"https://www.youtube.com/playlist?list=PL1"})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto job = parse(kelo.call("vk_get", R"({"id":")" + text_of(parse(made)[0]["id"]) + R"("})"));
  EXPECT_EQ(text_of(job["name"]), "Road trip");
  // "Band - Song (Official Video)" is split at the dash and loses its suffix.
  EXPECT_EQ(text_of(job["tracks"][0]["title"]), "Song");
  // This entry has no artist in its title, so the channel supplies it: "SingerVEVO" becomes
  // "Singer".
  EXPECT_EQ(text_of(job["tracks"][1]["artist"]), "Singer");
  const auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& args = calls[0];
  ASSERT_GE(args.size(), 2u);
  // The link must follow "--", so that the tool takes it as an address and never as an option,
  // whatever it begins with.
  EXPECT_EQ(args[args.size() - 2], "--");
  EXPECT_EQ(args.back(), "https://www.youtube.com/playlist?list=PL1");
  EXPECT_EQ(kelo.terminate(), 0);
}

// An export with the saved songs and one playlist; `extra` songs are added
// to the playlist.
std::string spotify_export(const std::vector<std::string>& extra = {}) {
  // "Kept" is always index 0 and "Song" index 1, with extra titles from index 2 on; the selections
  // and the track checks of the test below rely on these positions. Titles are inserted unescaped,
  // so they must not contain quotes or backslashes.
  std::string items = R"({"track":{"trackName":"Kept","artistName":"Band"},"localTrack":null},)"
                      R"({"track":{"trackName":"Song","artistName":"Band"},"localTrack":null})";
  for (const auto& title : extra)
    items += R"(,{"track":{"trackName":")" + title + R"(","artistName":"Band"},"localTrack":null})";
  return R"({"tracks":[{"artist":"Band","track":"Kept","uri":"spotify:track:1"}],)"
         R"("playlists":[{"name":"Road","uri":"spotify:playlist:r1","items":[)" +
         items + "]}]}";
}

// `selections` is JSON text, not a string value, and goes in without quotes. The version comes
// from the preview, which binds the confirmation to the file contents that preview has read.
std::string confirm_args(const std::string& path, const base::json::Value& preview, const std::string& list,
                         const std::string& selections) {
  return R"({"path":")" + path + R"(","version":")" + text_of(preview["version"]) + R"(","listId":")" + list +
         R"(","selections":)" + selections + "}";
}

TEST(SpotifyImport, PreviewCandidatesConfirmAndAReconfirm) {
  // The answers are set up in the order the test needs them: the audio file for offline_save, then
  // the search result for the candidates.
  FakeProgram tool("yt-dlp");
  tool.answer({.file = "fLaC" + std::string(64, 'x')});  // the offline copy
  std::string found = R"({"entries":[)";
  // Seven results, vid0 to vid6 with durations 200 to 206, are more than the five candidates
  // allowed below, so the limit is really exercised. Doubled braces are literal ones in a fmt
  // format, and the comma precedes every entry except the first.
  for (int i = 0; i < 7; ++i)
    found += fmt::format(R"({}{{"id":"vid{}","title":"Band - Song","channel":"Band","duration":{},"view_count":10,)"
                         R"("webpage_url":"https://www.youtube.com/watch?v=vid{}"}})",
                         i ? "," : "", i, 200 + i, i);
  tool.answer({.out = found + "]}"});
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  // Gives "Kept" a local copy under the key yt-kept_1 before the preview, which has to find it by
  // title and artist, as the export knows nothing of that id.
  auto saved = kelo.call("offline_save", R"({"item":{"kind":"youtube","id":"kept_1","title":"Kept","artist":"Band",)"
                                         R"("duration_secs":201},"alternates":null})");
  ASSERT_EQ(saved.status, 200) << saved.body;

  const fs::path file = kelo.dir() / "Spotify" / "Playlist1.json";
  fs::create_directories(file.parent_path());
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before the preview opens it.
  std::ofstream(file, std::ios::binary) << spotify_export();
  auto preview_reply = kelo.call("spotify_import_preview", R"({"path":")" + file.string() + R"("})");
  ASSERT_EQ(preview_reply.status, 200) << preview_reply.body;
  const auto preview = parse(preview_reply);
  // The saved songs form a list of their own ahead of the playlist.
  ASSERT_EQ(preview["lists"].as_array()->size(), 2u);
  EXPECT_EQ(text_of(preview["lists"][0]["name"]), "Spotify · Любимые песни");
  const auto& road = preview["lists"][1];
  EXPECT_EQ(road["description"], base::json::Value());
  // The first index is the song, the second one of its local matches. A song without a copy keeps
  // its place with an empty array, so positions in `matches` stay in step with the tracks.
  EXPECT_EQ(text_of(road["matches"][0][0]["key"]), "yt-kept_1");
  EXPECT_EQ(road["matches"][1], base::json::Value(base::json::Array{}));
  const std::string list = text_of(road["id"]);

  auto candidates = kelo.call("spotify_import_candidates", R"({"artist":"Band","title":"Song"})");
  ASSERT_EQ(candidates.status, 200) << candidates.body;
  const auto offered = parse(candidates);
  ASSERT_TRUE(offered.as_array());
  EXPECT_GE(offered.as_array()->size(), 1u);
  EXPECT_LE(offered.as_array()->size(), 5u);
  const std::string choice = base::json::to_string(offered[0]);
  EXPECT_THAT(choice, HasSubstr(R"("title":"Song")"));

  // The song without a copy gets the offered version.
  const std::string source =
      R"({"kind":"youtube","id":")" + text_of(offered[0]["id"]) + R"(","title":"Song","artist":"Band"})";
  // Only index 1 is selected. "Kept" is not mentioned and still becomes ready through its local
  // match, hence one ready song out of two.
  auto confirmed = kelo.call("spotify_import_confirm",
                             confirm_args(file.string(), preview, list, R"([{"index":1,"source":)" + source + "}]"));
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(text_of(parse(confirmed)["id"]), list);
  EXPECT_EQ(parse(confirmed)["ready"], base::json::Value(1u));
  auto job = parse(kelo.call("vk_get", R"({"id":")" + list + R"("})"));
  EXPECT_EQ(text_of(job["source"]), file.string());
  EXPECT_EQ(text_of(job["tracks"][0]["status"]), "ready");
  EXPECT_EQ(text_of(job["tracks"][0]["key"]), "yt-kept_1");
  // Choosing a version downloads nothing yet: the song waits as pending and remembers the choice
  // in `preferred`.
  EXPECT_EQ(text_of(job["tracks"][1]["status"]), "pending");
  EXPECT_EQ(text_of(job["tracks"][1]["preferred"]["id"]), text_of(offered[0]["id"]));
  // The saved playlist's id is the list id behind "import-", which is how it is fetched again
  // further down.
  EXPECT_EQ(kelo.call("vk_save_playlist", R"({"id":")" + list + R"("})").body, "\"import-" + list + "\"");

  // A newer export with one more song: the job is updated, the song joins
  // its playlist once.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << spotify_export({"New"});
  // The old preview's version no longer fits the rewritten file, so the confirmation is refused
  // even though its list id is still good.
  EXPECT_EQ(text_of(parse(kelo.call("spotify_import_confirm", confirm_args(file.string(), preview, list, "[]")))),
            "Файл изменился. Откройте его снова для предпросмотра.");
  // A new preview brings the version of the new contents. The list id from the first preview is
  // used again, since it must stay the same across exports for the job to be updated and not
  // duplicated.
  const auto newer = parse(kelo.call("spotify_import_preview", R"({"path":")" + file.string() + R"("})"));
  // The second round repeats the same confirmation; the total has to stay at 3 both times, and the
  // playlist check below shows that "New" was not added twice.
  for (int i = 0; i < 2; ++i) {
    auto again = kelo.call("spotify_import_confirm", confirm_args(file.string(), newer, list, "[]"));
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(parse(again)["total"], base::json::Value(3u));
  }
  auto updated = parse(kelo.call("vk_get", R"({"id":")" + list + R"("})"));
  EXPECT_EQ(text_of(updated["tracks"][2]["title"]), "New");
  // The empty selections of the later confirmations must not erase the version chosen earlier.
  EXPECT_EQ(text_of(updated["tracks"][1]["preferred"]["id"]), text_of(offered[0]["id"]));
  auto playlist = parse(kelo.call("playlist_get", R"({"id":"import-)" + list + R"("})"));
  // The playlist was saved while it had two songs and is not saved again, so the confirmation
  // itself has to carry the third one over.
  ASSERT_EQ(playlist["tracks"].as_array()->size(), 3u) << base::json::to_string(playlist);
  EXPECT_EQ(text_of(playlist["tracks"][2]["title"]), "New");
  EXPECT_EQ(text_of(playlist["tracks"][2]["import_identity"]), "band|new#1");
  EXPECT_EQ(kelo.call("vk_list").body.find(R"("running":true)"), std::string::npos);
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(SpotifyImport, ArgumentAndBodyErrors) {
  Kelo kelo;
  // Each case is a command with its arguments, then the text its reply must contain. The
  // selections cases pair a bad argument with the path "/x" and expect the argument error, so
  // arguments are checked before the file is opened; only the last case, whose arguments are all
  // valid, gets as far as the missing file.
  const std::pair<std::pair<const char*, std::string>, std::string> cases[] = {
      {{"import_from_link", "{}"},
       "invalid args `url` for command `import_from_link`: command import_from_link missing required key url"},
      {{"import_from_link", R"({"url":5})"},
       "invalid args `url` for command `import_from_link`: invalid type: integer `5`, expected a string"},
      {{"import_from_link", R"({"url":"ftp://x"})"}, "Вставьте ссылку, начинающуюся с http:// или https://"},
      {{"import_from_link", R"({"url":"spotify:track"})"}, "Некорректный URI Spotify"},
      {{"spotify_import_preview", "{}"},
       "invalid args `path` for command `spotify_import_preview`: command spotify_import_preview missing required key path"},
      {{"spotify_import_preview", R"({"path":"/nonexistent/x.json"})"},
       "Не удалось открыть файл: No such file or directory (os error 2)"},
      {{"spotify_import_candidates", R"({"artist":"A"})"},
       "invalid args `title` for command `spotify_import_candidates`: command spotify_import_candidates missing required key title"},
      {{"spotify_import_candidates", R"({"artist":" ","title":""})"}, "Пустой запрос"},
      {{"spotify_import_confirm", R"({"path":"/x","version":"v","listId":"l"})"},
       "invalid args `selections` for command `spotify_import_confirm`: command spotify_import_confirm missing required key selections"},
      {{"spotify_import_confirm", R"({"path":"/x","version":"v","listId":"l","selections":[{"index":-1}]})"},
       "invalid args `selections` for command `spotify_import_confirm`: invalid value: integer `-1`, expected u64"},
      {{"spotify_import_confirm", R"({"path":"/x","version":"v","listId":"l","selections":[{"local_key":"k"}]})"},
       "invalid args `selections` for command `spotify_import_confirm`: missing field `index`"},
      {{"spotify_import_confirm", R"({"path":"/x","version":"v","listId":"l","selections":[{"index":1.5}]})"},
       "invalid args `selections` for command `spotify_import_confirm`: invalid type: floating point `1.5`, expected u64"},
      {{"spotify_import_confirm", R"({"path":"/x","version":"v","listId":"l","selections":[{"index":0,"local_key":3}]})"},
       "invalid args `selections` for command `spotify_import_confirm`: invalid type: integer `3`, expected a string"},
      {{"spotify_import_confirm", R"({"path":"/x","version":"v","listId":"l","selections":[[0,null]]})"},
       "invalid args `selections` for command `spotify_import_confirm`: invalid length 2, expected struct Selection with 3 elements"},
      {{"spotify_import_confirm", R"({"path":"/nonexistent","version":"v","listId":"l","selections":[]})"},
       "Не удалось открыть файл: No such file or directory (os error 2)"},
  };
  for (const auto& [call, expected] : cases) {
    auto reply = kelo.call(call.first, call.second);
    EXPECT_EQ(reply.status, 400) << call.first << " " << call.second;
    // The reply is a JSON string, so it is decoded before the comparison; any other kind of body
    // turns into "?" and fails.
    EXPECT_THAT(text_of(parse(reply)), HasSubstr(expected)) << call.first << " " << call.second;
  }
  // None of the refused calls may leave a job behind.
  EXPECT_EQ(kelo.call("vk_list").body, "[]");
  EXPECT_EQ(kelo.terminate(), 0);
}

}  // namespace
}  // namespace e2e
