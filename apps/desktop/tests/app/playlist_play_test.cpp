// Saved playlists played by the real engine on the test output: what the run
// answers for playlists that cannot play, how each entry finds its audio (the
// stores, an offline copy of the same song, a fake yt-dlp), the order a seed
// shuffles them into, and the one-track run.
#include "desktop/app/playlist_play.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/app_test_support.hpp"
#include "app/test_engine.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/library/track_provenance.hpp"
#include "platform/testkit/fake_program.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
namespace ae = audio_engine;
using platform::testkit::FakeProgram;
using platform::testkit::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

PlaylistTrack entry(std::string title, std::optional<std::string> key = std::nullopt,
                    std::optional<std::string> yt = std::nullopt) {
  PlaylistTrack t;
  t.title = std::move(title);
  t.artist = "Band";
  t.key = std::move(key);
  t.yt = std::move(yt);
  t.duration_secs = 3;
  return t;
}

fs::path tone(const std::string& name, int frequency = 440) {
  return audio_engine::testing::Fixtures::get().tone_wav(name, 3, 8000, 1, frequency);
}

// The engine's handle with a tap: every guarded message a run sends is noted
// by what it wraps, then passed on to the real engine in the order it came.
class EngineTap {
 public:
  explicit EngineTap(std::shared_ptr<ae::EngineHandle> real) : real_(std::move(real)) {
    auto [sender, receiver] = ae::mpsc::channel<ae::EngineCommand>();
    handle = std::make_shared<ae::EngineHandle>(real_->generation, std::move(sender));
    relay_ = std::thread([this, receiver = std::move(receiver)]() mutable {
      while (auto command = receiver.recv()) {
        if (auto note = note_of(*command)) {
          if (before_passing_on) before_passing_on(*note);
          std::lock_guard lock(mutex_);
          notes_.push_back(*note);
        }
        (void)ae::send_engine_command(*real_, std::move(*command));
      }
    });
  }
  ~EngineTap() { close(); }

  // Once the run's worker has let go of the handle, the tap lets go of its
  // own: the relay passes on what is still in the channel and ends. Then the
  // notes hold everything the run sent, its last message too, and the real
  // engine has been handed all of it.
  std::vector<std::string> notes_after_the_run() {
    EXPECT_TRUE(eventually([&] { return handle.use_count() == 1; })) << "the run's worker still holds the handle";
    close();
    std::lock_guard lock(mutex_);
    return notes_;
  }

  std::shared_ptr<ae::EngineHandle> handle;
  // Called on the relay for each noted message, before it is noted and
  // passed on.
  std::function<void(const std::string&)> before_passing_on;

 private:
  static std::optional<std::string> note_of(const ae::EngineCommand& command) {
    const auto* guarded = std::get_if<ae::msg::Guarded>(&command.message);
    if (!guarded) return std::nullopt;
    const auto& inner = guarded->command->message;
    if (std::holds_alternative<ae::msg::PlayEntry>(inner)) return "play";
    if (const auto* queue = std::get_if<ae::msg::Queue>(&inner);
        queue && std::holds_alternative<ae::QueueOp::Add>(queue->op.value))
      return "add";
    if (const auto* mark = std::get_if<ae::msg::SetBoundedContext>(&inner))
      return mark->filling ? "mark filling" : "mark complete";
    return "other";
  }

  void close() {
    handle.reset();
    if (relay_.joinable()) relay_.join();
  }

  std::shared_ptr<ae::EngineHandle> real_;
  std::mutex mutex_;
  std::vector<std::string> notes_;
  std::thread relay_;
};

class PlaylistPlay : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    set_playlist_store(PlaylistStore{data(), {}}, playlists_);
  }
  void TearDown() override { end_play_runs(); }  // no worker outlives the engine

  void add_playlist(std::string id, std::vector<PlaylistTrack> tracks) {
    auto store = lock_playlists(playlists_);
    ASSERT_TRUE(store);
    Playlist p;
    p.id = std::move(id);
    p.name = "Mix";
    p.tracks = std::move(tracks);
    (*store)->playlists.push_back(std::move(p));
  }
  // A file stored in the audio cache under `key`.
  void cached(const std::string& key, int frequency = 440) {
    fs::create_directories(audio_cache_dir());
    fs::copy_file(tone("tone" + std::to_string(frequency) + ".wav", frequency), audio_cache_dir() / (key + ".wav"),
                  fs::copy_options::overwrite_existing);
  }
  base::Result<ae::VoiceContext> start(std::string_view id, bool shuffle = false, bool one = false) {
    return start_playlist_run(app_, rig.engine, TrackSearch{}, id, shuffle, one, playlists_, random_);
  }
  std::vector<std::string> played_and_queued() {
    std::vector<std::string> titles;
    if (auto now = rig.state().current_track) titles.push_back(now->title);
    for (const auto& t : rig.queue()) titles.push_back(t.title);
    return titles;
  }

  TestEngine rig;
  PlaylistSlot playlists_;
  base::SeededRandom random_{42};
  FakeProgram tool{"yt-dlp"};
  ScopedEnv program{"TAVILUNE_YTDLP", tool.path().string()};
};

TEST_F(PlaylistPlay, PlaylistsThatCannotPlay) {
  add_playlist("empty", {});
  add_playlist("dead", {entry("A", "au-none"), entry("B"), entry("C", "sc-x")});
  PlaylistSlot unset;
  struct Case {
    std::string what;
    std::function<base::Result<ae::VoiceContext>()> run;
    std::string answer;
    bool run_started;
  };
  const Case cases[] = {
      {"not loaded", [&] { return start_playlist_run(app_, rig.engine, {}, "empty", false, false, unset); },
       "плейлисты недоступны", false},
      {"unknown id", [&] { return start("Empty"); }, "плейлист не найден", false},
      {"no tracks", [&] { return start("empty"); }, "в плейлисте пока нет треков", false},
      {"nothing opens", [&] { return start("dead"); }, "ни один трек плейлиста не удалось открыть", true},
  };
  for (const auto& c : cases) {
    const auto before = play_run_counter().load();
    EXPECT_EQ(err(c.run()), c.answer) << c.what;
    EXPECT_EQ(play_run_counter().load(), before + (c.run_started ? 1 : 0)) << c.what;
  }
  EXPECT_THAT(tool.calls(), IsEmpty());  // an "au-" key without a file is never downloaded

  fail_holding(*store_of(playlists_));
  EXPECT_EQ(err(start("dead")), "плейлисты заняты");
}

TEST_F(PlaylistPlay, StoredAudioPlaysAndTheRestIsQueuedInOrder) {
  cached("au-1", 440);
  cached("yt-two", 550);
  cached("yt-three", 660);
  add_playlist("p", {entry("Missing", "au-gone"), entry("One", "au-1"), entry("Two", std::nullopt, "two"),
                     entry("Gone", "loc-0000000000000000"), entry("Three", "yt-three")});
  auto reply = start("p");
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->context.current_track);
  const ae::Track& now = *reply->context.current_track;
  EXPECT_EQ(now.title, "One");
  EXPECT_EQ(now.genre, "Не указан");
  EXPECT_EQ(now.source_key, std::nullopt);
  EXPECT_EQ(now.recording_id, std::nullopt);
  EXPECT_EQ(lookup_recording_source(now.id), std::optional<std::string>("au-1"));

  ASSERT_TRUE(eventually([&] { return rig.queue().size() == 2 && rig.state().queue_ends == false; }));
  EXPECT_THAT(played_and_queued(), ElementsAre("One", "Two", "Three"));
  EXPECT_EQ(lookup_recording_source(rig.queue()[0].id), std::optional<std::string>("yt-two"));
  EXPECT_THAT(tool.calls(), IsEmpty());
}

TEST_F(PlaylistPlay, TheRunsCommandsReachTheEngineInOrder) {
  cached("au-1", 440);
  cached("au-2", 550);
  cached("au-3", 660);
  add_playlist("p", {entry("One", "au-1"), entry("Two", "au-2"), entry("Three", "au-3")});
  enum class Relay { Prompt, SupersededAtFirstAdd, SlowAtTheEnd };
  struct Case {
    std::string what;
    Relay relay;
    std::vector<std::string> notes;
    std::vector<std::string> played_and_queued;
  };
  const Case cases[] = {
      {"a run that completes", Relay::Prompt, {"play", "mark filling", "add", "add", "mark complete"},
       {"One", "Two", "Three"}},
      // The first Add is taken after a newer request: refused, and nothing
      // more is sent, not even the closing mark.
      {"a run superseded at its first add", Relay::SupersededAtFirstAdd, {"play", "mark filling", "add"}, {"One"}},
      // A loaded machine: the worker has sent its closing mark and ended
      // long before the relay takes that mark.
      {"a relay that lags behind the run", Relay::SlowAtTheEnd,
       {"play", "mark filling", "add", "add", "mark complete"}, {"One", "Two", "Three"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineTap tap(rig.engine);
    if (c.relay == Relay::SupersededAtFirstAdd) {
      tap.before_passing_on = [&](const std::string& note) {
        if (note == "add") begin_play_run();
      };
    } else if (c.relay == Relay::SlowAtTheEnd) {
      tap.before_passing_on = [](const std::string& note) {
        if (note == "mark complete") std::this_thread::sleep_for(std::chrono::milliseconds(200));
      };
    }
    ASSERT_TRUE(start_playlist_run(app_, tap.handle, TrackSearch{}, "p", false, false, playlists_, random_));
    EXPECT_EQ(tap.notes_after_the_run(), c.notes);
    EXPECT_EQ(played_and_queued(), c.played_and_queued);
    EXPECT_EQ(rig.state().queue_ends, false);  // two still queued, or left filling
  }
}

TEST_F(PlaylistPlay, AVideoWithoutStoredAudioIsDownloaded) {
  tool.answer({.exit_code = 1, .err = "ERROR: Private video"});
  tool.answer({.file = read_file(tone("fetched.wav", 500))});
  add_playlist("p", {entry("Private", "yt-private"), entry("Bad", std::nullopt, "../x"), entry("Fetched", "yt-got")});
  LogCapture log;
  auto reply = start("p");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->context.current_track->title, "Fetched");
  EXPECT_EQ(lookup_recording_source(reply->context.current_track->id), std::optional<std::string>("yt-got"));
  ASSERT_EQ(tool.calls().size(), 2u);
  EXPECT_EQ(tool.calls()[0].back(), "https://www.youtube.com/watch?v=private");
  EXPECT_EQ(tool.calls()[1].back(), "https://www.youtube.com/watch?v=got");
  EXPECT_THAT(log.lines(), ElementsAre("[playlist] Band - Private: yt-dlp завершился с ошибкой: ERROR: Private video",
                                       "[playlist] Band - Bad: некорректный ключ трека"));
}

TEST_F(PlaylistPlay, AnEntryByNameAloneFindsTheOfflineCopy) {
  cached("yt-copy1", 700);
  ASSERT_TRUE(save_offline_track(app_dirs(app_), SavedTrack{"yt-copy1", "Song", "Band", "https://i.example/copy.jpg",
                                                             3, std::nullopt}));
  fs::remove(audio_cache_dir() / "yt-copy1.wav");  // the offline copy serves it
  add_playlist("p", {entry("Unknown Song"), entry("SONG!")});
  auto reply = start("p");
  ASSERT_TRUE(reply) << reply.error();
  const ae::Track& now = *reply->context.current_track;
  EXPECT_EQ(now.title, "SONG!");
  EXPECT_EQ(now.artwork_url, std::optional<std::string>("https://i.example/copy.jpg"));
  EXPECT_EQ(lookup_recording_source(now.id), std::optional<std::string>("yt-copy1"));
  EXPECT_THAT(tool.calls(), IsEmpty());
}

TEST_F(PlaylistPlay, AShuffleFollowsOnePermutation) {
  std::vector<PlaylistTrack> tracks;
  std::vector<std::string> titles;
  for (int i = 0; i < 6; ++i) {
    const std::string key = "au-" + std::to_string(i);
    cached(key, 400 + 20 * i);
    titles.push_back("T" + std::to_string(i));
    tracks.push_back(entry(titles.back(), key));
  }
  add_playlist("p", tracks);
  std::vector<std::string> expected = titles;
  base::SeededRandom same{42};
  same.shuffle(std::span<std::string>(expected));
  ASSERT_NE(expected, titles);

  ASSERT_TRUE(start("p", true));
  ASSERT_TRUE(eventually([&] { return rig.queue().size() == 5; }));
  EXPECT_THAT(played_and_queued(), ElementsAreArray(expected));
}

TEST_F(PlaylistPlay, OneRandomTrackEndsTheContextWithIt) {
  cached("au-a", 440);
  cached("au-b", 550);
  add_playlist("p", {entry("A", "au-a"), entry("B", "au-b")});
  auto reply = start("p", true, true);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(eventually([&] { return rig.state().queue_ends; }));
  EXPECT_THAT(rig.queue(), IsEmpty());
  EXPECT_TRUE(rig.state().bounded);
}

}  // namespace
}  // namespace desktop
