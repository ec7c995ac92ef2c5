// The internet-radio start of a genre request against loopback directory
// mirrors and stations that stream real MP3 frames, and the roads of a genre
// or artist request past it (Audius trending and search, the catalogue),
// played by the real engine on a test output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>

#include "app/test_engine.hpp"
#include "desktop/radio/genre_station.hpp"
#include "log_capture.hpp"
#include "online/streaming_fakes.hpp"
#include "online/streaming_fixture.hpp"

namespace desktop {
namespace {

namespace ae = audio_engine;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Asked;
using testing::AudiusFake;
using testing::audius_answer;
using testing::eventually;
using testing::kDiscoveryAudius;
using testing::kMainAudius;
using testing::kMirrorOne;
using testing::kMirrorTwo;
using testing::online;
using testing::Stations;
using testing::title_of;
using Stream = AudiusFake::Stream;

RadioStation healthy(std::string id, std::string name, std::string url) {
  return RadioStation{std::move(id), std::move(name), std::move(url), "MP3", 128, 1};
}

TEST(StationFilter, OnlyStationsThatPassedTheirCheckAndStreamMp3AtAGoodRateArePlayed) {
  struct Case {
    std::string what;
    RadioStation station;
    bool healthy;
  };
  const RadioStation base = healthy("u", "N", "http://s/");
  auto with = [&](auto change) {
    RadioStation s = base;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"as it is", base, true},
      {"mp3 in any case", with([](RadioStation& s) { s.codec = "mP3"; }), true},
      {"mp3 and a blank", with([](RadioStation& s) { s.codec = "mp3 "; }), false},
      {"MPEG", with([](RadioStation& s) { s.codec = "MPEG"; }), false},
      {"63 kbit/s", with([](RadioStation& s) { s.bitrate = 63; }), false},
      {"64 kbit/s", with([](RadioStation& s) { s.bitrate = 64; }), true},
      {"failed its check", with([](RadioStation& s) { s.lastcheckok = 0; }), false},
      {"check value 2", with([](RadioStation& s) { s.lastcheckok = 2; }), false},
      {"a blank address", with([](RadioStation& s) { s.url_resolved = " \u00A0\t"; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_healthy_mp3_station(c.station), c.healthy) << c.what;
}

TEST(StationFilter, TheTagIsTheLabelBeforeAnyCommaTrimmedAndLowerCased) {
  EXPECT_EQ(station_tag("Hip-Hop/Rap"), "hip-hop/rap");
  EXPECT_EQ(station_tag("Lo-Fi"), "lo-fi");
  EXPECT_EQ(station_tag("music"), "music");
  EXPECT_EQ(station_tag("  Rock , Pop"), "rock");
  EXPECT_EQ(station_tag("ДЖАЗ"), "джаз");
}

class GenreStation : public ::testing::Test {
 protected:
  void SetUp() override { clock_.set_unix_ns(1'700'000'000'000'000'000); }
  void TearDown() override { services_.stop(); }

  // Both mirrors answer these stations (the second after `second_delay`, or
  // never when it is none).
  void directory(const std::vector<RadioStation>& stations,
                 std::optional<std::chrono::milliseconds> second_delay = 0ms,
                 std::optional<std::vector<RadioStation>> second = std::nullopt) {
    const std::string body = base::json::to_string(stations);
    const std::string second_body = base::json::to_string(second.value_or(stations));
    services_.on(kMirrorOne, "/json/stations/search",
                 [body](const Asked&, httplib::Response& res) { testing::json(res, body); });
    services_.on(kMirrorTwo, "/json/stations/search",
                 [this, second_body, second_delay](const Asked&, httplib::Response& res) {
                   if (!second_delay) {
                     services_.traffic.hold();
                     res.status = 503;
                     return;
                   }
                   if (second_delay->count() > 0) services_.traffic.hold(*second_delay);
                   testing::json(res, second_body);
                 });
  }

  // Stations s0, s1, … of the loopback server, each with its behaviour.
  std::vector<RadioStation> stations(const std::vector<Stations::Behaviour>& behaviours) {
    std::vector<RadioStation> out;
    for (std::size_t i = 0; i < behaviours.size(); ++i) {
      const std::string path = "/s" + std::to_string(i);
      stations_.add(path, behaviours[i]);
      out.push_back(healthy("u" + std::to_string(i), "S" + std::to_string(i), stations_.url(path)));
    }
    return out;
  }

  // Runs the stage on a thread of its own; a stage that has not answered
  // within a generous limit fails the test instead of hanging it.
  base::Result<ae::VoiceContext> start(const std::string& label) {
    auto answer = std::async(std::launch::async,
                             [&] { return start_genre_station(client_, *engine_.engine, label, options_); });
    if (answer.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "the station start did not answer";
      services_.traffic.release();
    }
    return answer.get();
  }

  testing::StreamingServices services_;
  Stations stations_{services_.traffic};
  base::ManualClock clock_;
  CatalogueClient client_ = std::make_shared<AudiusClient>();
  StreamingOptions options_{
      .clock = &clock_,
      // Limits no loaded build reaches: every answer that comes is in time.
      // A probe outlives every wait, so that a silent one ends by the wait,
      // and one waiting on the engine's attempt at another station does not
      // give up first.
      .timings = {.station_wait = 20000ms, .station_probe = 60000ms, .directory_search = 20000ms},
  };
  base::testing::LogCapture log_;
  testing::TestEngine engine_;
};

TEST_F(GenreStation, TheFirstStationThatAnswersPlaysAsRadioOfTheGenre) {
  // The second mirror never answers: the first list with a healthy station is enough.
  directory(stations({{}}), std::nullopt);
  auto reply = start("Jazz");
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->context.current_track);
  const ae::Track& track = *reply->context.current_track;
  EXPECT_EQ(track.title, "S0");
  EXPECT_EQ(track.artist, "Радио");
  EXPECT_EQ(track.genre, "Jazz");
  EXPECT_EQ(track.vibe, (ae::VibeProfile{0.55f, 0.35f, 0.45f}));
  EXPECT_EQ(track.artwork_url, std::nullopt);
  EXPECT_THAT(log_.lines(), Contains("[radio] playing S0 (MP3, 128 kbps, id=u0)"));
  // Both mirrors are asked at once; the silent one's request may still be on
  // its way when the other's station plays.
  for (const std::string& host : {kMirrorOne, kMirrorTwo}) {
    ASSERT_TRUE(eventually([&] { return !services_.seen_at(host).empty(); })) << host;
    auto seen = services_.seen_at(host);
    ASSERT_EQ(seen.size(), 1u) << host;
    EXPECT_EQ(seen[0].target,
              "/json/stations/search?tag=jazz&hidebroken=true&order=votes&reverse=true&limit=24");
  }
}

TEST_F(GenreStation, DirectoryFailuresAreCollectedInArrivalOrder) {
  struct Case {
    std::string what;
    std::vector<RadioStation> first;
    std::vector<RadioStation> second;
    std::string error;
  };
  RadioStation aac = healthy("a", "A", "http://a/");
  aac.codec = "AAC";
  RadioStation low = healthy("b", "B", "http://b/");
  low.bitrate = 32;
  const Case cases[] = {
      {"no healthy station anywhere",
       {aac},
       {low},
       "radio catalogue unavailable: no healthy MP3 stations | no healthy MP3 stations"},
      {"empty lists", {}, {}, "radio catalogue unavailable: no healthy MP3 stations | no healthy MP3 stations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    directory(c.first, 50ms, c.second);
    auto reply = start("music");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
}

TEST_F(GenreStation, AFailedMirrorIsARecordBesideTheOtherMirrorsOwn) {
  services_.on(kMirrorOne, "/json/stations/search", [](const Asked&, httplib::Response& res) { res.status = 500; });
  services_.on(kMirrorTwo, "/json/stations/search",
               [](const Asked&, httplib::Response& res) { testing::json(res, "[]"); });
  auto reply = start("Rock");
  ASSERT_FALSE(reply);
  // The records come in the order the answers arrive, which the test does not decide.
  const std::string failed =
      "https://" + kMirrorOne + ": HTTP status server error (500 Internal Server Error) for url (https://" +
      kMirrorOne + "/json/stations/search?tag=rock&hidebroken=true&order=votes&reverse=true&limit=24)";
  EXPECT_THAT(reply.error(), ::testing::AnyOf("radio catalogue unavailable: " + failed + " | no healthy MP3 stations",
                                              "radio catalogue unavailable: no healthy MP3 stations | " + failed));
}

TEST_F(GenreStation, SilentMirrorsEndTheSearchWithATimeOut) {
  options_.timings.station_wait = 300ms;
  for (const std::string& mirror : {kMirrorOne, kMirrorTwo}) {
    services_.on(mirror, "/json/stations/search", [this](const Asked&, httplib::Response& res) {
      services_.traffic.hold();
      res.status = 503;
    });
  }
  auto reply = start("Rock");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "radio catalogue unavailable: station search timed out: timed out waiting on channel");
}

TEST_F(GenreStation, TenStationsFromTheClocksRotationAreProbed) {
  // The fixture's wait holds for the directory's answer, which must come in
  // on a loaded machine too (5 s was not enough for a sanitizer build with
  // sixteen tests to a core), and for the silent probes, which end the test
  // with their time-out. Each probe lives until its request is in, however
  // slow ten handshakes at once are.
  std::vector<Stations::Behaviour> silent(25, Stations::Behaviour{.hold_forever = true});
  clock_.set_unix_ns(1'700'000'000'000'000'000 + 7);
  directory(stations(silent));
  auto reply = start("Techno");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "no Techno radio station started: station probe timed out: timed out waiting on channel");
  // Every probe was started at once: all ten are held open together.
  ASSERT_TRUE(eventually([&] {
    std::size_t asked = 0;
    for (int i = 7; i < 17; ++i) asked += stations_.asked("/s" + std::to_string(i));
    return asked == 10;
  }));
  for (int i = 0; i < 25; ++i) EXPECT_EQ(stations_.asked("/s" + std::to_string(i)), i >= 7 && i < 17 ? 1u : 0u) << i;
}

TEST_F(GenreStation, ProbeOutcomesAreTriedInTheOrderTheyArrive) {
  struct Case {
    std::string what;
    std::vector<Stations::Behaviour> behaviours;
    std::string played;  // or the error's start
    std::vector<std::string> error_parts;
  };
  const Case cases[] = {
      {"a failed probe, then a station", {{.status = 500}, {.delay = 150ms}}, "S1", {}},
      {"the later but faster station first", {{.hold_forever = true}, {}}, "S1", {}},
      // The second answers only once the engine has asked for the first's stream.
      {"the engine refuses the first that answers",
       {{.not_audio = true}, {.after = std::pair<std::string, std::size_t>{"/s0", 2}}},
       "S1",
       {}},
      {"every probe fails",
       {{.status = 500}, {.status = 404}, {.not_audio = true}},
       "",
       {"HTTP status server error (500 Internal Server Error)", " | ", "HTTP status client error (404 Not Found)",
        "S2: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    directory(stations(c.behaviours));
    auto reply = start("Blues");
    services_.traffic.settle();
    if (!c.played.empty()) {
      ASSERT_TRUE(reply) << reply.error();
      ASSERT_TRUE(reply->context.current_track);
      EXPECT_EQ(reply->context.current_track->title, c.played);
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error(), StartsWith("no Blues radio station started: "));
    for (const std::string& part : c.error_parts) EXPECT_THAT(reply.error(), HasSubstr(part));
    EXPECT_THAT(reply.error(), ::testing::Not(HasSubstr("timed out")));
  }
}

TEST_F(GenreStation, FailuresBeforeASilentProbeEndWithItsTimeOut) {
  // The fixture's wait holds for the directory's answer, which must come in
  // on a loaded machine too, and for the silent probe, which ends the test.
  // Two addresses the HTTP client refuses without a connection, so their
  // failures are in long before the wait for the silent one ends.
  std::vector<RadioStation> listed = stations({{}, {.hold_forever = true}, {}});
  listed[0].url_resolved = "ftp://one.example/stream";
  listed[2].url_resolved = "rtsp://three.example/stream";
  directory(listed);
  auto reply = start("Metal");
  ASSERT_FALSE(reply);
  const std::string& error = reply.error();
  EXPECT_THAT(error, StartsWith("no Metal radio station started: "));
  EXPECT_THAT(error, HasSubstr("unsupported URL scheme \"ftp\""));
  EXPECT_THAT(error, HasSubstr("unsupported URL scheme \"rtsp\""));
  EXPECT_THAT(error, ::testing::EndsWith(" | station probe timed out: timed out waiting on channel"));
}

// ---- the whole road of a genre request ----

float loudest(const std::vector<float>& samples) {
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::abs(s));
  return peak;
}

TEST_F(GenreStation, AGenreRequestEndsWithAStationPlayingRealSoundOnTheOutput) {
  directory(stations({{.status = 500}, {}, {}}));
  auto reply = std::async(std::launch::async,
                          [&] { return stream_genre_request(client_, *engine_.engine, "  JAZZ ", options_); });
  ASSERT_EQ(reply.wait_for(120s), std::future_status::ready);
  auto played = reply.get();
  ASSERT_TRUE(played) << played.error();
  auto state = engine_.state();
  ASSERT_TRUE(state.current_track);
  EXPECT_EQ(state.current_track->artist, "Радио");
  EXPECT_EQ(state.current_track->genre, "Jazz");
  EXPECT_EQ(state.playback_state, ae::PlaybackState::Playing);
  engine_.play_for(1.0);
  EXPECT_GT(loudest(engine_.output.written()), 0.05f);
  // Both mirrors are asked at once; the other one's answer may have won.
  ASSERT_TRUE(testing::eventually([&] { return !services_.seen_at(kMirrorOne).empty(); }));
  EXPECT_EQ(services_.seen_at(kMirrorOne).at(0).target,
            "/json/stations/search?tag=jazz&hidebroken=true&order=votes&reverse=true&limit=24");
}

TEST_F(GenreStation, NoRequestStartsAMusicStation) {
  directory(stations({{}}));
  auto reply = std::async(std::launch::async,
                          [&] { return stream_genre_request(client_, *engine_.engine, std::nullopt, options_); });
  ASSERT_EQ(reply.wait_for(120s), std::future_status::ready);
  auto played = reply.get();
  ASSERT_TRUE(played) << played.error();
  ASSERT_TRUE(played->context.current_track);
  EXPECT_EQ(played->context.current_track->genre, "music");
  ASSERT_TRUE(testing::eventually([&] { return !services_.seen_at(kMirrorOne).empty(); }));
  EXPECT_THAT(services_.seen_at(kMirrorOne).at(0).target, StartsWith("/json/stations/search?tag=music&"));
}

// ---- the roads of a request ----

TEST(GenreRequest, AWholeRequestInTheGenreTableNamesItsGenre) {
  struct Case {
    std::string request;
    std::optional<std::string_view> genre;
  };
  const Case cases[] = {
      {"Hip-Hop", "Hip-Hop/Rap"},
      {"HIP_HOP", "Hip-Hop/Rap"},
      {"lo_fi", "Lo-Fi"},
      {"  ROCK \t", "Rock"},
      {"ДЖАЗ", "Jazz"},
      {"r&b", "R&B/Soul"},
      {"rnb", "R&B/Soul"},
      {"musica jazz", "Jazz"},
      {"música jazz", "Jazz"},
      {"металл", "Metal"},
      {"метал", "Metal"},
      {"поп музыку", "Pop"},
      {"эмбиент музыку", "Ambient"},
      {"классическая музыка", "Classical"},
      {"rock  music", std::nullopt},
      {"jazz!", std::nullopt},
      {"rhythm & blues", std::nullopt},
      {"поп музыка", std::nullopt},
      {"эмбиент музыка", std::nullopt},
      {"", std::nullopt},
      {"Queen", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(genre_for_request(c.request), c.genre) << c.request;
}

TEST(GenreRequest, ARussianFormOfAKnownArtistIsSearchedByItsLatinName) {
  struct Case {
    std::string request;
    std::string query;
  };
  const Case cases[] = {
      {"  Майкл Джексон ", "Michael Jackson"},
      {"эминема", "Eminem"},
      {"ФРЕДДИ МЕРКЬЮРИ", "Freddie Mercury"},
      {"  Queen  ", "Queen"},
      {"майкл  джексон", "майкл  джексон"},
      {"Кино", "Кино"},
  };
  for (const Case& c : cases) EXPECT_EQ(artist_query_for_request(c.request), c.query) << c.request;
}

class RequestRoads : public testing::StreamingTest {
 protected:
  void SetUp() override {
    // The directory is down: every station start fails at once.
    for (const std::string& mirror : {testing::kMirrorOne, testing::kMirrorTwo})
      services_.on(mirror, "/json/stations/search", [](const Asked&, httplib::Response& res) { res.status = 500; });
  }

  base::Result<ae::VoiceContext> request(std::optional<std::string> text) {
    return soon([&] {
      std::optional<std::string_view> view;
      if (text) view = *text;
      return stream_genre_request(client_, *engine_.engine, view, options_);
    });
  }

  std::vector<std::string> targets(const std::string& host, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& seen : services_.seen_at(host))
      if (seen.target.starts_with(path)) out.push_back(seen.target);
    return out;
  }
};

TEST_F(RequestRoads, AGenreWithoutAStationPlaysItsTrendingTracks) {
  audius_.stream("j1", Stream::Plays);
  trending(kMainAudius, [](const Asked& asked, httplib::Response& res) {
    testing::json(res, asked.path.ends_with("/trending") ? audius_answer({"j1"}) : R"({"data":[]})");
  });
  auto reply = request("Jazz");
  EXPECT_EQ(title_of(reply), "Tj1");
  EXPECT_THAT(log_.lines(), Contains(StartsWith("[radio] fast genre playback unavailable, trying Audius: radio "
                                                "catalogue unavailable: https://")));
  EXPECT_THAT(targets(kMainAudius, "/v1/tracks/trending"),
              ElementsAre("/v1/tracks/trending?app_name=Tavilune&time=week&limit=24&genre=Jazz"));
  EXPECT_THAT(services_.seen_at(testing::kItunesHost), IsEmpty());
}

TEST_F(RequestRoads, AGenreWithoutTrendingTracksIsSearchedByItsName) {
  audius_.stream("s1", Stream::Plays);
  auto search = [](const std::string& body) {
    return [body](const Asked& asked, httplib::Response& res) {
      if (asked.path.ends_with("/trending")) {
        res.status = 502;
      } else {
        testing::json(res, body);
      }
    };
  };
  trending(kMainAudius, search(audius_answer({"s1"})));
  trending(kDiscoveryAudius, search(audius_answer({"s1"})));
  EXPECT_EQ(title_of(request("hip hop")), "Ts1");
  EXPECT_THAT(targets(kMainAudius, "/v1/tracks/search"),
              ElementsAre("/v1/tracks/search?query=Hip-Hop%2FRap&app_name=Tavilune&limit=24"));

  // Found nothing: the request as given names the failure.
  trending(kMainAudius, search(R"({"data":[]})"));
  EXPECT_EQ(title_of(request("hip hop")), "error: no streamable online tracks found for hip hop");

  // The search fails too: its own text, without the trending one.
  trending(kMainAudius, [](const Asked&, httplib::Response& res) { res.status = 502; });
  trending(kDiscoveryAudius, [](const Asked&, httplib::Response& res) { res.status = 502; });
  EXPECT_THAT(title_of(request("hip hop")), StartsWith("error: Audius search failed: "));
}

TEST_F(RequestRoads, NoRequestAndABlankOnePlayTheTrendingTracksOfAllGenres) {
  trending(kMainAudius, [](const Asked&, httplib::Response& res) { testing::json(res, R"({"data":[]})"); });
  EXPECT_EQ(title_of(request(std::nullopt)), "error: no streamable online tracks found for trending music");
  EXPECT_THAT(targets(testing::kMirrorOne, "/json/stations/search"), ElementsAre(StartsWith("/json/stations/search?tag=music&")));

  EXPECT_EQ(title_of(request("   ")), "error: no streamable online tracks found for    ");
  // No station was tried for the blank request.
  EXPECT_EQ(targets(testing::kMirrorOne, "/json/stations/search").size(), 1u);
  EXPECT_THAT(targets(kMainAudius, "/v1/tracks/trending"),
              ElementsAre("/v1/tracks/trending?app_name=Tavilune&time=week&limit=24",
                          "/v1/tracks/trending?app_name=Tavilune&time=week&limit=24"));
}

TEST_F(RequestRoads, TheTrackThatPlaysNowIsNoCandidate) {
  audius_.stream("now", Stream::Plays);
  ASSERT_EQ(title_of(play({online("now", "Band")})), "Tnow");
  trending(kMainAudius, [](const Asked&, httplib::Response& res) {
    testing::json(res, audius_answer({"now"}, "BAND"));
  });
  const std::size_t asked = audius_.stream_requests("now");
  EXPECT_EQ(title_of(request(std::nullopt)), "error: no streamable online tracks found for trending music");
  EXPECT_EQ(audius_.stream_requests("now"), asked);
}

TEST_F(RequestRoads, TrendingTracksStartAtTheClocksRotation) {
  std::vector<std::string> ids;
  for (int i = 0; i < 24; ++i) ids.push_back(std::to_string(i));
  trending(kMainAudius, [ids](const Asked&, httplib::Response& res) { testing::json(res, audius_answer(ids)); });
  clock_.set_unix_ns(1'700'000'000'000'000'030);  // 30 mod 24 = 6
  auto reply = request(std::nullopt);  // no stream resolves
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), StartsWith("none of the online tracks could be played: T6: "));
  EXPECT_THAT(reply.error(), HasSubstr(" | T13: "));
  EXPECT_THAT(reply.error(), Not(HasSubstr(" | T14: ")));
}

TEST_F(RequestRoads, AnArtistRequestGoesToTheCatalogueAndFallsBackToAnAudiusSearchInOrder) {
  // The catalogue knows nothing.
  services_.on(testing::kItunesHost, "", [](const Asked&, httplib::Response& res) {
    testing::json(res, R"({"resultCount":0,"results":[]})");
  });
  audius_.stream("e1", Stream::Missing);
  audius_.stream("e2", Stream::Plays);
  trending(kMainAudius, [](const Asked&, httplib::Response& res) { testing::json(res, audius_answer({"e1", "e2"})); });
  clock_.set_unix_ns(1'700'000'000'000'000'001);  // would start at the second, were the list rotated
  EXPECT_EQ(title_of(request(" эминема ")), "Te2");
  auto itunes = services_.seen_at(testing::kItunesHost);
  ASSERT_FALSE(itunes.empty());
  EXPECT_EQ(itunes[0].target, "/search?term=Eminem&media=music&entity=song&limit=15&country=us");
  EXPECT_THAT(targets(kMainAudius, "/v1/tracks/search"),
              ElementsAre("/v1/tracks/search?query=Eminem&app_name=Tavilune&limit=24"));
  EXPECT_THAT(log_.lines(), Contains("[catalog] falling back to Audius search: no confident catalogue match for "
                                     "\"Eminem\""));
  EXPECT_THAT(log_.lines(), Contains(StartsWith("[stream] skipping unavailable track Te1 (e1): ")));
  EXPECT_THAT(targets(testing::kMirrorOne, "/json"), IsEmpty());
}

}  // namespace
}  // namespace desktop
