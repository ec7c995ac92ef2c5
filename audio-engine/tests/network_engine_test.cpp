// Network entries played by a whole engine, side by side with a local file:
// the same replies, state and position.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_rig.hpp"
#include "net_fakes.hpp"

namespace audio_engine {
namespace {

using C = MusicCommand;
using testing::EngineRig;
using testing::Fixtures;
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

}  // namespace
}  // namespace audio_engine
