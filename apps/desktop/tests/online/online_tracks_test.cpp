// A chosen search result made a playable, registered engine track, and the
// worker that queues the rest of a list, against a real engine.
#include "desktop/online/online_tracks.hpp"

#include <gtest/gtest.h>

#include "desktop/app/play_runs.hpp"
#include "desktop/library/listen_log.hpp"
#include "library/library_test_support.hpp"
#include "platform/shell.hpp"
#include "platform/testkit/fake_program.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
namespace ae = audio_engine;
using platform::testkit::FakeProgram;
using platform::testkit::ScopedEnv;

platform::shell::ShellConfig smoke_in(const fs::path& dir) {
  platform::shell::ShellConfig config;
  config.env = [dir = dir.string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == platform::shell::kSmokeDirVariable) return dir;
    return std::nullopt;
  };
  return config;
}

class OnlineTracks : public LibraryTest {
 protected:
  AppDirs dirs() const { return app_dirs(app_); }
  TrackSearch no_search() const {
    TrackSearch s;
    s.all_sources = [](std::string_view, std::optional<std::int64_t>) {
      return base::Result<std::vector<MatchCandidate>>(base::fail("Ничего не найдено"));
    };
    s.all_sources_dedup = s.all_sources;
    return s;
  }
  platform::shell::Shell shell_{smoke_in(data())};
  platform::shell::AppHandle app_ = shell_.handle();
  FakeProgram tool{"yt-dlp"};
  ScopedEnv program{"TAVILUNE_YTDLP", tool.path().string()};
};

TEST_F(OnlineTracks, AResultBecomesAReferenceWithItsAudio) {
  YoutubeHit sc = make_catalogue_hit("sc-42", "Song", "Band", 200, "", "https://soundcloud.com/band/song");
  tool.answer({.file = "fLaC" + std::string(40, 'x')});
  auto resolved = resolve_youtube_candidate(dirs(), no_search(), sc);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->first, (TrackRef{"youtube", "sc-42", "Song", "Band", std::nullopt, 200,
                                       "https://soundcloud.com/band/song", std::nullopt, std::nullopt}));
  EXPECT_EQ(resolved->second.filename(), "yt-sc-42.flac");

  YoutubeHit video = make_catalogue_hit("vid", "Other", "Band", 100, "https://i/v.jpg", "https://www.youtube.com/watch?v=vid");
  tool.answer({.exit_code = 1, .err = "ERROR: Private video"});
  LogCapture log;
  EXPECT_EQ(resolve_youtube_candidate(dirs(), no_search(), video), std::nullopt);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[radio] Band - Other: yt-dlp завершился с ошибкой: ERROR: Private video"}));
}

TEST_F(OnlineTracks, RegistrationGivesKeyRecordingAndTheListeningLink) {
  TrackRef ref{"youtube", "vid", "Song", "Band", std::nullopt, 200, {}, {}, {}};
  auto first = register_online_track(ref, app_, data() / "x.flac");
  auto second = register_online_track(ref, app_, data() / "x.flac");
  EXPECT_EQ(first.source_key, std::optional<std::string>("yt-vid"));
  EXPECT_EQ(first.genre, "Не указан");
  EXPECT_EQ(first.artwork_url, std::nullopt);
  EXPECT_NE(first.id, second.id);
  ASSERT_TRUE(first.recording_id);
  EXPECT_EQ(first.recording_id, second.recording_id);
  EXPECT_EQ(lookup_recording_source(first.id), std::optional<std::string>("yt-vid"));
  EXPECT_FLOAT_EQ(first.vibe.energy, 0.55f);

  ref.kind = "YouTube";
  ref.thumbnail = "https://i/1.jpg";
  auto other = register_online_track(ref, app_, data() / "x.flac");
  EXPECT_EQ(other.source_key, std::optional<std::string>("au-vid"));
  EXPECT_EQ(other.artwork_url, std::optional<std::string>("https://i/1.jpg"));
}

TEST_F(OnlineTracks, WithoutALibraryTheTrackStillComes) {
  write_file(data() / "blocked", "a file where the data folder should be");
  platform::shell::Shell broken{smoke_in(data() / "blocked")};
  auto track = register_online_track(TrackRef{"youtube", "v", "S", "A", {}, 0, {}, {}, {}}, broken.handle(), "x");
  EXPECT_EQ(track.recording_id, std::nullopt);
  EXPECT_EQ(track.source_key, std::optional<std::string>("yt-v"));
}

class MatchWorker : public OnlineTracks {
 protected:
  TrackMatchWorker worker(std::deque<OnlineTrack> songs, std::uint64_t run) {
    TrackMatchWorker w{app_, std::move(songs), no_search(), engine, run, [this](const OnlineTrack& t) {
                         asked.push_back(t.title);
                         return std::optional<YoutubeHit>();
                       }};
    return w;
  }
  std::shared_ptr<ae::EngineHandle> engine = ae::spawn_engine({}, std::nullopt, nullptr);
  std::vector<std::string> asked;
};

TEST_F(MatchWorker, FinishesTheListAndSaysHowManyItQueued) {
  ASSERT_TRUE(ae::send_engine_command(*engine, ae::msg::SetBoundedContext{true, true}));
  const auto run = begin_play_run();
  LogCapture log;
  OnlineTrack song{"1", "Song", "Band", "Rock", 200, std::nullopt, "", false};
  run_track_match_worker(worker({song, song}, run));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[chart] queued 0 more track(s)"}));
  auto state = ae::request_player_state(*engine);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->bounded);
  EXPECT_TRUE(state->queue_ends);  // nothing more is coming
}

TEST_F(MatchWorker, ANewerPlayRequestEndsItWithoutAWord) {
  ASSERT_TRUE(ae::send_engine_command(*engine, ae::msg::SetBoundedContext{true, true}));
  const auto run = begin_play_run();
  begin_play_run();
  LogCapture log;
  run_track_match_worker(worker({OnlineTrack{"1", "Song", "Band", "Rock", 200, std::nullopt, "", false}}, run));
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(ae::request_player_state(*engine)->queue_ends);
}

}  // namespace
}  // namespace desktop
