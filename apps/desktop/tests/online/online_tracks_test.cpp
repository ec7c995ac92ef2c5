// A chosen search result made a playable, registered engine track, and the
// worker that queues the rest of a list, against the real engine.
#include "desktop/library/track_provenance.hpp"
#include "desktop/online/online_tracks.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "app/test_engine.hpp"
#include "base/file.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/app/track_resolver.hpp"
#include "library/library_test_support.hpp"
#include "platform/shell.hpp"
#include "platform/testkit/fake_program.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
namespace ae = audio_engine;
using platform::testkit::FakeProgram;
using platform::testkit::ScopedEnv;
using desktop::testing::eventually;
using desktop::testing::TestEngine;
using namespace std::chrono_literals;

// Builds a shell configuration whose environment lookup answers for the smoke directory variable
// and reports all other names as unset, so variables of the machine running the test don't show
// through it. The directory is captured as a string copy, so the lookup stays valid after the path
// argument is gone.
platform::shell::ShellConfig smoke_in(const fs::path& dir) {
  platform::shell::ShellConfig config;
  config.env = [dir = dir.string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == platform::shell::kSmokeDirVariable) return dir;
    return std::nullopt;
  };
  return config;
}

// Member order matters here, because each initialiser uses an earlier member: app_ comes from
// shell_, and program needs the path of tool. Destruction runs in reverse, so the variable
// override goes before the fake program it points to.
class OnlineTracks : public LibraryTest {
 protected:
  AppDirs dirs() const { return app_dirs(app_); }
  // A search that fails for every query, for tests in which the hit or the cache must be enough by
  // itself.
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
  // The content begins with the FLAC stream marker followed by filler, and the saved file is
  // expected to end in .flac.
  tool.answer({.file = "fLaC" + std::string(40, 'x')});
  auto resolved = resolve_youtube_candidate(dirs(), no_search(), sc);
  ASSERT_TRUE(resolved);
  // The kind is "youtube" even though the link is a SoundCloud one, and the empty string given to
  // the hit comes back as no value.
  EXPECT_EQ(resolved->first, (TrackRef{"youtube", "sc-42", "Song", "Band", std::nullopt, 200,
                                       "https://soundcloud.com/band/song", std::nullopt, std::nullopt}));
  EXPECT_EQ(resolved->second.filename(), "yt-sc-42.flac");

  YoutubeHit video = make_catalogue_hit("vid", "Other", "Band", 100, "https://i/v.jpg", "https://www.youtube.com/watch?v=vid");
  tool.answer({.exit_code = 1, .err = "ERROR: Private video"});
  // Capture starts after the successful resolve, so the exact comparison below covers the failed
  // one alone. A failed download gives no result and one log line that carries the tool's error
  // text.
  LogCapture log;
  EXPECT_EQ(resolve_youtube_candidate(dirs(), no_search(), video), std::nullopt);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[radio] Band - Other: yt-dlp завершился с ошибкой: ERROR: Private video"}));
}

// Registering one reference twice gives two track ids but a single recording id: the track is new
// each time, while the recording is found again.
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

  // The kind is compared with regard to case: "youtube" with id "vid" gave the key "yt-vid", while
  // "YouTube" gives "au-vid".
  ref.kind = "YouTube";
  ref.thumbnail = "https://i/1.jpg";
  auto other = register_online_track(ref, app_, data() / "x.flac");
  EXPECT_EQ(other.source_key, std::optional<std::string>("au-vid"));
  EXPECT_EQ(other.artwork_url, std::optional<std::string>("https://i/1.jpg"));
}

TEST_F(OnlineTracks, WithoutALibraryTheTrackStillComes) {
  // A plain file occupies the path, so no directory can be made there. Registration then leaves
  // out the recording id but still builds the key from the reference, "yt-" plus "v".
  write_file(data() / "blocked", "a file where the data folder should be");
  platform::shell::Shell broken{smoke_in(data() / "blocked")};
  auto track = register_online_track(TrackRef{"youtube", "v", "S", "A", {}, 0, {}, {}, {}}, broken.handle(), "x");
  EXPECT_EQ(track.recording_id, std::nullopt);
  EXPECT_EQ(track.source_key, std::optional<std::string>("yt-v"));
}

// The worker that queues the rest of a multi-song play request, as the
// resolver starts it, against the real engine on the test output. Songs whose
// title starts with "?" match nothing; the others match the video
// "v-<title>", whose audio is already in the cache.
class MatchWorker : public OnlineTracks {
 protected:
  // Runs are ended while the fixture's members still exist, because the finder captures this and
  // uses them.
  void TearDown() override { end_play_runs(); }
  MatchFinder finder() {
    return [this](const OnlineTrack& t) -> std::optional<YoutubeHit> {
      {
        std::lock_guard lock(mutex_);
        asked_.push_back(t.title);
      }
      // Called after the lock is released, so a hook may call asked() without deadlocking on the
      // non-recursive mutex. The title is already recorded by then, even if it goes on to match
      // nothing.
      if (on_match) on_match(t);
      if (t.title.starts_with("?")) return std::nullopt;
      return make_catalogue_hit("v-" + t.title, t.title, t.artist, 180, "", "");
    };
  }
  // The file name must be "yt-" plus the id the finder gives: "first" yields the hit "v-first" and
  // so "yt-v-first.wav". With any other name the cached audio would not be found.
  void stored(const std::string& title) {
    const fs::path cache = data() / "caches" / "audio-hq-v2";
    fs::create_directories(cache);
    fs::copy_file(ae::testing::Fixtures::get().tone_wav("matched.wav", 3, 8000, 1), cache / ("yt-v-" + title + ".wav"),
                  fs::copy_options::overwrite_existing);
  }
  static OnlineTrack song(std::string title) {
    return OnlineTrack{"p-" + title, title, "Band", "Rock", 180, std::nullopt, "", false};
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  TestEngine rig;
  // Set this before starting the resolver, since the finder reads it without a lock.
  std::function<void(const OnlineTrack&)> on_match;

 private:
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

TEST_F(MatchWorker, FinishesTheListAndSaysHowManyItQueued) {
  stored("first");
  LogCapture log;
  ASSERT_TRUE(run_play_resolver(app_, rig.engine, no_search(), {song("first"), song("?two"), song("?three")}, finder()));
  // The closing log line is the signal that the list is finished; the checks below would race with
  // the worker without this wait.
  ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }));
  // The song that starts playing is not counted: "first" plays and the two others match nothing,
  // which leaves 0.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[chart] queued 0 more track(s)"}));
  EXPECT_EQ(asked(), (std::vector<std::string>{"first", "?two", "?three"}));
  auto state = rig.state();
  EXPECT_TRUE(state.bounded);
  EXPECT_TRUE(state.queue_ends);  // nothing more is coming
}

TEST_F(MatchWorker, AKnownKeyPlaysWithItsStoredVibeAndOnlyAnUnknownOneIsAnalysed) {
  for (const char* title : {"first", "second", "third"}) stored(title);
  // Only "second" lacks a stored entry. The three numbers fill the vibe profile in order, so
  // "yt-v-first" becomes {0.9, 0.1, 0.25}.
  ASSERT_TRUE(base::write_file_atomic(data() / "vibes.json",
                                      R"({"yt-v-first":[0.9,0.1,0.25],"yt-v-third":[0.2,0.8,0.75]})"));
  // A store of this test's own: the process's may belong to another test's folder.
  VibeStoreSlot vibes;
  std::mutex mutex;
  std::vector<VibeJob> analysed;
  // Records the jobs instead of analysing them, under a lock because the call may come from the
  // worker's thread. Appending keeps the result the same however the jobs are batched.
  const LibraryKeyStores stores{.vibes = &vibes, .analyse = [&](const platform::shell::AppHandle&, std::vector<VibeJob> jobs) {
    std::lock_guard lock(mutex);
    analysed.insert(analysed.end(), jobs.begin(), jobs.end());
  }};
  LogCapture log;
  ASSERT_TRUE(run_play_resolver(app_, rig.engine, no_search(), {song("first"), song("second"), song("third")},
                                finder(), stores));
  ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[chart] queued 2 more track(s)"}));

  const auto playing = rig.state().current_track;
  ASSERT_TRUE(playing);
  EXPECT_EQ(playing->vibe, (ae::VibeProfile{0.9f, 0.1f, 0.25f}));
  const auto queue = rig.queue();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].vibe, (ae::VibeProfile{0.55f, 0.45f, 0.55f}));  // the default, until analysed
  EXPECT_EQ(queue[1].vibe, (ae::VibeProfile{0.2f, 0.8f, 0.75f}));
  std::lock_guard lock(mutex);
  // One job is expected, holding the key and cached path of "second"; the songs with stored vibes
  // must not be analysed again.
  EXPECT_EQ(analysed, (std::vector<VibeJob>{{"yt-v-second", data() / "caches" / "audio-hq-v2" / "yt-v-second.wav"}}));
}

TEST_F(MatchWorker, ANewerPlayRequestEndsItWithoutAWord) {
  stored("first");
  stored("second");
  stored("third");
  std::atomic<bool> superseded{false};
  // The new run begins inside the finder, before "second" is returned as a match. The worker
  // therefore holds a valid match for a run that is already over, and must drop it.
  on_match = [&](const OnlineTrack& t) {
    if (t.title == "second") {
      begin_play_run();  // the listener asks for something else meanwhile
      superseded = true;
    }
  };
  LogCapture log;
  ASSERT_TRUE(run_play_resolver(app_, rig.engine, no_search(), {song("first"), song("second"), song("third")},
                                finder()));
  // Shows that the hook has run. Otherwise the empty queue and log could merely mean that the
  // worker had not reached "second" yet.
  ASSERT_TRUE(eventually([&] { return superseded.load(); }));
  // The worker has ended: whatever it would wrongly have asked or queued
  // has been asked and queued by now.
  ASSERT_TRUE(eventually([&] { return rig.workers_ended(); }));
  // "second" was asked for but not queued, and "third" was never asked for. The superseded worker
  // also leaves the queue's end unmarked, since that state now belongs to the newer run.
  EXPECT_EQ(asked(), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(rig.queue().empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(rig.state().queue_ends);
}

}  // namespace
}  // namespace desktop
