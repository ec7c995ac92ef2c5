// The online list player, Audius trending and the clock's rotation, against
// loopback Audius fakes and the real engine on a test output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "desktop/core/play_runs.hpp"
#include "desktop/online/streaming.hpp"
#include "online/streaming_fixture.hpp"

namespace desktop {
namespace {

namespace ae = audio_engine;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::Asked;
using testing::AudiusFake;
using testing::eventually;
using testing::kDiscoveryAudius;
using testing::kDiscoveryBase;
using testing::kMainAudius;
using testing::kMainBase;
using testing::audius_answer;
using testing::online;
using testing::online_list;
using testing::title_of;
using Stream = AudiusFake::Stream;
using Streaming = testing::StreamingTest;

// The client holds a stream address for the track: its resolution is done.
bool resolved(const CatalogueClient& client, const std::string& id) {
  // The guard in `memory` stays held until the return, so the lookup can't race with a resolution
  // storing its address. A lock that yields nothing counts as not resolved, which suits the
  // callers, since they poll this through `eventually`.
  auto memory = client->stream_urls.lock();
  return memory && (*memory)->contains(id);
}

// ---- the online list player ----

TEST_F(Streaming, AnEmptyListFailsAndStillStopsOlderRuns) {
  // This run is taken before the empty list is played. The list fails, yet the run must no longer
  // be current afterwards, so the player has to begin its own run before it looks at the
  // candidates.
  const std::uint64_t older = begin_play_run();
  auto reply = play({});
  EXPECT_EQ(title_of(reply), "error: no online tracks to play");
  EXPECT_FALSE(is_current_run(older));
}

TEST_F(Streaming, TheFirstCandidatePlaysWithoutWaitingForTheOthers) {
  // Candidate 0 has nothing ahead of it in the list, so its own answer settles the choice while
  // the other three stay gated.
  audius_.stream("0", Stream::Plays);
  for (const char* id : {"1", "2", "3"}) audius_.stream(id, Stream::Gated);
  auto reply = play(online_list(4));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(title_of(reply), "T0");
  EXPECT_EQ(reply->context.current_track->artist, "Band");
  EXPECT_EQ(engine_.state().playback_state, ae::PlaybackState::Playing);
}

TEST_F(Streaming, AnEarlierCandidateThatResolvesLateStillComesFirst) {
  // `zero` and `one` are what the two gated streams turn into once candidate 2 has resolved.
  // `Gated` in `one` means that candidate 1 stays closed until the reply is in.
  struct Case {
    std::string what;
    Stream zero;
    Stream one;
    std::string played;
  };
  // In the first case 0 opens while 1 is still silent, and T0 plays because list order counts, not
  // order of arrival. In the second both fail, and the walk falls through to 2, whose address was
  // known all along.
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
    // The fake's request counts carry over from the previous case, so this round's request for 0
    // shows as a rise above this value.
    const std::size_t zero = audius_.stream_requests("0");
    // The player blocks on the gated streams, so it runs on another thread while this one opens
    // them.
    auto reply = std::async(std::launch::async,
                            [&] { return play_online_tracks(fresh, *engine_.engine, online_list(3), options_); });
    // The third has answered, the first two still wait.
    ASSERT_TRUE(eventually([&] { return resolved(fresh, "2") && audius_.stream_requests("0") > zero; }));
    audius_.open("0", c.zero);
    if (c.one != Stream::Gated) audius_.open("1", c.one);
    // Twenty seconds is below the fixture's 60 second deadline and grace, so a reply in this time
    // was brought about by the opened streams and not by a limit running out.
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(title_of(reply.get()), c.played);
    // The first case leaves candidate 1 gated even after the reply. It is released here so that
    // its request can end before the next case gates the same ids again.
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
  // The prefix is 36 characters long, so `substr(36, 9)` keeps the title, the id and the first
  // letter of the reason, as in "T0 (0): f".
  for (const std::string& line : log_.lines())
    if (line.starts_with("[stream] skipping unavailable track ")) logged.push_back(line.substr(36, 9));
  EXPECT_THAT(logged, ElementsAre("T0 (0): f", "T1 (1): f", "T2 (2): f", "T3 (3): f", "T4 (4): f", "T5 (5): f",
                                  "T6 (6): f", "T7 (7): f"));
  std::size_t records = 0;
  // The first failure follows the heading without a separator, so eight listed failures hold seven
  // of them.
  for (std::size_t at = reply.error().find(" | T"); at != std::string::npos; at = reply.error().find(" | T", at + 1))
    ++records;
  EXPECT_EQ(records, 7u);
  services_.traffic.settle();
  // Both sides are booleans: ids 0 to 7 must have been requested at least once and ids 8 to 11 not
  // at all.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(audius_.stream_requests(std::to_string(i)) > 0, i < 8) << i;
}

TEST_F(Streaming, NoAnswerBeforeTheDeadlineIsAnEmptyFailure) {
  // No address becomes known here, so the deadline and not the grace ends the wait. Neither
  // candidate has reported a failure by then, which is why the message stops after its colon.
  options_.timings.list_deadline = 300ms;
  audius_.stream("0", Stream::Gated);
  audius_.stream("1", Stream::Gated);
  auto reply = play(online_list(2));
  EXPECT_EQ(title_of(reply), "error: none of the online tracks could be played: ");
}

TEST_F(Streaming, OnceAStreamIsKnownAnEarlierSilentCandidateIsWaitedForOnlyBriefly) {
  // The deadline stays at 60 seconds. The grace is what gives up on the gated T0 once T1 is known.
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
  // Waiting for the request for 0 as well makes sure the gate is opened on a request that has
  // already arrived.
  ASSERT_TRUE(eventually([&] { return resolved(client_, "1") && audius_.stream_requests("0") > 0; }));
  audius_.open("0", Stream::NotAudio);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(title_of(pending.get()), "T1");
  {
    // The block gives the lock back before `play` below, which goes through the same address
    // memory.
    auto memory = client_->stream_urls.lock();
    ASSERT_TRUE(memory);
    EXPECT_FALSE((*memory)->contains("0"));
    EXPECT_TRUE((*memory)->contains("1"));
  }
  // A second attempt resolves the refused track afresh.
  const std::size_t asked = audius_.stream_requests("0");
  // The request count must rise: an address still remembered from the refused attempt would leave
  // it unchanged.
  auto again = play({online("0")});
  EXPECT_THAT(title_of(again), StartsWith("error: none of the online tracks could be played: T0: "));
  EXPECT_GT(audius_.stream_requests("0"), asked);
}

TEST_F(Streaming, ANewerPlayRequestDuringTheWaitPlaysNothing) {
  audius_.stream("0", Stream::Gated);
  const auto before = engine_.state();
  auto reply = std::async(std::launch::async,
                          [&] { return play_online_tracks(client_, *engine_.engine, online_list(1), options_); });
  // A request at the fake proves that the player has begun its run. Without this wait
  // `begin_play_run` could come first, and the player's run would then be the newer one.
  ASSERT_TRUE(eventually([&] { return audius_.stream_requests("0") > 0; }));
  const std::uint64_t newer = begin_play_run();
  audius_.open("0", Stream::Plays);
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  auto answer = reply.get();
  // Being superseded is a success with an empty message and the unchanged current track, not an
  // error the user would be shown.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->message, "");
  EXPECT_EQ(answer->context.current_track, before.current_track);
  // Run numbers are consecutive, so the superseded run is the one just before `newer`.
  EXPECT_THAT(log_.lines(), Contains(fmt::format("[play] run {} superseded before it started", newer - 1)));
}

// ---- Audius trending ----

TEST_F(Streaming, TrendingAsksForTheWeekOfOneGenreOrOfAll) {
  trending(kMainAudius, [](const Asked&, httplib::Response& res) { testing::json(res, R"({"data":[]})"); });
  struct Case {
    std::optional<std::string> genre;
    std::string target;
  };
  // The genre is trimmed and then percent-encoded, so its slash becomes %2F. One made of blanks,
  // the ideographic space U+3000 included, counts as no genre and adds no parameter.
  const Case cases[] = {
      {std::nullopt, "/v1/tracks/trending?app_name=Tavilune&time=week&limit=24"},
      {"  Hip-Hop/Rap ", "/v1/tracks/trending?app_name=Tavilune&time=week&limit=24&genre=Hip-Hop%2FRap"},
      {" \u3000 ", "/v1/tracks/trending?app_name=Tavilune&time=week&limit=24"},
  };
  for (const Case& c : cases) {
    // Requests pile up over the cases, so each case checks for exactly one more than before.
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
  // Two kinds of unusable answer lead to the second base: an error status, and a 200 whose body is
  // not JSON.
  for (auto first : std::vector<std::function<void(httplib::Response&)>>{
           [](httplib::Response& res) { res.status = 503; },
           [](httplib::Response& res) { res.set_content("<html>busy</html>", "text/html"); }}) {
    trending(kMainAudius, [first](const Asked&, httplib::Response& res) { first(res); });
    auto tracks = fetch_audius_trending(*client_, "Jazz");
    ASSERT_TRUE(tracks) << tracks.error();
    ASSERT_EQ(tracks->size(), 1u);
    EXPECT_EQ(tracks->at(0).api_base, kDiscoveryBase);
  }
  // The main base still has the HTML handler from the last loop round. Its half of the message is
  // therefore a decoding error, while the second base reports its status.
  trending(kDiscoveryAudius, [](const Asked&, httplib::Response& res) { res.status = 500; });
  auto failed = fetch_audius_trending(*client_, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Audius catalog failed: " + kMainBase +
                ": error decoding response body: expected value at line 1 column 1 | " + kDiscoveryBase +
                ": HTTP status server error (500 Internal Server Error) for url (" + kDiscoveryBase +
                "/tracks/trending?app_name=Tavilune&time=week&limit=24)");
}

// ---- the clock rotation ----

TEST(GenreRequest, TheClockDecidesWhereAListOfAlternativesStarts) {
  base::ManualClock clock;
  // The trailing 30 ns decide the result: 30 % 24 is 6 and 30 % 100 is 30. Taking the whole number
  // modulo 24 would give 14.
  clock.set_unix_ns(1'700'000'000'000'000'030);
  EXPECT_EQ(clock_rotation(24, clock), 6u);
  EXPECT_EQ(clock_rotation(1, clock), 0u);
  // An empty list gives 0 instead of a division by zero.
  EXPECT_EQ(clock_rotation(0, clock), 0u);
  EXPECT_EQ(clock_rotation(100, clock), 30u);
  // A clock before the epoch also starts at 0, so no negative remainder turns into a huge unsigned
  // index.
  clock.set_unix_ns(-30);
  EXPECT_EQ(clock_rotation(24, clock), 0u);
}

}  // namespace
}  // namespace desktop
