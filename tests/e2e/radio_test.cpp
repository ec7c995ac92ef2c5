// The radio as a user meets it, through `kelo call`: an artist radio and the
// for-you radio on a fake yt-dlp that searches, lists mixes and downloads a
// generated MP3; the internet-radio directory on a loopback HTTPS stand-in;
// and one station streaming MP3 over plain http on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelo_harness.hpp"
#include "nlohmann/json.hpp"
#include "platform/process.hpp"
#include "platform/testkit/eventually.hpp"
#include "platform/testkit/fake_server.hpp"
#include "radio/radio_fakes.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using desktop::testing::Listed;
using desktop::testing::RadioTool;
using ::testing::SizeIs;
using Json = nlohmann::json;

// The certificate authority and the connection map in Directory::env both take their names from
// this list, so a mirror added here is covered by both at once.
const std::vector<std::string> kDirectoryHosts = {"all.api.radio-browser.info", "de1.api.radio-browser.info",
                                                  "nl1.api.radio-browser.info"};

// A minute of a tone, long enough that the queue does not drain while a
// test looks at it.
fs::path tone_file(const fs::path& dir) {
  const fs::path file = dir / "radio-tone.mp3";
  // A tone at 32 kbit/s for 60 seconds makes about 240 KB, small enough to build anew for each
  // test.
  platform::process::Command ffmpeg{.program = "ffmpeg",
                                    .args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                                             "sine=frequency=330:duration=60", "-c:a", "libmp3lame", "-b:a", "32k",
                                             file.string()}};
  auto child = platform::process::spawn(ffmpeg);
  // An EXPECT, since ASSERT cannot be used in a function that returns a value: a failure marks the
  // test and the path is returned all the same. The && keeps wait from being called on a child
  // that never started.
  EXPECT_TRUE(child && child->wait().success()) << "ffmpeg could not make the tone";
  return file;
}

// The directory's three mirrors on one HTTPS server: the country's list, or
// the world's when no country is asked for.
class Directory {
 public:
  // The port that env() hands out exists only once start() has run, so the constructor both
  // registers the route and starts the server. One route serves all three mirrors, because env()
  // sends every host to the same port.
  Directory() : pki_(kDirectoryHosts), server_(pki_) {
    server_.routes().Get("/json/stations/search", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Counted before the country is looked at, so asked() covers each search that arrived, and
      // an unchanged count shows that the program answered without the directory.
      ++asked_;
      // Only the presence of countrycode matters here, not its value: any country gets the stored
      // list, and a search without one gets an empty array.
      res.set_content(req.has_param("countrycode") ? country_ : "[]", "application/json");
    });
    server_.start();
  }
  // Takes the same lock as the handler, which runs on a server thread. A test sets the list before
  // its first request, because the program keeps the reply it got.
  void country(std::string body) {
    std::lock_guard lock(mutex_);
    country_ = std::move(body);
  }
  std::size_t asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::map<std::string, std::string> env() const {
    std::string connect_to;
    for (const auto& host : kDirectoryHosts) {
      if (!connect_to.empty()) connect_to += ',';
      connect_to += host + ":443:127.0.0.1:" + std::to_string(server_.port());
    }
    return {{"TAVILUNE_CONNECT_TO", connect_to}, {"TAVILUNE_CA_BUNDLE", pki_.ca_file().string()}};
  }

 private:
  // Members are built in this order and destroyed in reverse: the server needs the authority at
  // its construction, and it goes first at the end, while the mutex, list and counter its handler
  // uses still exist.
  platform::testkit::TestAuthority pki_;
  std::mutex mutex_;
  std::string country_ = "[]";
  std::size_t asked_ = 0;
  platform::testkit::FakeServer server_;
};

// A live station: the tone's bytes again and again until the server stops.
class Station {
 public:
  explicit Station(const fs::path& mp3) : data_(read_file(mp3)) {
    server_.routes().Get("/live.mp3", [this](const httplib::Request&, httplib::Response& res) {
      // The provider is called again and again, with offset as the number of bytes sent so far in
      // this response.
      res.set_chunked_content_provider("audio/mpeg", [this](std::size_t offset, httplib::DataSink& sink) {
        // Returning false breaks off the response; without it the endless stream would keep its
        // connection busy while the server tries to stop.
        if (server_.shutting_down()) return false;
        // The first pass over the file goes out unpaced, so a player fills its buffer quickly.
        // After that each chunk of up to 4096 bytes waits 100 ms, at most about 40 KB a second,
        // still well above the 4 KB a second the tone needs.
        if (offset > data_.size()) std::this_thread::sleep_for(100ms);
        // Wraps round the file: with 10000 bytes the chunks start at 0, 4096 and 8192, the third
        // is cut to 1808 bytes, and offset 10000 begins again at 0.
        const std::size_t at = offset % data_.size();
        return sink.write(data_.data() + at, std::min<std::size_t>(4096, data_.size() - at));
      });
    });
    server_.start();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/live.mp3"; }

 private:
  std::string data_;
  platform::testkit::FakeServer server_;
};

// Each test gets a fresh fixture, and so its own fake tool, directory and running program; likes
// and counters do not carry over from one test to the next.
class Radio : public ::testing::Test {
 protected:
  Radio() {
    std::map<std::string, std::string> env = directory_.env();
    env["TAVILUNE_YTDLP"] = tool_.path().string();
    // Started in the body, once the directory has its port and the tool its path, since both go
    // into the program's environment.
    kelo_ = std::make_unique<Kelo>(KeloOptions{.env = env});
  }

  // A failed command is recorded as a test failure and gives a null Json instead of parsing the
  // output, so a caller can check is_object before reading on.
  Json call(const std::string& command, const std::string& args = "{}") {
    auto run = kelo_->client({"call", command, args});
    EXPECT_EQ(run.exit_code, 0) << command << ": " << run.err;
    return run.exit_code == 0 ? Json::parse(run.out) : Json();
  }
  // The counterpart of call for commands that must fail: the client exits with 1 and prints the
  // text to stderr with a newline, which is why the expected texts end in one.
  std::string refused(const std::string& command, const std::string& args) {
    auto run = kelo_->client({"call", command, args});
    EXPECT_EQ(run.exit_code, 1) << command << " " << args << ": " << run.out;
    return run.err;
  }
  std::size_t waiting() {
    Json queue = call("get_queue");
    return queue.is_object() ? queue["queue"].size() : 0;
  }
  bool eventually(const std::function<bool()>& ready) { return platform::testkit::eventually(ready, kWaitLimit); }
  // The artist's own songs and the mix of the first of them.
  void nela_storm() {
    tool_.search("Nela Storm", {{"ns1", "Bright Road", "Nela Storm"},
                                {"ns2", "Cold Harbour", "Nela Storm"},
                                {"ns3", "Low Tide", "Nela Storm"}});
    std::vector<Listed> mix;
    // Dividing by two gives neighbours a common artist: songs 0 and 1 are by Mix Band 0, songs 12
    // and 13 by Mix Band 6. Fourteen songs are more than the eight the queue takes.
    for (int i = 0; i < 14; ++i)
      mix.push_back({fmt::format("mx{}", i), fmt::format("Mix Song {}", i), fmt::format("Mix Band {}", i / 2)});
    tool_.mix("ns1", mix);
  }

  // The order of these members matters: the tone is written into the scratch folder, the tool is
  // given the tone, and the program, declared last, is destroyed before the servers and files it
  // uses.
  TempDir scratch_;
  fs::path tone_ = tone_file(scratch_.path());
  RadioTool tool_{tone_};
  Directory directory_;
  std::unique_ptr<Kelo> kelo_;
};

TEST_F(Radio, AnArtistRadioPlaysAtOnceFillsTheQueueAndEndsWithTheNextPlay) {
  nela_storm();
  Json started = call("start_radio", R"({"artists":["Nela Storm"]})");
  ASSERT_TRUE(started.is_object());
  const Json& current = started["context"]["current_track"];
  ASSERT_TRUE(current.is_object()) << started.dump();
  EXPECT_THAT(current["source_key"].get<std::string>(), ::testing::StartsWith("yt-"));
  // Paused, nothing leaves the queue however slowly it fills.
  (void)call("run_command", R"({"command":{"action":"PAUSE"}})");
  // It places one track at a time and stops at eight: the first look that
  // finds eight or more finds eight.
  std::size_t placed = 0;
  // The count is kept from the very look that met the condition, so the check below judges that
  // moment and not a later one.
  ASSERT_TRUE(eventually([&] { return (placed = waiting()) >= 8; }));
  EXPECT_EQ(placed, 8u);
  EXPECT_TRUE(call("get_state")["endless"].get<bool>());

  // Any newer play request ends the flow, which notices it at its next look
  // at the full queue; all it ever added was what filled the queue.
  (void)kelo_->client({"call", "play_tracks",
                       R"({"tracks":[{"provider_id":"am-1","title":"Elsewhere","artist":"Other Band","genre":"Pop",)"
                       R"("duration":200,"artwork_url":null,"api_base":"https://api.audius.co/v1","needs_match":true}]})"});
  EXPECT_TRUE(kelo_->wait_stderr("added track(s)"));
  std::vector<std::string> ended;
  for (const auto& line : kelo_->stderr_lines()) {
    if (line.starts_with("[radio] run ") && line.find(" ended after ") != std::string::npos) ended.push_back(line);
  }
  // Exactly one run may have ended, and its count of eight equals the queue's: the track that
  // began playing at once is not among the added ones.
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_THAT(ended[0], ::testing::EndsWith(" ended after 8 added track(s)"));
}

TEST_F(Radio, AfterSomeLikesPlayForYouExploresMusicTheListenerDoesNotHave) {
  // Must come before the likes below, as the refusal depends on there being none.
  EXPECT_EQ(refused("play_for_you", "{}"), "Поставьте лайки нескольким трекам - тогда я смогу подбирать новое\n");
  nela_storm();
  // The liked songs are ones the fakes themselves offer, the first by search and the other two at
  // the head of the mix, so the run has to pass over them actively.
  for (const auto& [title, artist] : std::vector<std::pair<std::string, std::string>>{
           {"Bright Road", "Nela Storm"}, {"Mix Song 0", "Mix Band 0"}, {"Mix Song 1", "Mix Band 0"}}) {
    (void)call("like_toggle", Json{{"title", title}, {"artist", artist}}.dump());
  }
  Json started = call("play_for_you");
  ASSERT_TRUE(started.is_object());
  const Json& current = started["context"]["current_track"];
  ASSERT_TRUE(current.is_object()) << started.dump();
  const std::string title = current["title"].get<std::string>();
  // Which new song is chosen is left open; only the three liked ones are ruled out.
  EXPECT_NE(title, "Bright Road");
  EXPECT_NE(title, "Mix Song 0");
  EXPECT_NE(title, "Mix Song 1");
  EXPECT_TRUE(call("get_state")["endless"].get<bool>());
  // The song found for the liked title seeded the run's mix.
  EXPECT_GE(tool_.runs_for("list=RDns1"), 1u);
}

TEST_F(Radio, PlayForYouPassesOverASongLikedWhileItsAudioDownloaded) {
  tool_.search("Nela Storm", {{"ns1", "Bright Road", "Nela Storm"}});
  tool_.mix("ns1", {{"fa", "Far Away", "Band A"}, {"fb", "Far Beyond", "Band B"}});
  (void)call("like_toggle", Json{{"title", "Bright Road"}, {"artist", "Nela Storm"}}.dump());
  // Whichever of the two is tried first waits for its download.
  tool_.hold("fa");
  // Both are held because the order of trying is not fixed; holding one alone could let the other
  // play before the like is made.
  tool_.hold("fb");
  Json started;
  // The command does not return while the download is held, so it needs a thread of its own. That
  // thread writes started, which is read only after the join.
  std::thread asking([&] { started = call("play_for_you"); });
  const std::map<std::string, std::pair<std::string, std::string>> songs = {{"fa", {"Far Away", "Band A"}},
                                                                          {"fb", {"Far Beyond", "Band B"}}};
  std::string first;
  // An EXPECT, because leaving the test here would destroy a thread still joinable and end the
  // process. The check that may stop the test comes after the release and the join.
  EXPECT_TRUE(eventually([&] {
    for (const auto& [id, song] : songs) {
      if (tool_.runs_for("v=" + id) > 0) first = id;
    }
    return !first.empty();
  }));
  if (!first.empty()) {
    (void)call("like_toggle", Json{{"title", songs.at(first).first}, {"artist", songs.at(first).second}}.dump());
  }
  tool_.release("fa");
  tool_.release("fb");
  asking.join();
  ASSERT_FALSE(first.empty());
  const Json& current = started["context"]["current_track"];
  ASSERT_TRUE(current.is_object()) << started.dump();
  // If fa was being downloaded, Far Away is now liked and Far Beyond must play, as yt-fb; the
  // other way round it is yt-fa.
  EXPECT_EQ(current["source_key"], first == "fa" ? "yt-fb" : "yt-fa");
}

TEST_F(Radio, StationsOfACountryAndOneOfThemPlayedLive) {
  Station station(tone_);
  std::string list = "[";
  // Every fifth entry is AAC, eight of the forty, which leaves 32 in MP3. Both counts exceed the
  // 30 expected below, so the list has to be cut. Only station 0 has an address that streams.
  for (int i = 0; i < 40; ++i) {
    if (i > 0) list += ',';
    list += Json{{"stationuuid", fmt::format("st{}", i)},
                 {"name", fmt::format("Station {}", i)},
                 {"url_resolved", i == 0 ? station.url() : fmt::format("http://127.0.0.1:9/{}", i)},
                 {"favicon", ""},
                 {"tags", "jazz,night"},
                 {"codec", i % 5 == 4 ? "AAC" : "MP3"},
                 {"hls", 0},
                 {"countrycode", "DE"}}
                .dump();
  }
  directory_.country(list + "]");
  Json stations = call("radio_stations", R"({"country":"de"})");
  ASSERT_THAT(stations, SizeIs(30));
  // Parsing and dumping the expected text puts its keys in the same sorted order as the reply's.
  // The empty favicon becomes a null logo and the comma-separated tags an array.
  EXPECT_EQ(stations[0].dump(),
            Json::parse(R"({"id":"st0","name":"Station 0","url":")" + station.url() +
                        R"(","logo":null,"tags":["jazz","night"],"country":"DE"})")
                .dump());
  // Kept for hours: asked again, the directory is not.
  const std::size_t asked = directory_.asked();
  // Spaces and letter case must not matter: this has to find the list kept for "de".
  EXPECT_EQ(call("radio_stations", R"({"country":" DE "})"), stations);
  EXPECT_EQ(directory_.asked(), asked);

  Json played = call("play_station", Json{{"url", station.url()}, {"name", "Station 0"}, {"logo", nullptr},
                                          {"tags", {"jazz", "night"}}}
                                         .dump());
  const Json& current = played["context"]["current_track"];
  ASSERT_TRUE(current.is_object()) << played.dump();
  EXPECT_EQ(current["title"], "Station 0");
  EXPECT_EQ(current["artist"], "Радио");
  // The genre is the first of the station's tags.
  EXPECT_EQ(current["genre"], "jazz");
  EXPECT_TRUE(eventually([&] { return call("get_state")["playback_state"] == "PLAYING"; }));
}

TEST_F(Radio, BadArgumentsGetTheirTexts) {
  EXPECT_EQ(refused("start_radio", R"({"artists":[]})"), "не указан исполнитель\n");
  // With several unknown artists the text names just the first.
  EXPECT_EQ(refused("start_radio", R"({"artists":["Nobody Known","Nor Them"]})"), "Не нашла треков Nobody Known\n");
  EXPECT_EQ(refused("start_radio", "{}"),
            "invalid args `artists` for command `start_radio`: command start_radio missing required key artists\n");
  // Three letters, a blank and a digit in place of a letter are each refused.
  for (const std::string country : {R"({"country":"deu"})", R"({"country":" "})", R"({"country":"d1"})"}) {
    EXPECT_EQ(refused("radio_stations", country), "некорректная страна\n") << country;
  }
  // The scheme in capitals is refused like a foreign scheme or an empty address.
  for (const std::string url : {"ftp://s/live", "HTTP://s/live", ""}) {
    EXPECT_EQ(refused("play_station", Json{{"url", url}, {"name", "X"}, {"tags", Json::array()}}.dump()),
              "некорректный адрес станции\n")
        << url;
  }
  // The bad countries were turned down before any request went out, and no refused command led to
  // a download.
  EXPECT_EQ(directory_.asked(), 0u);
  EXPECT_EQ(tool_.runs_for("v="), 0u);
}

}  // namespace
}  // namespace e2e
