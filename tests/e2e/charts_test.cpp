// Charts, trending and lyrics as a user meets them, through `kelo call`:
// loopback stand-ins for the chart feed, the lyrics service and Audius, and
// a fake yt-dlp that finds and downloads a generated MP3 for chart songs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "kelo_harness.hpp"
#include "platform/process.hpp"
#include "platform/testkit/fake_program.hpp"
#include "platform/testkit/fake_server.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Drives the real program against scripted answers and checks three things: what it replies, what
// it asked the network for, and what it wrote to its data folder. A test first fills Services with
// answers by key, then starts a Kelo with the environment from Services::env(), sends commands,
// and compares the reply with the recorded requests. Since the record keeps growing, tests call
// forget() before a step whose requests they want to see alone. The playback tests add a fake
// yt-dlp whose search listing is built from the same songs as the feed, so each chart song has a
// video to match.
const std::string kFeedOne = "rss.marketingtools.apple.com";
const std::string kFeedTwo = "rss.applemarketingtools.com";
const std::string kLrclib = "lrclib.net";
const std::string kAudius = "api.audius.co";
const std::string kAudiusTwo = "discoveryprovider.audius.co";

struct Answer {
  int status = 200;
  std::string body;
};

// One HTTPS server answering for the feed's hosts, the lyrics service and
// Audius; the program reaches it through its connect-to and CA seams.
class Services {
 public:
  // The members are built in declaration order, so hosts_ is ready when the certificate authority
  // takes it, and the authority is ready when the server does. The route is registered before
  // start(), so no request can arrive without a handler.
  Services() : pki_(hosts_), server_(pki_) {
    server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string host = req.get_header_value("Host");
      // Drops a port from the Host header, so "lrclib.net:443" compares equal to the bare name.
      if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
      // The answer for a key no test has set. Several tests rely on it: a country without a feed,
      // or a song missing from /api/get, is simply a 404.
      Answer answer{404, "{}"};
      {
        // The handler runs on the server's threads while the test reads and changes the same
        // state. The answer is copied out under the lock, and the response is then filled without
        // it.
        std::lock_guard lock(mutex_);
        // Records the target with its query string, while the lookup key below is built from the
        // path without it. Tests can thus check exact parameters without spelling them out in the
        // keys.
        seen_.push_back(host + req.target);
        std::string key = req.path;
        // Both feed hosts share one key per country, so a country fails or answers on both alike.
        // "/api/v2/" is 8 characters long, so for "/api/v2/de/music/..." the text from index 8 up
        // to the next slash is "de".
        if (host == kFeedOne || host == kFeedTwo) {
          // "/api/v2/<cc>/music/…": the country's answer.
          key = "feed:" + req.path.substr(8, req.path.find('/', 8) - 8);
        } else if (host == kLrclib) {
          key = "lrclib:" + req.path + ":" + req.get_param_value("track_name");
        } else {
          // Takes in whatever is left, so both Audius hosts share their answers too. A request
          // without a genre gives an empty last part, as in "audius:/v1/tracks/trending:".
          key = "audius:" + req.path + ":" + req.get_param_value("genre");
        }
        if (auto it = answers_.find(key); it != answers_.end()) answer = it->second;
      }
      res.status = answer.status;
      res.set_content(answer.body, "application/json");
    });
    server_.start();
  }

  // "feed:<cc>", "lrclib:<path>:<title>", "audius:<path>:<genre>".
  void on(const std::string& key, Answer answer) {
    // Replaces an earlier answer for the same key, also while the server is running; that is how a
    // test takes a feed down halfway through.
    std::lock_guard lock(mutex_);
    answers_[key] = std::move(answer);
  }
  void feed(const std::string& country, const std::string& body) { on("feed:" + country, {200, body}); }

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The requests one host received, in order of arrival, with the host cut off:
  // "lrclib.net/api/get?x" becomes "/api/get?x". Comparing with the slash included keeps a longer
  // host name with the same beginning from matching.
  std::vector<std::string> seen_of(const std::string& host) {
    std::vector<std::string> out;
    for (auto& s : seen())
      if (s.starts_with(host + "/")) out.push_back(s.substr(host.size()));
    return out;
  }
  // Clears only the record of requests; the answers stay in place.
  void forget() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

  std::map<std::string, std::string> env() const {
    std::string connect_to;
    for (const auto& host : hosts_) {
      if (!connect_to.empty()) connect_to += ',';
      connect_to += host + ":443:127.0.0.1:" + std::to_string(server_.port());
    }
    return {{"TAVILUNE_CONNECT_TO", connect_to}, {"TAVILUNE_CA_BUNDLE", pki_.ca_file().string()}};
  }

 private:
  // Must stay ahead of pki_, which is constructed from it. A host added here is both certified and
  // redirected by env(); the handler treats one it doesn't recognise as Audius.
  std::vector<std::string> hosts_ = {kFeedOne, kFeedTwo, kLrclib, kAudius, kAudiusTwo};
  platform::testkit::TestAuthority pki_;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> seen_;
  platform::testkit::FakeServer server_;  // last: stops before what it uses goes
};

struct Song {
  std::string id;
  std::string title;
  std::string artist;
  std::string genre;
};

// Builds a feed body in which the general genre "Music" comes before the song's own, so a reply
// with "genre":"Rock" shows that the general one was passed over. The artwork is given at 100x100,
// while replies are expected to carry the 400x400 address. Fields are inserted without JSON
// escaping, so they must hold no quotes or backslashes.
std::string feed_of(const std::vector<Song>& songs) {
  std::string results;
  for (const auto& s : songs) {
    if (!results.empty()) results += ",";
    results += fmt::format(R"({{"artistName":"{}","id":"{}","name":"{}","kind":"songs",)"
                           R"("artworkUrl100":"https://img.example/{}/100x100bb.jpg",)"
                           R"("genres":[{{"genreId":"34","name":"Music"}},{{"genreId":"1","name":"{}"}}]}})",
                           s.artist, s.id, s.title, s.id, s.genre);
  }
  return R"({"feed":{"title":"Top Songs","results":[)" + results + "]}}";
}

// Numbers the songs from 0, so songs("de", 60, "Rock") runs from "de0", "de Song 0" by "de Band 0"
// to "de59". Tests read positions in the chart straight from these numbers.
std::vector<Song> songs(const std::string& prefix, int n, const std::string& genre) {
  std::vector<Song> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({fmt::format("{}{}", prefix, i), fmt::format("{} Song {}", prefix, i),
                   fmt::format("{} Band {}", prefix, i), genre});
  }
  return out;
}

// yt-dlp's flat search listing with one matching video for every song.
std::string video_listing(const std::vector<Song>& list) {
  // The title is "artist - title" and the channel is the artist, so both name the song being
  // searched for. Every search gets this whole listing, and the program has to pick the right
  // entry itself.
  std::string entries;
  for (const auto& s : list) {
    if (!entries.empty()) entries += ",";
    entries += fmt::format(R"({{"id":"v-{}","title":"{} - {}","channel":"{}","duration":200}})", s.id, s.artist,
                           s.title, s.artist);
  }
  return R"({"entries":[)" + entries + "]}";
}

// Three seconds of a tone as MP3 bytes.
std::string tone_mp3(const fs::path& dir) {
  // Needs a real ffmpeg with libmp3lame on the machine. A failure is reported with EXPECT, because
  // ASSERT can't be used in a function that returns a value; the test then goes on with whatever
  // could be read.
  const fs::path file = dir / "tone.mp3";
  platform::process::Command ffmpeg{.program = "ffmpeg",
                                    .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=3",
                                             "-c:a", "libmp3lame", "-b:a", "96k", file.string()}};
  auto child = platform::process::spawn(ffmpeg);
  EXPECT_TRUE(child && child->wait().success()) << "ffmpeg could not make the tone";
  return read_file(file);
}

// Collects one string field from each object of a JSON array. Unparsable text or a non-array gives
// an empty list, and items without the field are skipped, so callers check the size before they
// use front() or back().
std::vector<std::string> strings_at(const std::string& json, const std::string& key) {
  std::vector<std::string> out;
  auto value = base::json::parse(json);
  if (!value || !value->as_array()) return out;
  for (const auto& item : *value->as_array()) {
    const auto* object = item.as_object();
    if (!object) continue;
    const auto* field = object->find(key);
    if (field && field->as_string()) out.push_back(*field->as_string());
  }
  return out;
}

// Two runs share one data folder: the first fills the stored chart and the blacklist, the second
// has to live on them. The folder is declared outside the inner block so that it outlasts the
// first run.
TEST(Charts, ACountryChartIsFetchedKeptAndStillAnsweredWhenTheFeedIsDown) {
  Services services;
  services.feed("de", feed_of(songs("de", 60, "Rock")));
  TempDir data;
  {
    Kelo kelo({.data_dir = data.path(), .env = services.env()});
    auto chart = kelo.client({"call", "get_country_chart", R"({"country":"de"})"});
    ASSERT_EQ(chart.exit_code, 0) << chart.err;
    auto ids = strings_at(chart.out, "provider_id");
    // The feed sends 60 songs, the reply is cut to 50, and the stored list checked below keeps all
    // 60. The surplus is what fills the gap once a song is blocked.
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.front(), "am-de0");
    EXPECT_THAT(chart.out,
                StartsWith(R"([{"provider_id":"am-de0","title":"de Song 0","artist":"de Band 0","genre":"Rock",)"
                           R"("duration":0,"artwork_url":"https://img.example/de0/400x400bb.jpg",)"
                           R"("api_base":"https://api.audius.co/v1","needs_match":true},)"));
    auto stored = base::json::parse(read_file(kelo.dir() / "charts_cache.json"));
    ASSERT_TRUE(stored && stored->as_object()) << read_file(kelo.dir() / "charts_cache.json");
    ASSERT_TRUE(stored->as_object()->find("country:de"));
    EXPECT_EQ(stored->as_object()->find("country:de")->as_array()->size(), 60u);

    // Asked again at once, nobody is asked.
    services.forget();
    auto again = kelo.call("get_country_chart", R"({"country":"de"})");
    // The command-line client ends its output with a newline that the direct call doesn't have, so
    // trailing newlines are cut before comparing.
    EXPECT_EQ(again.body, chart.out.substr(0, chart.out.find_last_not_of('\n') + 1));
    EXPECT_THAT(services.seen(), IsEmpty());

    // Codes are matched exactly: upper case, a leading space and "world", which is a key in the
    // stored charts but no country, are all refused. The empty record afterwards shows that this
    // happens before any request.
    for (const auto& [args, error] : std::vector<std::pair<std::string, std::string>>{
             {R"({"country":"DE"})", "для этой страны нет чарта"},
             {R"({"country":" de"})", "для этой страны нет чарта"},
             {R"({"country":"world"})", "для этой страны нет чарта"},
             {R"({})", "invalid args `country` for command `get_country_chart`: command get_country_chart missing "
                       "required key country"},
         }) {
      auto refused = kelo.client({"call", "get_country_chart", args});
      EXPECT_EQ(refused.exit_code, 1) << args;
      EXPECT_EQ(refused.err, error + "\n") << args;
    }
    EXPECT_THAT(services.seen(), IsEmpty());

    // A song blocked now stays out of what the stored list answers later.
    auto blocked = kelo.call("blacklist_add", R"({"title":"de Song 0","artist":"de Band 0"})");
    ASSERT_EQ(blocked.status, 200) << blocked.body;
    EXPECT_EQ(kelo.terminate(), 0);
  }

  services.on("feed:de", {503, "{}"});
  Kelo kelo({.data_dir = data.path(), .env = services.env()});
  auto offline = kelo.call("get_country_chart", R"({"country":"de"})");
  ASSERT_EQ(offline.status, 200) << offline.body;
  auto ids = strings_at(offline.body, "provider_id");
  ASSERT_EQ(ids.size(), 50u);
  // The blocked "de0" is taken out before the cut to 50, so the reply moves on to de1 through de50
  // instead of shrinking to 49 songs.
  EXPECT_EQ(ids.front(), "am-de1");
  EXPECT_EQ(ids.back(), "am-de50");
  // The new run does try the feed before it falls back on the stored list: two requests to each of
  // the two hosts. The record was last cleared in the first run, which asked nothing after that.
  EXPECT_EQ(services.seen_of(kFeedOne).size(), 2u);
  EXPECT_EQ(services.seen_of(kFeedTwo).size(), 2u);

  // Nothing stored for Italy: the feed's own error.
  services.on("feed:it", {503, "{}"});
  auto none = kelo.client({"call", "get_country_chart", R"({"country":"it"})"});
  EXPECT_EQ(none.exit_code, 1);
  // With both hosts failing, the error that reaches the user names the second one.
  EXPECT_EQ(none.err, "it: HTTP status server error (503 Service Unavailable) for url (https://" + kFeedTwo +
                          "/api/v2/it/music/most-played/50/songs.json)\n");
  EXPECT_EQ(kelo.terminate(), 0);
}

// The list mixes the cases: "de" is already kept and given twice but answered once, "xx" is no
// known country and is never asked for, "us" must be fetched, and "fr" has no feed. "fr" is left
// out of the reply without failing the others.
TEST(Charts, PreviewsComeFromTheCachesFirst) {
  Services services;
  services.feed("de", feed_of(songs("de", 10, "Pop")));
  services.feed("us", feed_of(songs("us", 3, "Pop")));
  Kelo kelo({.env = services.env()});
  ASSERT_EQ(kelo.call("get_country_chart", R"({"country":"de"})").status, 200);
  services.forget();

  auto previews = kelo.call("get_country_previews", R"({"countries":["de","xx","us","de","fr"]})");
  ASSERT_EQ(previews.status, 200) << previews.body;
  EXPECT_EQ(previews.body,
            R"({"de":[{"title":"de Song 0","artist":"de Band 0","artwork_url":"https://img.example/de0/400x400bb.jpg"},)"
            R"({"title":"de Song 1","artist":"de Band 1","artwork_url":"https://img.example/de1/400x400bb.jpg"},)"
            R"({"title":"de Song 2","artist":"de Band 2","artwork_url":"https://img.example/de2/400x400bb.jpg"}],)"
            R"("us":[{"title":"us Song 0","artist":"us Band 0","artwork_url":"https://img.example/us0/400x400bb.jpg"},)"
            R"({"title":"us Song 1","artist":"us Band 1","artwork_url":"https://img.example/us1/400x400bb.jpg"},)"
            R"({"title":"us Song 2","artist":"us Band 2","artwork_url":"https://img.example/us2/400x400bb.jpg"}]})");
  // Only the countries not kept were asked, for three songs each.
  auto asked = services.seen();
  // Sorted so that the check doesn't depend on arrival order. "us" succeeds on its first request,
  // while "fr" gets a 404 each time and so costs two requests on each host.
  std::sort(asked.begin(), asked.end());
  EXPECT_THAT(asked, ElementsAre(kFeedTwo + "/api/v2/fr/music/most-played/3/songs.json",
                                 kFeedTwo + "/api/v2/fr/music/most-played/3/songs.json",
                                 kFeedOne + "/api/v2/fr/music/most-played/3/songs.json",
                                 kFeedOne + "/api/v2/fr/music/most-played/3/songs.json",
                                 kFeedOne + "/api/v2/us/music/most-played/3/songs.json"));
  EXPECT_EQ(kelo.call("get_country_previews", R"({"countries":[]})").body, "{}");
  EXPECT_EQ(kelo.terminate(), 0);
}

// The members are destroyed in reverse order, so the program goes first, while the services and
// the fake tool it may still be using are alive. A test must fill `listed` before start(), which
// turns it into the tool's answer.
class ChartPlayback : public ::testing::Test {
 protected:
  void start() {
    // One answer serves searches and downloads alike: the listing is printed, and the tone is the
    // file a download yields.
    tool.answer({.out = video_listing(listed), .file = tone_mp3(scratch.path())});
    auto env = services.env();
    env["TAVILUNE_YTDLP"] = tool.path().string();
    kelo = std::make_unique<Kelo>(KeloOptions{.env = env});
  }
  // The searches yt-dlp was asked, in order.
  std::vector<std::string> searches() {
    std::vector<std::string> out;
    for (const auto& call : tool.calls()) {
      // The query is the last argument of a search; calls that end otherwise, such as downloads,
      // are left out.
      if (!call.empty() && call.back().starts_with("ytsearch")) out.push_back(call.back());
    }
    return out;
  }

  Services services;
  TempDir scratch;
  platform::testkit::FakeProgram tool{"yt-dlp"};
  std::vector<Song> listed;
  std::unique_ptr<Kelo> kelo;
};

TEST_F(ChartPlayback, TheWorldChartsRockSongsArePlayedAndTheRestQueued) {
  // Only the US answers; its rock songs are matched and fetched.
  auto rock = songs("r", 7, "Hard Rock");
  // The pop song stands first in the chart, so playback without the genre filter would start with
  // it and the checks for "Pop Hit" would notice.
  std::vector<Song> us = {{"p0", "Pop Hit", "Pop Star", "Pop"}};
  us.insert(us.end(), rock.begin(), rock.end());
  services.feed("us", feed_of(us));
  listed = us;
  start();

  auto reply = kelo->call("play_chart", R"({"genre":"Rock"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr(R"("title":"r Song 0","artist":"r Band 0")"));
  EXPECT_THAT(reply.body, HasSubstr(R"("source_key":"yt-v-r0")"));
  // Paused, the short tones stay in the queue however slowly it fills.
  ASSERT_EQ(kelo->call("run_command", R"({"command":{"action":"PAUSE"}})").status, 200);
  // The rest of the rock songs are resolved and queued behind it.
  std::string queue;
  // Polls for up to 400 rounds of 50 ms, about 20 seconds plus the calls themselves. Running out
  // isn't an error here; the expectations below then fail and show the last queue.
  for (int i = 0; i < 400; ++i) {
    queue = kelo->call("get_queue").body;
    if (queue.find("r Song 5") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(queue, HasSubstr(R"("title":"r Song 1")"));
  EXPECT_THAT(queue, HasSubstr(R"("title":"r Song 5")"));
  EXPECT_THAT(queue, ::testing::Not(HasSubstr("Pop Hit")));
  ASSERT_FALSE(searches().empty());
  EXPECT_EQ(searches().front(), "ytsearch10:r Band 0 r Song 0");
  for (const auto& s : searches()) EXPECT_THAT(s, ::testing::Not(HasSubstr("Pop Hit")));
  EXPECT_TRUE(fs::exists(kelo->dir() / "caches" / "audio-hq-v2" / "yt-v-r0.mp3"));
  auto world = base::json::parse(read_file(kelo->dir() / "charts_cache.json"));
  ASSERT_TRUE(world && world->as_object() && world->as_object()->find("world"));
  // The world chart is stored unfiltered, all 8 songs with the pop one included. The genre is
  // applied only when choosing what to play.
  EXPECT_EQ(world->as_object()->find("world")->as_array()->size(), 8u);
  EXPECT_EQ(kelo->terminate(), 0);
}

// The songs are pop and the genre asked for is rock, so a reply at all shows that the country
// wins. The exact list of requests shows that no other country was consulted.
TEST_F(ChartPlayback, ACountryGivenIsPlayedWithoutTheGenreAndAskedAlone) {
  auto de = songs("d", 3, "Pop");
  services.feed("de", feed_of(de));
  listed = de;
  start();
  auto reply = kelo->call("play_chart", R"({"country":"de","genre":"Rock"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr(R"("title":"d Song 0")"));
  EXPECT_THAT(services.seen(), ElementsAre(kFeedOne + "/api/v2/de/music/most-played/50/songs.json"));

  for (const auto& [args, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"country":"DE"})", "для этой страны нет чарта"},
           {R"({"country":"de","genre":5})",
            "invalid args `genre` for command `play_chart`: invalid type: integer `5`, expected a string"},
       }) {
    auto refused = kelo->call("play_chart", args);
    EXPECT_EQ(refused.status, 400) << args;
    // Over a direct call the error is a JSON string, hence the conversion; the command-line client
    // prints the same kind of message as plain text. The genre is checked for its type even though
    // a country makes it irrelevant.
    EXPECT_EQ(refused.body, base::json::to_string(error)) << args;
  }
  EXPECT_EQ(kelo->terminate(), 0);
}

TEST_F(ChartPlayback, AnEmptyWorldChartIsAnEmptyChart) {
  // The feeds work but hold no songs, which is a different case from feeds that fail.
  for (const char* cc : {"us", "gb", "de", "fr"}) services.feed(cc, R"({"feed":{"results":[]}})");
  start();
  auto reply = kelo->call("play_chart", "{}");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"("Чарт пуст")");
  // Three distinct refusals for the same empty chart: no genre gives the empty-chart message,
  // "Jazz" is a known genre with too few songs, and "Metal" has no chart at all. The last call
  // also shows that an empty country counts as none given, since it gets the genre's message and
  // not the country's.
  EXPECT_EQ(kelo->call("play_chart", R"({"genre":"Jazz"})").body, R"("в чарте мало треков этого жанра")");
  EXPECT_EQ(kelo->call("play_chart", R"({"country":"","genre":"Metal"})").body, R"("для этого жанра нет чарта")");
  EXPECT_THAT(searches(), IsEmpty());
  EXPECT_EQ(kelo->terminate(), 0);
}

TEST(Trending, TheWorldChartFirstThenAudius) {
  Services services;
  // 40 pop songs lead the chart and only 5 jazz songs follow. The first 30 are therefore all pop,
  // which is why no genre, a null genre and "Pop" must give the very same reply.
  auto us = songs("u", 40, "Pop");
  auto jazz = songs("j", 5, "Jazz");
  us.insert(us.end(), jazz.begin(), jazz.end());
  services.feed("us", feed_of(us));
  const std::string audius = R"({"data":[{"id":"A1","title":"Audius Hit","user":{"name":"Someone"},"genre":"Jazz"}]})";
  for (const char* genre : {"pop", "Jazz"}) services.on(std::string("audius:/v1/tracks/trending:") + genre, {200, audius});
  Kelo kelo({.env = services.env()});

  auto chart = kelo.call("get_trending");
  ASSERT_EQ(chart.status, 200) << chart.body;
  auto ids = strings_at(chart.body, "provider_id");
  ASSERT_EQ(ids.size(), 30u);
  EXPECT_EQ(ids.front(), "am-u0");
  EXPECT_EQ(kelo.call("get_trending", R"({"genre":null})").body, chart.body);
  EXPECT_EQ(kelo.call("get_trending", R"({"genre":"Pop"})").body, chart.body);
  EXPECT_THAT(services.seen_of(kAudius), IsEmpty());

  // A label written otherwise, or a genre with too few songs: Audius.
  for (const char* genre : {"pop", "Jazz"}) {
    // "pop" differs from the chart's label only in case and still goes to Audius, and it is passed
    // on as written. Audius ids come back bare, "A1", without the "am-" prefix of chart songs.
    auto reply = kelo.call("get_trending", fmt::format(R"({{"genre":"{}"}})", genre));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(strings_at(reply.body, "provider_id"), std::vector<std::string>{"A1"}) << genre;
  }
  EXPECT_THAT(services.seen_of(kAudius),
              ElementsAre("/v1/tracks/trending?app_name=Tavilune&time=week&limit=24&genre=pop",
                          "/v1/tracks/trending?app_name=Tavilune&time=week&limit=24&genre=Jazz"));
  auto wrong = kelo.call("get_trending", R"({"genre":["Pop"]})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_THAT(wrong.body, StartsWith(R"("invalid args `genre` for command `get_trending`: )"));
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(Trending, WithNothingReachableTheAudiusErrorIsTold) {
  Services services;
  for (const char* cc : {"us", "gb", "de", "fr"}) services.on(std::string("feed:") + cc, {503, "{}"});
  // The key ends in a colon because no genre is sent. Charts and Audius now both fail, and only
  // the Audius failure may show in the message.
  services.on("audius:/v1/tracks/trending:", {502, "{}"});
  Kelo kelo({.env = services.env()});
  auto reply = kelo.call("get_trending");
  EXPECT_EQ(reply.status, 400);
  EXPECT_THAT(reply.body, StartsWith(R"("Audius catalog failed: https://api.audius.co/v1: HTTP status server error (502)"));
  EXPECT_THAT(reply.body, ::testing::Not(HasSubstr("чарты")));
  EXPECT_EQ(kelo.terminate(), 0);
}

// Lines with a time become start_ms: "[00:12.34]" is 12 s and 34 hundredths, so 12340, and
// "[01:02.345]" is 60000 + 2000 + 345 = 62345. The "[ar:x]" tag is dropped and the text of synced
// lines is trimmed, while plain lyrics keep their spaces and newline.
TEST(Lyrics, EachKindAsTheServiceHasIt) {
  Services services;
  services.on("lrclib:/api/get:Synced Song",
              {200, R"({"syncedLyrics":"[00:12.34]Hello\n[ar:x]\n[01:02.345] World ","plainLyrics":"Hello World",)"
                    R"("instrumental":false,"duration":215})"});
  services.on("lrclib:/api/search:Plain Song", {200, R"([{"plainLyrics":" words\n","instrumental":false}])"});
  services.on("lrclib:/api/search:Quiet Song", {200, R"([{"syncedLyrics":null,"instrumental":true}])"});
  services.on("lrclib:/api/search:Unknown Song", {200, "[]"});
  services.on("lrclib:/api/search:Odd Song", {200, R"([{"plainLyrics":"x"}])"});
  Kelo kelo({.env = services.env()});

  struct Case {
    std::string args;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"title":"Synced Song","artist":"Band","durationSecs":215})",
       R"({"kind":"Synced","lines":[{"start_ms":12340,"text":"Hello"},{"start_ms":62345,"text":"World"}]})"},
      {R"({"title":"Plain Song","artist":"Band"})", R"({"kind":"Plain","text":" words\n"})"},
      {R"({"title":"Quiet Song","artist":"Band","durationSecs":null})", R"({"kind":"Instrumental"})"},
      {R"({"title":"Unknown Song","artist":"Band","durationSecs":100})", "null"},
  };
  for (const auto& c : cases) {
    auto reply = kelo.call("get_lyrics", c.args);
    EXPECT_EQ(reply.status, 200) << c.args;
    EXPECT_EQ(reply.body, c.reply) << c.args;
  }
  // A known duration goes to /api/get, an absent or null one straight to /api/search. "Unknown
  // Song" makes two requests: /api/get has no answer and gives 404, so the search is tried, and
  // its empty list becomes "null" with status 200, not an error.
  EXPECT_THAT(services.seen_of(kLrclib),
              ElementsAre("/api/get?track_name=Synced+Song&artist_name=Band&duration=215",
                          "/api/search?track_name=Plain+Song&artist_name=Band",
                          "/api/search?track_name=Quiet+Song&artist_name=Band",
                          "/api/get?track_name=Unknown+Song&artist_name=Band&duration=100",
                          "/api/search?track_name=Unknown+Song&artist_name=Band"));

  // A search result without `instrumental` is reported as a malformed response instead of being
  // taken as plain lyrics.
  auto odd = kelo.call("get_lyrics", R"({"title":"Odd Song","artist":"Band"})");
  EXPECT_EQ(odd.status, 400);
  EXPECT_THAT(odd.body, StartsWith(R"("LRCLIB response was not the expected shape: error decoding response body: )"
                                   R"(missing field `instrumental`)"));

  services.forget();
  // The duration must be a non-negative integer in the JSON itself, so even the whole number 215.0
  // is refused. The record, cleared just before, stays empty: arguments are checked before the
  // service is asked.
  for (const auto& [args, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"title":"T","artist":"A","durationSecs":215.0})",
            "invalid args `durationSecs` for command `get_lyrics`: invalid type: floating point `215.0`, expected u64"},
           {R"({"title":"T","artist":"A","durationSecs":-1})",
            "invalid args `durationSecs` for command `get_lyrics`: invalid value: integer `-1`, expected u64"},
           {R"({"artist":"A"})",
            "invalid args `title` for command `get_lyrics`: command get_lyrics missing required key title"},
       }) {
    auto refused = kelo.call("get_lyrics", args);
    EXPECT_EQ(refused.status, 400) << args;
    EXPECT_EQ(refused.body, base::json::to_string(error)) << args;
  }
  EXPECT_THAT(services.seen(), IsEmpty());
  EXPECT_EQ(kelo.terminate(), 0);
}

}  // namespace
}  // namespace e2e
