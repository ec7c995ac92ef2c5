// Audius tracks played from their streams by the real engine on the test
// output, against a loopback Audius (the client's connect-to seam sends its
// hosts there): the list's four tries and their notes, the worker that
// queues the rest, and one online track played at once or not at all.
#include "desktop/app/stream_list_play.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/test_engine.hpp"
#include "base/text.hpp"
#include "desktop/app/online_commands.hpp"
#include "desktop/core/play_runs.hpp"
#include "log_capture.hpp"
#include "online/streaming_fakes.hpp"

namespace desktop {
namespace {

namespace ae = audio_engine;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::AudiusFake;
using testing::eventually;
using Stream = AudiusFake::Stream;

OnlineTrack online(const std::string& id) {
  return OnlineTrack{id, "T" + id, "Band", "Electronic", 200, std::nullopt, "https://api.audius.co/v1", false};
}

class StreamListPlay : public ::testing::Test {
 protected:
  void TearDown() override {
    end_play_runs();
    services_.stop();
  }
  std::vector<OnlineTrack> tracks(std::vector<std::pair<std::string, Stream>> streams) {
    std::vector<OnlineTrack> out;
    for (const auto& [id, how] : streams) {
      audius_.stream(id, how);
      out.push_back(online(id));
    }
    return out;
  }
  base::Result<ae::VoiceContext> play(std::vector<OnlineTrack> list) {
    return play_stream_list_run(client_, engine_.engine, std::move(list));
  }

  testing::StreamingServices services_;
  AudiusFake audius_{services_};
  // Limits no loaded build reaches: every answer that comes is in time.
  std::shared_ptr<AudiusClient> client_ = std::make_shared<AudiusClient>(
      base::system_clock(), AudiusTimings{.search = 20s, .probe = 20s, .probe_wait = 25s});
  base::testing::LogCapture log_;
  testing::TestEngine engine_;
};

TEST_F(StreamListPlay, FourTriesAndThenTheirNotes) {
  auto list = tracks({{"0", Stream::Missing},
                      {"1", Stream::Missing},
                      {"2", Stream::Missing},
                      {"3", Stream::Missing},
                      {"4", Stream::Plays},
                      {"5", Stream::Plays}});
  auto reply = play(list);
  ASSERT_FALSE(reply);
  const std::string prefix = "none of the tracks could be played: ";
  ASSERT_THAT(reply.error(), StartsWith(prefix));
  // One note a try, in list order (a resolution's own text joins its hosts
  // with " | " too).
  std::size_t at = prefix.size();
  for (int i = 0; i < 4; ++i) {
    const std::string note = (i ? " | T" : "T") + std::to_string(i) + ": failed to resolve Audius stream: ";
    const auto found = reply.error().find(note, at);
    ASSERT_NE(found, std::string::npos) << note << " in " << reply.error();
    EXPECT_TRUE(i > 0 || found == at);
    at = found + note.size();
  }
  EXPECT_EQ(reply.error().find("T4"), std::string::npos);
  EXPECT_EQ(audius_.stream_requests("4"), 0u);
  EXPECT_EQ(audius_.stream_requests("5"), 0u);
  EXPECT_EQ(engine_.state().current_track, std::nullopt);
}

TEST_F(StreamListPlay, AnEmptyListFailsAndStillStopsOlderRuns) {
  const std::uint64_t older = begin_play_run();
  EXPECT_EQ(play({}).error(), "none of the tracks could be played: ");
  EXPECT_FALSE(is_current_run(older));
}

TEST_F(StreamListPlay, TheFirstThatStartsPlaysAndTheWorkerQueuesTheRest) {
  auto list = tracks({{"0", Stream::Missing},
                      {"1", Stream::NotAudio},
                      {"2", Stream::Plays},
                      {"3", Stream::Missing},
                      {"4", Stream::Plays}});
  auto reply = play(list);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->context.current_track);
  EXPECT_EQ(reply->context.current_track->title, "T2");
  EXPECT_EQ(reply->context.current_track->genre, "Electronic");
  EXPECT_EQ(reply->context.current_track->source_key, std::nullopt);

  ASSERT_TRUE(eventually([&] { return !log_.lines().empty(); }));
  EXPECT_THAT(log_.lines(), ElementsAre("[list] queued 1 more track(s)"));
  auto queue = engine_.queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].title, "T4");
  EXPECT_TRUE(engine_.state().bounded);
}

TEST_F(StreamListPlay, OneOnlineTrackPlaysAtOnceOrSaysWhyNot) {
  // Short waits only where nothing answers; an answer, even a refusal, gets
  // all the time a loaded machine may need.
  const StreamingOptions quick{.timings = {.list_deadline = 300ms, .list_grace = 300ms}};
  const StreamingOptions patient{.timings = {.list_deadline = 20000ms, .list_grace = 20000ms}};
  audius_.stream("silent", Stream::Gated);
  auto silent = play_online_track(client_, *engine_.engine, online("silent"), quick);
  EXPECT_EQ(silent.error(), "could not play “Tsilent”: none of the online tracks could be played: ");

  audius_.stream("gone", Stream::Missing);
  auto gone = play_online_track(client_, *engine_.engine, online("gone"), patient);
  EXPECT_THAT(gone.error(), StartsWith("could not play “Tgone”: none of the online tracks could be played: Tgone: "
                                       "failed to resolve Audius stream: "));

  audius_.stream("fine", Stream::Plays);
  auto fine = play_online_track(client_, *engine_.engine, online("fine"), patient);
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->context.current_track->title, "Tfine");
  EXPECT_FALSE(fine->context.bounded);
}

}  // namespace
}  // namespace desktop
