// The online list player, Audius trending and the roads of a genre or artist
// request, against loopback Audius, iTunes and directory fakes and the real
// engine on a test output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "app/test_engine.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/online/streaming.hpp"
#include "desktop/radio/genre_station.hpp"
#include "log_capture.hpp"
#include "online/streaming_fakes.hpp"

namespace desktop {
namespace {

namespace ae = audio_engine;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Asked;
using testing::AudiusFake;
using testing::eventually;
using testing::kDiscoveryAudius;
using testing::kMainAudius;
using Stream = AudiusFake::Stream;

const std::string kMainBase = "https://api.audius.co/v1";
const std::string kDiscoveryBase = "https://discoveryprovider.audius.co/v1";

OnlineTrack online(const std::string& id, std::string artist = "Band") {
  return OnlineTrack{id, "T" + id, std::move(artist), "Electronic", 200, std::nullopt, kMainBase, false};
}

std::vector<OnlineTrack> online_list(int n) {
  std::vector<OnlineTrack> out;
  for (int i = 0; i < n; ++i) out.push_back(online(std::to_string(i)));
  return out;
}

// An Audius answer with tracks "T<id>" by `artist`.
std::string audius_answer(const std::vector<std::string>& ids, const std::string& artist = "Band") {
  std::string body = R"({"data":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) body += ',';
    body += fmt::format(R"({{"id":"{}","title":"T{}","user":{{"name":"{}"}},"genre":"Jazz","duration":180}})",
                        ids[i], ids[i], artist);
  }
  return body + "]}";
}

// The client holds a stream address for the track: its resolution is done.
bool resolved(const CatalogueClient& client, const std::string& id) {
  auto memory = client->stream_urls.lock();
  return memory && (*memory)->contains(id);
}

std::string title_of(const base::Result<ae::VoiceContext>& reply) {
  if (!reply) return "error: " + reply.error();
  return reply->context.current_track ? reply->context.current_track->title : "";
}

class Streaming : public ::testing::Test {
 protected:
  // The fakes' handlers use members that go before the server does.
  void TearDown() override { services_.stop(); }

  // Runs `body` on a thread of its own; one that has not answered within a
  // generous limit fails the test instead of hanging it.
  template <class F>
  auto soon(F body) {
    auto answer = std::async(std::launch::async, std::move(body));
    if (answer.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      services_.traffic.release();
    }
    return answer.get();
  }

  base::Result<ae::VoiceContext> play(std::vector<OnlineTrack> candidates) {
    return soon([&] { return play_online_tracks(client_, *engine_.engine, std::move(candidates), options_); });
  }

  void trending(const std::string& host, std::function<void(const Asked&, httplib::Response&)> handler) {
    audius_.lists(host, std::move(handler));
  }

  testing::StreamingServices services_;
  AudiusFake audius_{services_};
  testing::Stations stations_{services_.traffic};
  base::ManualClock clock_{1'700'000'000'000};
  CatalogueClient client_ = std::make_shared<AudiusClient>(
      base::system_clock(), AudiusTimings{.search = 3000ms, .probe = 4000ms, .probe_wait = 5000ms});
  // A test's own iTunes memory: what another test asked is no answer here.
  StreamingOptions options_{.clock = &clock_,
                            .timings = {.list_deadline = 60000ms, .list_grace = 60000ms},
                            .itunes = std::make_shared<ItunesClientState>()};
  base::testing::LogCapture log_;
  testing::TestEngine engine_;
};

// ---- the online list player ----

TEST_F(Streaming, AnEmptyListFailsAndStillStopsOlderRuns) {
  const std::uint64_t older = begin_play_run();
  auto reply = play({});
  EXPECT_EQ(title_of(reply), "error: no online tracks to play");
  EXPECT_FALSE(is_current_run(older));
}

TEST_F(Streaming, TheFirstCandidatePlaysWithoutWaitingForTheOthers) {
  audius_.stream("0", Stream::Plays);
  for (const char* id : {"1", "2", "3"}) audius_.stream(id, Stream::Gated);
  auto reply = play(online_list(4));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(title_of(reply), "T0");
  EXPECT_EQ(reply->context.current_track->artist, "Band");
  EXPECT_EQ(engine_.state().playback_state, ae::PlaybackState::Playing);
}

TEST_F(Streaming, AnEarlierCandidateThatResolvesLateStillComesFirst) {
  struct Case {
    std::string what;
    Stream zero;
    Stream one;
    std::string played;
  };
  const Case cases[] = {
      {"the first resolves after the third", Stream::Plays, Stream::Gated, "T0"},
      {"the first two fail after the third resolved", Stream::Missing, Stream::Missing, "T2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh client: the third's stream must not come from memory.
    CatalogueClient fresh = std::make_shared<AudiusClient>(base::system_clock(), client_->timings);
    audius_.stream("0", Stream::Gated);
    audius_.stream("1", Stream::Gated);
    audius_.stream("2", Stream::Plays);
    const std::size_t zero = audius_.stream_requests("0");
    auto reply = std::async(std::launch::async,
                            [&] { return play_online_tracks(fresh, *engine_.engine, online_list(3), options_); });
    // The third has answered, the first two still wait.
    ASSERT_TRUE(eventually([&] { return resolved(fresh, "2") && audius_.stream_requests("0") > zero; }));
    audius_.open("0", c.zero);
    if (c.one != Stream::Gated) audius_.open("1", c.one);
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(title_of(reply.get()), c.played);
    audius_.open("1", Stream::Missing);
    services_.traffic.settle();
  }
}

TEST_F(Streaming, OnlyTheFirstEightAreTriedAndEveryFailureIsListedInOrder) {
  auto reply = play(online_list(12));  // no stream is known: every one fails
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), StartsWith("none of the online tracks could be played: T0: failed to resolve Audius "
                                        "stream: "));
  std::vector<std::string> logged;
  for (const std::string& line : log_.lines())
    if (line.starts_with("[stream] skipping unavailable track ")) logged.push_back(line.substr(36, 9));
  EXPECT_THAT(logged, ElementsAre("T0 (0): f", "T1 (1): f", "T2 (2): f", "T3 (3): f", "T4 (4): f", "T5 (5): f",
                                  "T6 (6): f", "T7 (7): f"));
  std::size_t records = 0;
  for (std::size_t at = reply.error().find(" | T"); at != std::string::npos; at = reply.error().find(" | T", at + 1))
    ++records;
  EXPECT_EQ(records, 7u);
  services_.traffic.settle();
  for (int i = 0; i < 12; ++i) EXPECT_EQ(audius_.stream_requests(std::to_string(i)) > 0, i < 8) << i;
}

TEST_F(Streaming, NoAnswerBeforeTheDeadlineIsAnEmptyFailure) {
  options_.timings.list_deadline = 300ms;
  audius_.stream("0", Stream::Gated);
  audius_.stream("1", Stream::Gated);
  auto reply = play(online_list(2));
  EXPECT_EQ(title_of(reply), "error: none of the online tracks could be played: ");
}

TEST_F(Streaming, OnceAStreamIsKnownAnEarlierSilentCandidateIsWaitedForOnlyBriefly) {
  options_.timings.list_grace = 200ms;
  audius_.stream("0", Stream::Gated);
  audius_.stream("1", Stream::Plays);
  auto reply = play(online_list(2));
  EXPECT_EQ(title_of(reply), "T1");
}

TEST_F(Streaming, AStreamTheEngineRefusesIsForgottenAndTheNextOnePlays) {
  // The second is known before the first, so both are in when the walk starts.
  audius_.stream("0", Stream::Gated);
  audius_.stream("1", Stream::Plays);
  auto pending = std::async(std::launch::async,
                            [&] { return play_online_tracks(client_, *engine_.engine, online_list(2), options_); });
  ASSERT_TRUE(eventually([&] { return resolved(client_, "1") && audius_.stream_requests("0") > 0; }));
  audius_.open("0", Stream::NotAudio);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(title_of(pending.get()), "T1");
  {
    auto memory = client_->stream_urls.lock();
    ASSERT_TRUE(memory);
    EXPECT_FALSE((*memory)->contains("0"));
    EXPECT_TRUE((*memory)->contains("1"));
  }
  // A second attempt resolves the refused track afresh.
  const std::size_t asked = audius_.stream_requests("0");
  auto again = play({online("0")});
  EXPECT_THAT(title_of(again), StartsWith("error: none of the online tracks could be played: T0: "));
  EXPECT_GT(audius_.stream_requests("0"), asked);
}

TEST_F(Streaming, ANewerPlayRequestDuringTheWaitPlaysNothing) {
  audius_.stream("0", Stream::Gated);
  const auto before = engine_.state();
  auto reply = std::async(std::launch::async,
                          [&] { return play_online_tracks(client_, *engine_.engine, online_list(1), options_); });
  ASSERT_TRUE(eventually([&] { return audius_.stream_requests("0") > 0; }));
  const std::uint64_t newer = begin_play_run();
  audius_.open("0", Stream::Plays);
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  auto answer = reply.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->message, "");
  EXPECT_EQ(answer->context.current_track, before.current_track);
  EXPECT_THAT(log_.lines(), Contains(fmt::format("[play] run {} superseded before it started", newer - 1)));
}

// ---- Audius trending ----

TEST_F(Streaming, TrendingAsksForTheWeekOfOneGenreOrOfAll) {
  trending(kMainAudius, [](const Asked&, httplib::Response& res) { testing::json(res, R"({"data":[]})"); });
  struct Case {
    std::optional<std::string> genre;
    std::string target;
  };
  const Case cases[] = {
      {std::nullopt, "/v1/tracks/trending?app_name=Tavilune&time=week&limit=24"},
      {"  Hip-Hop/Rap ", "/v1/tracks/trending?app_name=Tavilune&time=week&limit=24&genre=Hip-Hop%2FRap"},
      {" \u3000 ", "/v1/tracks/trending?app_name=Tavilune&time=week&limit=24"},
  };
  for (const Case& c : cases) {
    const std::size_t before = services_.seen_at(kMainAudius).size();
    auto tracks = fetch_audius_trending(*client_, c.genre);
    ASSERT_TRUE(tracks) << tracks.error();
    EXPECT_THAT(*tracks, IsEmpty());  // an empty list is an answer: the second base is not asked
    auto seen = services_.seen_at(kMainAudius);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().target, c.target);
  }
  EXPECT_THAT(services_.seen_at(kDiscoveryAudius), IsEmpty());
}

TEST_F(Streaming, TrendingFallsBackToTheSecondBaseAndNamesBothWhenBothFail) {
  trending(kDiscoveryAudius, [](const Asked&, httplib::Response& res) { testing::json(res, audius_answer({"d1"})); });
  for (auto first : std::vector<std::function<void(httplib::Response&)>>{
           [](httplib::Response& res) { res.status = 503; },
           [](httplib::Response& res) { res.set_content("<html>busy</html>", "text/html"); }}) {
    trending(kMainAudius, [first](const Asked&, httplib::Response& res) { first(res); });
    auto tracks = fetch_audius_trending(*client_, "Jazz");
    ASSERT_TRUE(tracks) << tracks.error();
    ASSERT_EQ(tracks->size(), 1u);
    EXPECT_EQ(tracks->at(0).api_base, kDiscoveryBase);
  }
  trending(kDiscoveryAudius, [](const Asked&, httplib::Response& res) { res.status = 500; });
  auto failed = fetch_audius_trending(*client_, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Audius catalog failed: " + kMainBase +
                ": error decoding response body: expected value at line 1 column 1 | " + kDiscoveryBase +
                ": HTTP status server error (500 Internal Server Error) for url (" + kDiscoveryBase +
                "/tracks/trending?app_name=Tavilune&time=week&limit=24)");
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

TEST(GenreRequest, TheClockDecidesWhereAListOfAlternativesStarts) {
  base::ManualClock clock;
  clock.set_unix_ns(1'700'000'000'000'000'030);
  EXPECT_EQ(clock_rotation(24, clock), 6u);
  EXPECT_EQ(clock_rotation(1, clock), 0u);
  EXPECT_EQ(clock_rotation(0, clock), 0u);
  EXPECT_EQ(clock_rotation(100, clock), 30u);
  clock.set_unix_ns(-30);
  EXPECT_EQ(clock_rotation(24, clock), 0u);
}

class RequestRoads : public Streaming {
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
