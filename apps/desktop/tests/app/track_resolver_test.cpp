// Tracks known by artist and title played through the resolver by the real
// engine on the test output: which failure is answered, the late check that
// sends nothing, and the worker that keeps five tracks ahead. Matching comes
// in through its seam; the matched videos' audio is already in the cache or
// comes from a fake yt-dlp.
#include "desktop/app/track_resolver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "app/app_test_support.hpp"
#include "app/test_engine.hpp"
#include "desktop/core/play_runs.hpp"
#include "platform/testkit/fake_program.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
using namespace std::chrono_literals;
namespace ae = audio_engine;
using platform::testkit::FakeProgram;
using platform::testkit::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

OnlineTrack wanted(std::string title) {
  return OnlineTrack{"p-" + title, title, "Artist " + title, "Pop", 180, std::nullopt, "", false};
}

class TrackResolver : public AppTest {
 protected:
  void TearDown() override { end_play_runs(); }

  // Titles starting with "?" find no match; "!" finds one whose download
  // fails; any other is matched to the video "v-<title>", stored in the cache.
  MatchFinder finder() {
    return [this](const OnlineTrack& t) -> std::optional<YoutubeHit> {
      {
        std::lock_guard lock(mutex);
        asked.push_back(t.title);
      }
      if (on_match) on_match(t);
      if (t.title.starts_with("?")) return std::nullopt;
      std::string id = t.title.starts_with("!") ? "broken" : "v-" + t.title;
      return make_catalogue_hit(id, t.title, t.artist, 180, "", "");
    };
  }
  void stored(const std::string& title) {
    fs::create_directories(audio_cache_dir());
    fs::copy_file(audio_engine::testing::Fixtures::get().tone_wav("resolved.wav", 3, 8000, 1),
                  audio_cache_dir() / ("yt-v-" + title + ".wav"), fs::copy_options::overwrite_existing);
  }
  base::Result<ae::VoiceContext> play(std::vector<OnlineTrack> tracks) {
    return run_play_resolver(app_, rig.engine, TrackSearch{}, std::move(tracks), finder());
  }
  std::vector<std::string> asked_so_far() {
    std::lock_guard lock(mutex);
    return asked;
  }

  TestEngine rig;
  FakeProgram tool{"yt-dlp"};
  ScopedEnv program{"TAVILUNE_YTDLP", tool.path().string()};
  std::mutex mutex;
  std::vector<std::string> asked;
  std::function<void(const OnlineTrack&)> on_match;
};

TEST_F(TrackResolver, TheFirstFailureIsTheAnswer) {
  tool.answer({.exit_code = 1, .err = "ERROR: Private video"});
  struct Case {
    std::vector<std::string> titles;
    std::string answer;
  };
  const Case cases[] = {
      {{}, "Чарт пуст"},
      {{"?one", "?two"}, "Не найдено точное совпадение: Artist ?one — ?one"},
      {{"!one", "?two", "!three"}, "Не удалось загрузить: Artist !one — !one"},
      {{"?one", "!two"}, "Не найдено точное совпадение: Artist ?one — ?one"},
  };
  for (const auto& c : cases) {
    std::vector<OnlineTrack> tracks;
    for (const auto& t : c.titles) tracks.push_back(wanted(t));
    const auto before = play_run_counter().load();
    EXPECT_EQ(err(play(tracks)), c.answer);
    EXPECT_EQ(play_run_counter().load(), before + 1);  // also for an empty list
  }
  EXPECT_EQ(rig.state().current_track, std::nullopt);
}

TEST_F(TrackResolver, TheFirstTrackThatResolvesPlaysAndTheRestFollow) {
  stored("three");
  stored("four");
  LogCapture log;
  auto reply = play({wanted("?one"), wanted("?two"), wanted("three"), wanted("four"), wanted("?five")});
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->context.current_track);
  EXPECT_EQ(reply->context.current_track->title, "three");
  EXPECT_EQ(reply->context.current_track->source_key, std::optional<std::string>("yt-v-three"));
  EXPECT_TRUE(reply->context.current_track->recording_id);

  ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }));
  EXPECT_THAT(log.lines(), ElementsAre("[chart] queued 1 more track(s)"));
  EXPECT_THAT(asked_so_far(), ElementsAre("?one", "?two", "three", "four", "?five"));
  ASSERT_EQ(rig.queue().size(), 1u);
  EXPECT_EQ(rig.queue()[0].title, "four");
  EXPECT_TRUE(rig.state().bounded);
  EXPECT_THAT(tool.calls(), IsEmpty());
}

TEST_F(TrackResolver, ANewerRequestDuringTheFirstResolutionSendsNothing) {
  stored("late");
  const auto before = rig.state();
  std::uint64_t ours = 0;
  on_match = [&](const OnlineTrack&) {
    ours = play_run_counter().load();
    begin_play_run();  // someone else starts playing meanwhile
  };
  LogCapture log;
  auto reply = play({wanted("late"), wanted("later")});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->message, "");
  EXPECT_EQ(reply->context.revision, before.revision);
  EXPECT_EQ(reply->context.current_track, std::nullopt);
  EXPECT_THAT(log.lines(), ElementsAre(fmt::format("[play] run {} superseded before it started", ours)));
  // Not registered: the key has no recording yet.
  EXPECT_EQ(query_int(data(), "SELECT COUNT(*) FROM source_recordings WHERE source_key='yt-v-late'"), 0);
  ASSERT_TRUE(eventually([&] { return rig.workers_ended(); }));
  EXPECT_THAT(asked_so_far(), ElementsAre("late"));
}

TEST_F(TrackResolver, TheWorkerKeepsFiveTracksAhead) {
  std::vector<OnlineTrack> tracks;
  for (int i = 0; i < 8; ++i) {
    const std::string title = "t" + std::to_string(i);
    stored(title);
    tracks.push_back(wanted(title));
  }
  // How many tracks waited when each was looked for: only the test's NEXT
  // takes one out of the queue (the output plays nothing by itself).
  std::map<std::string, std::size_t> waiting_when_asked;
  on_match = [&](const OnlineTrack& t) {
    const std::size_t waiting = rig.queue().size();
    std::lock_guard lock(mutex);
    waiting_when_asked[t.title] = waiting;
  };
  ASSERT_TRUE(play(tracks));
  ASSERT_TRUE(eventually([&] { return rig.queue().size() == 5; }));
  EXPECT_EQ(asked_so_far().size(), 6u);
  ASSERT_TRUE(ae::request_run_command(*rig.engine, ae::MusicCommand{ae::MusicCommand::Next{}}));
  EXPECT_TRUE(eventually([&] { return asked_so_far().size() == 7u && rig.queue().size() == 5; }));
  // The sixth queued track was looked for only once there was room for it.
  std::lock_guard lock(mutex);
  EXPECT_EQ(waiting_when_asked["t5"], 4u);
  EXPECT_EQ(waiting_when_asked["t6"], 4u);
}

}  // namespace
}  // namespace desktop
