// Network entries played by a whole engine, side by side with a local file:
// the same replies, state and position.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine_rig.hpp"
#include "net_fakes.hpp"

namespace audio_engine {
namespace {

using C = MusicCommand;
using testing::EngineRig;
using testing::Fixtures;
using testing::kTestFormat;
using testing::make_track;
using testing::Station;
using ::testing::StartsWith;

TEST(NetworkEntries, PlayLikeALocalFile) {
  auto file = testing::mp3_tone(3.0);
  Station station;
  station.serve("/song.mp3", Fixtures::read(file), {});
  station.broadcast("/radio", file);
  station.start();

  struct Case {
    std::string title;
    PlaybackSource source;
    std::optional<std::uint64_t> total_ms;
  };
  const Case cases[] = {
      {"Local", testing::local(file), 3000},
      {"Streamed", {PlaybackSource::HttpUrl{station.url("/song.mp3")}}, 3000},
      {"Radio", {PlaybackSource::Live{station.url("/radio")}}, std::nullopt},
  };
  EntryList entries;
  for (const Case& c : cases) entries.push_back({make_track(c.title), c.source});
  EngineRig r({.entries = entries, .store = false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto reply = r.run(C::Play{c.title});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_THAT(reply->message, StartsWith("now playing"));
    r.play_for(1.0);
    auto state = r.state();
    EXPECT_EQ(state.playback_state, PlaybackState::Playing);
    ASSERT_TRUE(state.current_track);
    EXPECT_EQ(state.current_track->title, c.title);
    auto progress = r.progress();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->position_ms, 1000u);
    if (c.total_ms) {
      ASSERT_TRUE(progress->duration_ms);
      EXPECT_NEAR(double(*progress->duration_ms), double(*c.total_ms), 60.0);
    } else {
      EXPECT_EQ(progress->duration_ms, std::nullopt);
    }
  }
}

// Stations and streams that fail to open answer with their error, and the
// engine goes on serving with what it played before.
TEST(NetworkEntries, FailedOpensLeaveTheEngineServing) {
  Station station;
  station.routes().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  station.start();
  auto file = testing::tone_file("net-local.wav", 3.0);
  EntryList entries = {{make_track("Local"), testing::local(file)},
                       {make_track("Gone stream"), {PlaybackSource::HttpUrl{station.url("/gone")}}},
                       {make_track("Gone radio"), {PlaybackSource::Live{station.url("/gone")}}}};
  EngineRig r({.entries = entries, .store = false});
  ASSERT_THAT(r.say(C::Play{"Local"}), StartsWith("now playing"));
  r.play_for(0.5);

  EXPECT_EQ(r.say(C::Play{"Gone stream"}),
            "failed to open audio stream " + station.url("/gone") + ": 404 Not Found: not here");
  EXPECT_EQ(r.say(C::Play{"Gone radio"}),
            "failed to open audio stream " + station.url("/gone") +
                ": не удалось подключиться к радио: HTTP status client error (404 Not Found) for url (" +
                station.url("/gone") + ")");
  r.play_for(0.5);
  auto state = r.state();
  ASSERT_TRUE(state.current_track);
  EXPECT_EQ(state.current_track->title, "Local");
  EXPECT_EQ(r.progress()->position_ms, 1000u);
}

// A stream address resolved from the web keeps, when it is played, to what
// it was accepted under: its redirects may lead only to https on a DNS name,
// never to this machine or to plain http, and the track fails saying where
// it was sent. A station the user chose may still be sent anywhere on the web.
TEST(NetworkEntries, RedirectsKeepToTheRuleTheAddressCameUnder) {
  auto file = testing::mp3_tone(3.0);
  Station loopback;
  loopback.serve("/song.mp3", Fixtures::read(file), {});
  loopback.start();
  Station web(/*https=*/true);
  web.serve("/song.mp3", Fixtures::read(file), {});
  const std::string port = loopback.url("").substr(std::string("http://127.0.0.1:").size());
  const std::map<std::string, std::string> targets = {
      {"/to-loopback", loopback.url("/song.mp3")},
      {"/to-loopback-https", "https://127.0.0.1:" + port + "/song.mp3"},
      {"/to-localhost", "https://localhost:" + port + "/song.mp3"},
      {"/to-plain-http", "http://" + std::string(Station::kHost) + ":" + port + "/song.mp3"},
      {"/to-web", web.url("/song.mp3")},
  };
  for (const auto& [path, target] : targets) {
    web.routes().Get(path, [target](const httplib::Request&, httplib::Response& res) { res.set_redirect(target); });
  }
  web.start();

  struct Case {
    std::string path;
    RedirectRule rule;
    std::string refused;  // where the redirect is not allowed to go; empty: it plays
  };
  const Case cases[] = {
      {"/to-loopback", RedirectRule::PublicHttps, "http://127.0.0.1"},
      {"/to-loopback-https", RedirectRule::PublicHttps, "https://127.0.0.1"},
      {"/to-localhost", RedirectRule::PublicHttps, "https://localhost"},
      {"/to-plain-http", RedirectRule::PublicHttps, std::string("http://") + Station::kHost},
      {"/to-web", RedirectRule::PublicHttps, ""},
      {"/to-loopback", RedirectRule::AnyWeb, ""},
  };
  EntryList entries;
  std::vector<std::string> titles;
  for (const Case& c : cases) {
    const std::string url = web.url(c.path);
    const std::string rule = c.rule == RedirectRule::PublicHttps ? "public" : "any";
    titles.push_back("Streamed " + c.path + " " + rule);
    entries.push_back({make_track(titles.back()), {PlaybackSource::HttpUrl{url, c.rule}}});
    titles.push_back("Fetched " + c.path + " " + rule);
    entries.push_back({make_track(titles.back()), {PlaybackSource::HttpBuffered{url, c.rule}}});
  }
  EngineRig r({.entries = entries, .store = false});

  for (std::size_t i = 0; i < titles.size(); ++i) {
    const Case& c = cases[i / 2];
    SCOPED_TRACE(titles[i]);
    const std::string said = r.say(C::Play{titles[i]});
    if (c.refused.empty()) {
      EXPECT_THAT(said, StartsWith("now playing"));
    } else {
      EXPECT_THAT(said, StartsWith("failed to open audio stream " + web.url(c.path) + ": "));
      EXPECT_THAT(said, ::testing::EndsWith("error following redirect: not allowed to go to " + c.refused));
      // Refused before anything was sent there.
      EXPECT_TRUE(loopback.requests().empty());
    }
  }
  // The station's redirect did reach this machine's other server.
  EXPECT_FALSE(loopback.requests().empty());
}

// Tenths of a second of `samples` (interleaved, the test format) that sound.
std::size_t sounding_tenths(const std::vector<float>& samples) {
  const std::size_t tenth = kTestFormat.sample_rate / 10 * kTestFormat.channels;
  std::size_t n = 0;
  for (std::size_t at = 0; at + tenth <= samples.size(); at += tenth) {
    float peak = 0.0f;
    for (std::size_t i = at; i < at + tenth; ++i) peak = std::max(peak, std::abs(samples[i]));
    if (peak > 0.05f) ++n;
  }
  return n;
}

struct LateRanges {
  std::string name;
  Station::Body body;
};
void PrintTo(const LateRanges& c, std::ostream* os) { *os << c.name; }

class RefusedSeek : public ::testing::TestWithParam<LateRanges> {};

// A server that answers range requests too late: the seek far ahead of the
// download is refused after its 5 s, and the download goes on from where
// the track plays, so the track plays to its end from where it stood.
TEST_P(RefusedSeek, LeavesTheRestOfTheTrackToPlay) {
  auto file = testing::mp3_tone(12.0);
  Station station;
  station.serve("/song.mp3", Fixtures::read(file), GetParam().body);
  // A real server waits a minute for a reader that paused (nginx's
  // send_timeout); the kit's own gives up after 5 s.
  station.routes().set_write_timeout(60, 0);
  station.start();
  EngineRig r({.entries = {{make_track("Streamed"), {PlaybackSource::HttpUrl{station.url("/song.mp3")}}}},
               .store = false});

  ASSERT_THAT(r.say(C::Play{"Streamed"}), StartsWith("now playing"));
  r.play_for(1.0);
  EXPECT_EQ(r.say(C::Seek{10'000}), "seek is not supported by this backend for the current source");
  // The output waits while the decoder waits for the download.
  for (int i = 0; i < 30; ++i) r.play_for(0.5);
  ASSERT_TRUE(r.published.wait_until(
      [](const auto& views) { return !views.empty() && views.back().playback_state == PlaybackState::Idle; }));
  EXPECT_EQ(r.published.items().back().error, std::nullopt);
  // All of the twelve seconds sounded, give or take the codec's edges.
  EXPECT_NEAR(double(sounding_tenths(r.audio.written())), 120.0, 3.0);
}

// Sent at twice the track's rate, so that the seek comes long before the
// download reaches its target.
constexpr Station::Body kPaced{.piece = 4096, .pause = std::chrono::milliseconds(125)};

INSTANTIATE_TEST_SUITE_P(
    Servers, RefusedSeek,
    ::testing::Values(LateRanges{"holding_the_answer", [] {
                                   auto b = kPaced;
                                   b.hold_range_heads = std::chrono::seconds(9);
                                   return b;
                                 }()},
                      LateRanges{"holding_the_body", [] {
                                   auto b = kPaced;
                                   b.hold_range_bodies = std::chrono::seconds(9);
                                   return b;
                                 }()}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace audio_engine
