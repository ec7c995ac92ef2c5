// The track keys and pick labels against a real engine: entries of tracks the
// engine never took or has forgotten go, those of the playing and the queued
// track stay, and a young entry waits out its grace.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/test_engine.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/library/track_provenance.hpp"
#include "temp_dir.hpp"

namespace desktop {
namespace {

namespace ae = audio_engine;
namespace fs = std::filesystem;
using namespace desktop::testing;

constexpr std::size_t kMark = 64;

ae::Track track(const std::string& title) {
  ae::Track t;
  t.id = base::Uuid::new_v4();
  t.title = title;
  t.artist = "Band";
  return t;
}

std::string key_for(const base::Uuid& id) { return "yt-" + id.to_string(); }

class TrackProvenanceFollow : public ::testing::Test {
 protected:
  TestEngine rig;
  base::testing::TempDir dir;
  std::shared_ptr<std::atomic<int>> passes = std::make_shared<std::atomic<int>>(0);

  void follow(std::chrono::steady_clock::duration grace) {
    follow_engine_tracks(ProvenancePruning{
        .held = [held = engine_held_tracks(rig.engine), passes = passes] {
          ++*passes;
          return held();
        },
        .grace = grace,
        .first_at = kMark});
  }

  // Keys of tracks that never reach the engine, until the key map reaches
  // the mark and a pass starts.
  void remember_until_the_mark() {
    do remember_track_key(base::Uuid::new_v4(), "yt-gone");
    while (track_provenance_sizes().first < kMark);
  }
  void label_until_the_mark() {
    int i = 0;
    do set_track_source("yt-gone-" + std::to_string(i++), "taste");
    while (track_provenance_sizes().second < kMark);
  }

  // Tracks the engine plays and queues, with their keys and labels.
  ae::Track playing = track("Playing"), queued = track("Queued");
  void play_and_queue() {
    const fs::path tone = tone_mp3("provenance.mp3", 30.0);
    for (const ae::Track& t : {playing, queued}) {
      remember_track_key(t.id, key_for(t.id));
      set_track_source(key_for(t.id), "explore");
    }
    ASSERT_TRUE(ae::request_play_entry(*rig.engine, playing, ae::PlaybackSource{ae::PlaybackSource::LocalFile{tone}}));
    ASSERT_TRUE(ae::request_queue_op(
        *rig.engine, ae::QueueOp{ae::QueueOp::Add{queued, ae::PlaybackSource{ae::PlaybackSource::LocalFile{tone}}}}));
  }

  void expect_kept(const ae::Track& t) {
    EXPECT_EQ(lookup_recording_source(t.id), key_for(t.id)) << t.title;
    EXPECT_EQ(TrackProvenance().source_of(key_for(t.id)), "explore") << t.title;
  }
};

TEST_F(TrackProvenanceFollow, TracksTheEngineDropsLoseTheirEntriesAndHeldOnesKeepThem) {
  follow(std::chrono::steady_clock::duration::zero());
  play_and_queue();

  // Tracks the engine took and then forgot: their stored files vanished.
  std::vector<ae::Track> forgotten;
  for (int i = 0; i < 20; ++i) {
    ae::Track t = track("Forgotten " + std::to_string(i));
    const fs::path file = dir.path() / (key_for(t.id) + ".mp3");
    fs::copy_file(tone_mp3("provenance.mp3", 30.0), file);
    remember_track_key(t.id, key_for(t.id));
    set_track_source(key_for(t.id), "taste");
    ASSERT_TRUE(ae::request_queue_op(
        *rig.engine, ae::QueueOp{ae::QueueOp::Add{t, ae::PlaybackSource{ae::PlaybackSource::BufferedFile{file}}}}));
    fs::remove(file);
    forgotten.push_back(std::move(t));
  }
  ASSERT_TRUE(ae::request_run_command(*rig.engine, ae::MusicCommand{ae::MusicCommand::Resume{}}));

  // Many rounds of churn: each ends with a pass, which leaves only the two
  // held tracks' entries.
  for (int round = 0; round < 5; ++round) {
    remember_until_the_mark();
    ASSERT_TRUE(eventually([] { return track_provenance_sizes().first == 2; })) << track_provenance_sizes().first;
    label_until_the_mark();
    ASSERT_TRUE(eventually([] { return track_provenance_sizes() == std::pair<std::size_t, std::size_t>{2, 2}; }))
        << track_provenance_sizes().second;
  }
  expect_kept(playing);
  expect_kept(queued);
  for (const ae::Track& t : forgotten) EXPECT_EQ(lookup_recording_source(t.id), std::nullopt) << t.title;
}

TEST_F(TrackProvenanceFollow, EntriesYoungerThanTheGraceStay) {
  // A key is recorded before its track reaches the engine.
  follow(std::chrono::hours(1));
  play_and_queue();
  remember_until_the_mark();
  ASSERT_TRUE(eventually([&] { return *passes == 1; }));
  // The next pass starts only once the first has ended, at twice what it kept.
  remember_until_the_mark();
  for (int i = 0; *passes < 2 && i < 10'000'000; ++i) remember_track_key(base::Uuid::new_v4(), "yt-young");
  ASSERT_EQ(*passes, 2);
  EXPECT_GE(track_provenance_sizes().first, 2 * kMark);
  expect_kept(playing);
  expect_kept(queued);
}

}  // namespace
}  // namespace desktop
