// Links of the music services and video sites, read through loopback fakes of
// the services (by their real host names) and a fake yt-dlp.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/fake_services.hpp"
#include "desktop/imports/import_links.hpp"
#include "desktop/imports/vk_import.hpp"
#include "library/library_test_support.hpp"
#include "platform/testkit/fake_program.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using platform::testkit::FakeProgram;
using platform::testkit::ScopedEnv;
using testing::err;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Twenty-two ASCII letters and digits, the form is_spotify_id accepts. The rejected ids further
// down are this one cut short, lengthened or with its last character changed.
constexpr std::string_view kId = "4aawyAB9vmqN3uQ7FjRGTy";

// "name: artist|title, …" or the error text.
std::string show(const base::Result<ParsedList>& list) {
  // Errors become text as well, so one string comparison covers both outcomes and a failed result
  // is never dereferenced.
  if (!list) return "error: " + list.error();
  std::string out = list->name + ":";
  for (std::size_t i = 0; i < list->tracks.size(); ++i)
    out += (i ? ", " : " ") + list->tracks[i].artist + "|" + list->tracks[i].title;
  return out;
}

// Wraps the pairs in a list without a name, so the text starts with ":" and an empty vector shows
// as ":" alone.
std::string show(const std::vector<ArtistTitle>& pairs) { return show(ParsedList{"", pairs}); }

TEST(LinkParts, HostAsTheImporterComparesIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://open.spotify.com/album/x", "open.spotify.com"},
      {"https://WWW.WWW.Music.Apple.COM/us/album", "music.apple.com"},
      {"https://www.wwwx.com/", "wwwx.com"},
      {"https://music.apple.com:443/us", "music.apple.com:443"},
      {"https://me@music.apple.com/us", "me@music.apple.com"},
      {"https://music.apple.com?x=/y", "music.apple.com?x="},
      {"http://ÉCOLE.example", "école.example"},
      {"https://a.example/b://c", "a.example"},
  };
  for (const auto& [link, host] : cases) EXPECT_EQ(link_host(link), host) << link;
}

// The query and fragment are cut off before splitting, and empty pieces between slashes are
// dropped. Escapes are not decoded: "a%2Fb" would otherwise turn into two segments.
TEST(LinkParts, PathSegmentsKeepCaseAndEscapes) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {"https://open.spotify.com/intl-de/album/ID?si=x/y", {"intl-de", "album", "ID"}},
      {"https://h.example", {}},
      {"https://h.example/", {}},
      {"https://h.example//a///B#c/d", {"a", "B"}},
      {"https://h.example/a%2Fb/c?", {"a%2Fb", "c"}},
      {"https://h.example/a/b://c/d", {"a", "b"}},  // up to a second "://"
  };
  for (const auto& [link, segments] : cases) EXPECT_EQ(link_path_segments(link), segments) << link;
}

// Unreserved characters and complete %XX escapes pass through, and other bytes are
// percent-encoded, a lone "%" included. "." and "..", also when written as %2e, give nullopt,
// because URL resolution would drop them or climb a level instead of naming an item.
TEST(LinkParts, SegmentsAreEncodedSoTheyStayOneSegment) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"1440857781", "1440857781"},
      {"pl.u-AbC~_-9", "pl.u-AbC~_-9"},
      {"a%2Fb%c3%A9", "a%2Fb%c3%A9"},  // well-formed escapes as written
      {"1&entity=x", "1%26entity%3Dx"},
      {"a b/c?d#e", "a%20b%2Fc%3Fd%23e"},
      {"%zz", "%25zz"},
      {"%4", "%254"},
      {"%", "%25"},
      {"ж", "%D0%B6"},
      {"%2F..", "%2F.."},
      {"...", "..."},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"%2e%2E", std::nullopt},
      {".%2e", std::nullopt},
  };
  for (const auto& [segment, encoded] : cases) EXPECT_EQ(encode_link_segment(segment), encoded) << segment;
}

TEST(LinkParts, SpotifyIds) {
  EXPECT_TRUE(is_spotify_id(kId));
  // In turn: 21 characters, 23 characters, a hyphen in place of the last letter, and a Cyrillic
  // letter, which makes 22 characters but 23 bytes.
  for (std::string_view bad : {"4aawyAB9vmqN3uQ7FjRGT", "4aawyAB9vmqN3uQ7FjRGTyy", "4aawyAB9vmqN3uQ7FjRGT-",
                               "4aawyAB9vmqN3uQ7FjRGTж"})
    EXPECT_FALSE(is_spotify_id(bad)) << bad;
}

// A group runs from its opening bracket to the first closing one, and goes when one of its words
// is a noise word. In "((Official) video)" the group is therefore "((Official)", which leaves
// "video)". Runs of whitespace, the Unicode spaces U+3000 and U+00A0 included, shrink to one
// space.
TEST(VideoTitles, NoiseGroupsGoOtherGroupsStay) {
  const std::pair<const char*, const char*> cases[] = {
      {"Song (Official Video) [HD]", "Song"},
      {"Song [M/V]", "Song"},
      {"Song (Audio/Video)", "Song (Audio/Video)"},  // one word, no noise word
      {"Song (Live at Wembley)", "Song (Live at Wembley)"},
      {"Song (Official", "Song (Official"},          // unclosed: the trimmed input
      {"  Song (x) (Official  ", "Song (x) (Official"},
      {"[Official Video]", "[Official Video]"},      // nothing else left
      {"Song   feat.   X", "Song feat. X"},
      {"Song (ОФИЦИАЛЬНЫЙ КЛИП)", "Song"},
      {"Song (Премьера 2024!)", "Song"},
      {"Song [4K] (lyrics)", "Song"},
      {"Song (videos)", "Song (videos)"},            // whole words only
      {"Song ((Official) video)", "Song video)"},    // groups do not nest
      {"Song\u3000(Clip)\u00a0Part 2", "Song Part 2"},
  };
  for (const auto& [title, cleaned] : cases) EXPECT_EQ(clean_video_title(title), cleaned) << title;
}

// A text "track" wins over "title" and is not split at a dash. Otherwise the cleaned title is
// split, and a title without a separator takes its artist from the other fields, uploader before
// channel. Fields that are not text are passed over, but an empty text is taken as it is.
TEST(VideoTitles, EntriesGiveArtistAndTitle) {
  // The auto return type copies the array out, so it outlives the parse result created in this
  // expression. The input has to be a JSON array, as nothing is checked before the dereference.
  auto entries = [](std::string_view json) { return *base::json::parse(json)->as_array(); };
  const std::pair<const char*, const char*> cases[] = {
      {R"j([{"title":"Artist - Song (Official Video) [HD]","channel":"Whoever"}])j", ": Artist|Song"},
      {R"j([{"title":"Song (Live at Wembley)","channel":"ArtistVEVO"}])j", ": Artist|Song (Live at Wembley)"},
      {R"j([{"title":"Song (Live at Wembley)","channel":"Artist - Topic - Topic"}])j", ": Artist|Song (Live at Wembley)"},
      {R"j([{"title":"Song","channel":" Artist - topic "}])j", ": Artist - topic|Song"},  // case-sensitive
      {R"j([{"title":"Song","uploader":"VEVO","channel":"Real"}])j", ": |Song"},
      {R"j([{"title":"Song","artist":"","channel":"Real"}])j", ": |Song"},  // an empty text counts
      {R"j([{"track":"T","title":"X - Y","creator":"C"}])j", ": C|T"},
      {R"j([{"track":"","title":"Song"}])j", ":"},  // an empty track wins and is skipped
      {R"j([{"track":5,"title":"Song","artist":7,"channel":"Ch"}])j", ": Ch|Song"},
      {R"j([{"title":" [Private video] "},{"title":"[Deleted video]"},{"title":"  "},{"id":"x"},null,"text",
           {"title":"— Song"}])j",
       ": Неизвестный исполнитель|Song"},
  };
  for (const auto& [json, pairs] : cases) EXPECT_EQ(show(parse_ytdlp_entries(entries(json))), pairs) << json;
}

// The four services on one loopback server; each (host, target) answers as
// the test set it, everything else is a 404.
class LinkServices : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so tool_ has a path to put in the
  // environment. The route is registered before the server starts, so no request can arrive
  // without a handler.
  LinkServices() {
    // One catch-all route serves all the hosts. The lookup uses the full target with its query, so
    // a page is found only if the importer asks for exactly the registered path and parameters.
    services_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      services_.record(req);
      // The server runs handlers on its own threads while the test body may be registering pages,
      // so both sides take this lock.
      std::lock_guard lock(mutex_);
      auto found = pages_.find({testing::host_of(req), req.target});
      if (found == pages_.end()) return void(res.status = 404);
      res.status = found->second.first;
      res.set_content(found->second.second, "text/html");
    });
    services_.start();
    ::setenv("TAVILUNE_YTDLP", tool_.path().c_str(), 1);
  }
  // Clears the variable before tool_ is destroyed, since a destructor body runs ahead of the
  // members' own destructors. Later tests in the process then don't inherit a path to a program
  // that is gone.
  ~LinkServices() override { ::unsetenv("TAVILUNE_YTDLP"); }

  // Registering the same host and target again replaces the earlier answer, which lets a loop feed
  // different bodies to one link.
  void page(const std::string& host, const std::string& target, std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    pages_[{host, target}] = {status, std::move(body)};
  }
  // "host target" of every request so far.
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    for (const auto& r : services_.seen()) out.push_back(r.host + " " + r.target);
    return out;
  }
  // The link the tool was given, after "--".
  std::vector<std::string> tool_links() {
    std::vector<std::string> out;
    for (const auto& args : tool_.calls()) out.push_back(args.back());
    return out;
  }

  // Doubled braces are fmt's escape for single ones; the lone {} takes the entity. It goes in as
  // raw JSON, so a test can also pass a value that is no object, such as 7.
  static std::string spotify_page(std::string_view entity) {
    return fmt::format(R"(<html><script id="__NEXT_DATA__" type="application/json">{{"props":{{"pageProps":)"
                       R"({{"state":{{"data":{{"entity":{}}}}}}}}}}}</script></html>)",
                       entity);
  }
  // The data is not validated here, which allows broken JSON inside a properly closed script
  // element.
  static std::string apple_page(std::string_view data) {
    return fmt::format(R"(<head><script type="application/ld+json">{}</script></head>)", data);
  }

  // Guards pages_. Members are destroyed in reverse order, so services_, whose handler uses both
  // the mutex and the map, goes before them.
  std::mutex mutex_;
  // Keyed by host and request target; the value is the HTTP status and the body.
  std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> pages_;
  testing::FakeServices services_{{"open.spotify.com", "music.apple.com", "itunes.apple.com", "api.music.yandex.net"}};
  FakeProgram tool_{"yt-dlp"};
};

// Checks the choice of reader by what was requested as well as by the result: each group of links
// leaves its own trace in seen() or tool_links().
TEST_F(LinkServices, LinksGoToTheReaderOfTheirHost) {
  const std::string album = fmt::format("/embed/album/{}", kId);
  // Spotify is read from its embed page, so the "intl-de" prefix, the "?si=x" query and the
  // spotify: URI form all end in this one target.
  page("open.spotify.com", album, spotify_page(R"({"name":"Album","trackList":[{"title":"T","subtitle":"A"}]})"));
  page("open.spotify.com", fmt::format("/embed/playlist/{}", kId), spotify_page(R"({"title":"P","trackList":[{"title":"T"}]})"));
  // Apple Music albums come from the iTunes lookup, while playlists are read from the page on
  // music.apple.com itself.
  page("itunes.apple.com", "/lookup?id=1&entity=song",
       R"({"results":[{"wrapperType":"collection","collectionName":"LP"},)"
       R"({"wrapperType":"track","artistName":"A","trackName":"S"}]})");
  page("music.apple.com", "/us/playlist/x/pl.1",
       apple_page(R"({"name":"Mine","track":[{"name":"S","byArtist":{"name":"A"}}]})"));
  page("api.music.yandex.net", "/albums/5/with-tracks",
       R"({"result":{"title":"Y","volumes":[[{"title":"S","artists":[{"name":"A"}]}]]}})");
  // One answer serves all five links that reach the tool: the fake repeats its last answer once no
  // newer one is queued.
  tool_.answer({.out = R"({"title":"Tool list","entries":[{"title":"A - S"}]})"});

  const std::pair<std::string, std::string> cases[] = {
      {fmt::format(" \n https://open.spotify.com/intl-de/album/{}?si=x \n", kId), "Spotify · Album: A|T"},
      {fmt::format("spotify:album:{}", kId), "Spotify · Album: A|T"},
      {fmt::format("https://WWW.Spotify.COM/playlist/{}", kId), "Spotify · P: |T"},
      {fmt::format("http://play.spotify.com/playlist/{}", kId), "Spotify · P: |T"},
      {"https://music.apple.com/us/album/lp/1?i=2", "Apple Music · LP: A|S"},
      {"http://www.Music.Apple.com/us/playlist/x/pl.1#top", "Apple Music · Mine: A|S"},
      {"https://music.yandex.kz/album/5/track/7", "Яндекс Музыка · Y: A|S"},
      {"https://MUSIC.yandex.com/album/5", "Яндекс Музыка · Y: A|S"},
      // Not the Apple Music host as the importer compares it: the tool.
      {"https://beta.music.apple.com/us/album/lp/1", "Tool list: A|S"},
      {"https://music.apple.com:443/us/album/lp/1", "Tool list: A|S"},
      {"https://me@music.apple.com/us/album/lp/1", "Tool list: A|S"},
      {"https://www.youtube.com/playlist?list=PL1", "Tool list: A|S"},
      {"https://spotify.com.evil.example/album/x", "Tool list: A|S"},
  };
  for (const auto& [link, expected] : cases) EXPECT_EQ(show(import_tracks_from_link(link)), expected) << link;
  // The order follows the cases above, eight requests for eight service links. Nothing is cached
  // between imports, so the same album is fetched twice.
  EXPECT_THAT(seen(), ElementsAre("open.spotify.com " + album, "open.spotify.com " + album,
                                  fmt::format("open.spotify.com /embed/playlist/{}", kId),
                                  fmt::format("open.spotify.com /embed/playlist/{}", kId),
                                  "itunes.apple.com /lookup?id=1&entity=song", "music.apple.com /us/playlist/x/pl.1",
                                  "api.music.yandex.net /albums/5/with-tracks",
                                  "api.music.yandex.net /albums/5/with-tracks"));
  // The tool gets these links exactly as written, port and user part included.
  // "spotify.com.evil.example" merely begins with a known host, so it lands here too.
  EXPECT_THAT(tool_links(), ElementsAre("https://beta.music.apple.com/us/album/lp/1",
                                        "https://music.apple.com:443/us/album/lp/1",
                                        "https://me@music.apple.com/us/album/lp/1",
                                        "https://www.youtube.com/playlist?list=PL1",
                                        "https://spotify.com.evil.example/album/x"));
  // The fakes see the browser agent on all requests, whichever reader sent them.
  for (const auto& request : services_.seen())
    EXPECT_EQ(testing::header_of(request, "User-Agent"), std::string(kImportBrowserAgent)) << request.target;
}

TEST_F(LinkServices, LinksRefusedBeforeAnyRequest) {
  const std::pair<std::string, std::string> cases[] = {
      {"spotify:track", "Некорректный URI Spotify"},
      {"spotify:", "Некорректный URI Spotify"},
      {fmt::format("spotify:user:someone:playlist:{}", kId), "Поддерживаются URI Spotify на плейлист, альбом или трек"},
      {fmt::format("spotify:artist:{}", kId), "Поддерживаются URI Spotify на плейлист, альбом или трек"},
      {"spotify:album:4aawyAB9vmqN3uQ7FjRGT", "Поддерживаются URI Spotify на плейлист, альбом или трек"},
      {fmt::format("HTTPS://open.spotify.com/album/{}", kId), "Вставьте ссылку, начинающуюся с http:// или https://"},
      {"ftp://music.apple.com/x", "Вставьте ссылку, начинающуюся с http:// или https://"},
      {"http:/", "Вставьте ссылку, начинающуюся с http:// или https://"},
      {"   ", "Вставьте ссылку, начинающуюся с http:// или https://"},
      {fmt::format("https://open.spotify.com/artist/{}", kId), "Поддерживаются ссылки Spotify на плейлист, альбом или трек"},
      {"https://open.spotify.com/show/x", "Поддерживаются ссылки Spotify на плейлист, альбом или трек"},
      {"https://open.spotify.com", "Поддерживаются ссылки Spotify на плейлист, альбом или трек"},
      {"https://open.spotify.com/album/?si=1", "В ссылке нет идентификатора"},
      {"https://open.spotify.com/album/4aawyAB9vmqN3uQ7FjRGT", "Некорректный идентификатор Spotify"},
      {"https://open.spotify.com/album/..%2Fx%2F4aawyAB9vmqN3", "Некорректный идентификатор Spotify"},
      {"https://music.apple.com/us/song/s/1", "Поддерживаются ссылки Apple Music на альбом или плейлист"},
      {"https://music.apple.com/us/album", "В ссылке нет идентификатора альбома"},
      {"https://music.apple.com/us/album/x/..", "В ссылке нет идентификатора альбома"},
      {"https://music.apple.com/us/album/x/%2E", "В ссылке нет идентификатора альбома"},
  };
  for (const auto& [link, error] : cases) EXPECT_EQ(show(import_tracks_from_link(link)), "error: " + error) << link;
  EXPECT_THAT(seen(), IsEmpty());
  // A refusal from the Spotify or Apple Music reader is final. The tool is not tried afterwards,
  // unlike for Yandex Music links.
  EXPECT_THAT(tool_.calls(), IsEmpty());
}

// Track titles and subtitles in a trackList are trimmed, and rows without a usable title are
// dropped, but the list name keeps its spaces. An entity without a trackList becomes a single
// track, its artists joined with ", " and its name left untrimmed. A name that is not text falls
// back to the title, then to "Spotify".
TEST_F(LinkServices, SpotifyPagesAndTheirFaults) {
  const std::string target = fmt::format("/embed/track/{}", kId);
  const std::string link = fmt::format("https://open.spotify.com/track/{}", kId);
  const std::pair<std::string, std::string> cases[] = {
      {spotify_page(R"({"name":" Album ","trackList":[{"title":" T1 ","subtitle":" A1 "},{"title":"  ","subtitle":"A2"},)"
                    R"({"subtitle":"A3"},{"title":"T4","subtitle":"  "},{"title":"T5"},7]})"),
       "Spotify ·  Album : A1|T1, |T4, |T5"},
      {spotify_page(R"({"name":" One ","artists":[{"name":"A"},{"id":1},{"name":"B"}]})"), "Spotify ·  One : A, B| One "},
      {spotify_page(R"({"name":5,"title":"Fallback","trackList":{}})"), "Spotify · Fallback:"},
      {spotify_page(R"({"name":null})"), "Spotify · Spotify:"},
      {spotify_page(R"(7)"), "Spotify · Spotify:"},
      {"<html>private</html>", "error: Spotify не отдал список (возможно, плейлист приватный)"},
      {R"(<script id="__NEXT_DATA__" type="application/json">{"props":{})", "error: Не удалось разобрать страницу Spotify"},
  };
  for (const auto& [body, expected] : cases) {
    // Overwrites the page of the previous case, as all of them share one target.
    page("open.spotify.com", target, body);
    EXPECT_EQ(show(read_spotify_link(link)), expected) << body;
  }
  // Here the script element is closed but its JSON is broken, a different error from the unclosed
  // element above. The parser's own words follow the prefix, so only the start is compared.
  page("open.spotify.com", target, R"(<script id="__NEXT_DATA__" type="application/json">{"a":}</script>)");
  EXPECT_THAT(show(read_spotify_link(link)), StartsWith("error: Не удалось разобрать Spotify: "));
  page("open.spotify.com", target, "gone", 404);
  EXPECT_EQ(show(read_spotify_link(link)), "error: не удалось открыть ссылку: HTTP status client error (404 Not Found)");
}

TEST_F(LinkServices, AppleMusicAlbumsAndPlaylists) {
  // The id is the path segment after the album name; "?i=" plays no part in the request. The first
  // collection decides the list name: its 7 is not text, so the default is used and "Second" is
  // not considered. Rows of another wrapperType or without a trackName are skipped.
  page("itunes.apple.com", "/lookup?id=1440857781&entity=song",
       R"({"results":[{"wrapperType":"track","artistName":" A ","trackName":" S "},)"
       R"({"wrapperType":"collection","collectionName":7},{"wrapperType":"collection","collectionName":"Second"},)"
       R"({"wrapperType":"track","artistName":"A"},{"wrapperType":"artist","artistName":"A","trackName":"X"}]})");
  EXPECT_EQ(show(read_apple_music_link("https://music.apple.com/us/album/name/1440857781?i=1440857790")),
            "Apple Music · Apple Music:  A | S ");
  // An id from the link stays one value of the query.
  page("itunes.apple.com", "/lookup?id=1%26entity%3Dx&entity=song", R"({"results":"none"})");
  // "&" and "=" are escaped, so the query keeps a single entity parameter. Results that are not an
  // array give an empty list and no error, and the link needs no country segment.
  EXPECT_EQ(show(read_apple_music_link("https://music.apple.com/album/x/1&entity=x")), "Apple Music · Apple Music:");
  page("itunes.apple.com", "/lookup?id=2&entity=song", "<html>");
  EXPECT_THAT(show(read_apple_music_link("https://music.apple.com/album/x/2")),
              StartsWith("error: неожиданный ответ сервиса: "));

  // byArtist may be one object or an array, whose names are joined with ", ". A missing or
  // non-text artist leaves the artist empty, but a track without a text name is dropped.
  const std::pair<std::string, std::string> playlists[] = {
      {apple_page(R"({"name":"Mine","track":[{"name":"S1","byArtist":[{"name":"A"},{"name":"B"}]},)"
                  R"({"name":"S2","byArtist":{"name":"C"}},{"name":"S3"},{"name":7},{"name":"S4","byArtist":{"name":5}}]})"),
       "Apple Music · Mine: A, B|S1, C|S2, |S3, |S4"},
      {apple_page(R"({"track":{}})"), "Apple Music · Плейлист:"},
      {"<html></html>", "error: Apple Music не отдал список"},
      {R"(<script type="application/ld+json">{})", "error: Не удалось разобрать страницу Apple Music"},
  };
  for (const auto& [body, expected] : playlists) {
    // Unlike the album lookup, the playlist page is requested with the link's own query, so
    // "?l=en" belongs to the registered target.
    page("music.apple.com", "/ru/playlist/mine/pl.u-1?l=en", body);
    EXPECT_EQ(show(read_apple_music_link("https://music.apple.com/ru/playlist/mine/pl.u-1?l=en")), expected) << body;
  }
  page("music.apple.com", "/ru/playlist/mine/pl.u-1?l=en", apple_page("[1,"));
  EXPECT_THAT(show(read_apple_music_link("https://music.apple.com/ru/playlist/mine/pl.u-1?l=en")),
              StartsWith("error: Не удалось разобрать Apple Music: "));
}

TEST_F(LinkServices, YandexMusicPlaylistsAlbumsAndTheToolAsFallback) {
  // The user and playlist number are taken from the link's path and its query is dropped. An entry
  // needs a "track" object with a title; missing artists just leave the artist empty.
  page("api.music.yandex.net", "/users/some.one/playlists/3",
       R"({"result":{"title":"P","tracks":[{"track":{"title":"S1","artists":[{"name":"A"},{"name":"B"}]}},)"
       R"({"track":{"artists":[{"name":"X"}]}},{"track":{"title":"S3"}},{"id":1}]}})");
  EXPECT_EQ(show(import_yandex_music("https://music.yandex.ru/users/some.one/playlists/3?from=x")),
            "Яндекс Музыка · P: A, B|S1, |S3");
  // Volumes are arrays of tracks and are flattened in order. An element that is not an array is
  // passed over, and an album without a title gets the default name.
  page("api.music.yandex.net", "/albums/9/with-tracks",
       R"({"result":{"volumes":[[{"title":"S1","artists":[]},{"artists":[]}],{"title":"no"},[{"title":"S2"}]]}})");
  EXPECT_EQ(show(import_yandex_music("https://music.yandex.ru/album/9/track/10")), "Яндекс Музыка · Альбом: |S1, |S2");
  // Segments are escaped; a dot segment is no user, so the link is tried as an album.
  page("api.music.yandex.net", "/users/a%26b%3Dc/playlists/%2F..", R"({"result":{"title":"Odd"}})");
  EXPECT_EQ(show(import_yandex_music("https://music.yandex.ru/users/a&b=c/playlists/%2F..")), "Яндекс Музыка · Odd:");
  // None of these yields both a usable user and a playlist number, or a usable album id, so the
  // reader gives its general refusal.
  for (const char* link : {"https://music.yandex.ru/users/../playlists/3", "https://music.yandex.ru/playlists/3",
                           "https://music.yandex.ru/users/u/playlists", "https://music.yandex.ru/album/.."})
    EXPECT_EQ(show(import_yandex_music(link)),
              "error: Поддерживаются ссылки Яндекс Музыки на публичный плейлист или альбом")
        << link;

  // A failing reader hands the link to the tool; when the tool fails too,
  // the reader's error stands.
  page("api.music.yandex.net", "/albums/8/with-tracks", "down", 503);
  // Two answers are queued for three tool runs: the first import gets the good list, the second
  // the failure, and the third sees that failure again.
  tool_.answer({.out = R"({"entries":[{"title":"A - S"}]})"});
  tool_.answer({.exit_code = 1, .err = "ERROR: Unsupported URL"});
  // The 503 from the service is hidden because the tool succeeded. Its output has no title, hence
  // the default list name.
  EXPECT_EQ(show(import_tracks_from_link("https://music.yandex.ru/album/8")), "Импорт: A|S");
  EXPECT_EQ(show(import_tracks_from_link("https://music.yandex.ru/album/8")),
            "error: не удалось открыть ссылку: HTTP status server error (503 Service Unavailable)");
  // The reader refuses an artist link by its form, yet the tool is still asked, as the links below
  // show. The refusal is reported because the tool failed as well.
  EXPECT_EQ(show(import_tracks_from_link("https://music.yandex.ru/artist/8")),
            "error: Поддерживаются ссылки Яндекс Музыки на публичный плейлист или альбом");
  EXPECT_THAT(tool_links(), ElementsAre("https://music.yandex.ru/album/8", "https://music.yandex.ru/album/8",
                                        "https://music.yandex.ru/artist/8"));
}

// The bound is inclusive: 5000 bytes fit a limit of 5000, while a limit of 4999 makes the fetch
// fail instead of cutting the page short.
TEST_F(LinkServices, PagesAreReadUpToTheirBound) {
  page("open.spotify.com", "/big", std::string(5000, 'x'));
  EXPECT_EQ(err(fetch_import_page("https://open.spotify.com/big", 5000)), "ok");
  EXPECT_THAT(err(fetch_import_page("https://open.spotify.com/big", 4999)), StartsWith("не удалось открыть ссылку: "));
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xff escape.
  page("open.spotify.com", "/bytes", "a\xff" "b");
  // A byte that is not valid UTF-8 comes back as U+FFFD, the three bytes EF BF BD, and the text
  // around it survives.
  EXPECT_EQ(fetch_import_page("https://open.spotify.com/bytes").value_or(""), "a\xEF\xBF\xBD" "b");
}

TEST_F(LinkServices, ToolPlaylists) {
  std::vector<std::string> args;
  std::chrono::milliseconds budget{0};
  // Notes the arguments and time budget, then runs the real run_ytdlp, so both the request and the
  // outcome can be checked.
  YtdlpRun recorded = [&](const std::vector<std::string>& a, std::chrono::milliseconds b) {
    args = a;
    budget = b;
    return run_ytdlp(a, b);
  };
  // Whitespace after the JSON is accepted; any other trailing text is an error, as a later case
  // shows.
  tool_.answer({.out = R"({"title":"Mix","entries":[null,{"title":"A - S1"},{"title":"[Private video]"},{"title":"S2","channel":"B - Topic"}]} )"
                       "\n"});
  // The link starts with a hyphen on purpose. It comes after "--", which ends option parsing, so
  // the tool can't take it for a flag.
  EXPECT_EQ(show(import_with_ytdlp_playlist("-https://x.example/p", recorded)), "Mix: A|S1, B|S2");
  EXPECT_EQ(budget, 40s);
  EXPECT_EQ(args, (std::vector<std::string>{"--flat-playlist", "-J", "--no-warnings", "--playlist-end", "2500", "--",
                                            "-https://x.example/p"}));
  const std::vector<std::string> sent = tool_.calls().at(0);
  // The comparison steps back args.size() places from the end, seven here, which would run past
  // the beginning of a shorter vector.
  ASSERT_GE(sent.size(), args.size());
  // Only the tail is compared, so run_ytdlp may put arguments of its own in front.
  EXPECT_EQ(std::vector<std::string>(sent.end() - static_cast<std::ptrdiff_t>(args.size()), sent.end()), args);

  // Output without "entries" is treated as a single entry itself. The title 7 is not text, so the
  // list gets its default name.
  tool_.answer({.out = R"({"title":7,"id":"v","track":"Song","artist":"A"})"});  // one video
  EXPECT_EQ(show(import_with_ytdlp_playlist("https://x.example/v")), "Импорт: A|Song");
  tool_.answer({.out = R"({"title":"T"} trailing)"});
  EXPECT_THAT(show(import_with_ytdlp_playlist("https://x.example/v")), StartsWith("error: yt-dlp вернул неожиданный ответ: "));
  tool_.answer({.exit_code = 1, .err = "ERROR: This playlist does not exist"});
  EXPECT_THAT(show(import_with_ytdlp_playlist("https://x.example/v")),
              StartsWith("error: yt-dlp завершился с ошибкой: "));
  // The list has a name but no usable track, and import_tracks_from_link reports that as an error
  // instead of returning an empty list.
  tool_.answer({.out = R"({"title":"Empty","entries":[null,{"title":"[Deleted video]"}]})"});
  EXPECT_EQ(show(import_tracks_from_link("https://x.example/v")), "error: По этой ссылке не нашлось треков");

  // Every item the tool lists, up to its end at 2500.
  std::string many = R"({"title":"Big","entries":[)";
  // Each tenth item, starting with the first, is null: 250 of the 2500. That leaves the 2250
  // tracks expected below.
  for (int i = 0; i < 2500; ++i) many += fmt::format("{}{}", i ? "," : "", i % 10 == 0 ? "null" : R"({"title":"A - S"})");
  tool_.answer({.out = many + "]}"});
  auto big = import_with_ytdlp_playlist("https://x.example/big");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->tracks.size(), 2250u);
}

// A link import makes one job, named by the reader and sourced by the trimmed link.
class LinkJobs : public testing::StoresTest {
 protected:
  // Must stay ahead of env_, whose initializer asks it for its path. On the way out env_ is
  // destroyed first, while the program still exists.
  FakeProgram tool_{"yt-dlp"};
  ScopedEnv env_{"TAVILUNE_YTDLP", tool_.path().string()};
};

TEST_F(LinkJobs, OneJobOfTheTrimmedLinkOrNone) {
  tool_.answer({.out = R"({"title":"Mix","entries":[{"title":"A - S1"},{"title":"A - S2"}]})"});
  // The spaces and newline around the link test the trimming; the stored source is compared with
  // the bare link below.
  auto made = import_from_link(app(), " https://x.example/p \n", library());
  ASSERT_TRUE(made) << made.error();
  // Stops the test here if the count is wrong, since the following lines index the first job.
  ASSERT_EQ(made->size(), 1u);
  EXPECT_EQ((*made)[0].name, "Mix");
  EXPECT_EQ((*made)[0].total, 2u);
  EXPECT_FALSE((*made)[0].running);
  // Reads the job back by its id, so the checks below cover what find_import_job returns and not
  // just the summary from the import.
  auto job = find_import_job(app(), (*made)[0].id);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->source, "https://x.example/p");
  EXPECT_EQ(job->min_folder_tracks, 2u);
  EXPECT_EQ(job->tracks[1].folder, "A");

  // An import without tracks fails before a job is stored: the single row counted at the end is
  // the one from the first import.
  tool_.answer({.out = R"({"entries":[]})"});
  EXPECT_EQ(err(import_from_link(app(), "https://x.example/empty", library())), "По этой ссылке не нашлось треков");
  EXPECT_EQ(rows("imports").size(), 1u);
}

}  // namespace
}  // namespace desktop
