// Playback between messages: lining up, gapless hand-over, repeat modes,
// contexts that run dry, and the listening-log side of each change.
#include <gtest/gtest.h>

#include <cmath>

#include "../../base/tests/temp_dir.hpp"
#include "engine_support.hpp"

namespace audio_engine {
namespace {

using testing::StateRig;
using testing::tone_file;
using Titles = std::vector<std::string>;

// The longest run of silent output frames from frame `from` on.
std::size_t longest_silence(const ManualClock& audio, std::size_t from) {
  // The frames are fetched once, before the scan, so the whole scan sees one fixed recording.
  auto samples = audio.written();
  std::size_t run = 0, longest = 0;
  for (std::size_t i = from; i < samples.size(); ++i) {
    // Any audible frame sets the run back to zero. A lone frame near zero, such as a tone crossing
    // the axis, therefore counts as a run of one, and only a real pause gives a long one.
    run = std::fabs(samples[i]) < 1e-6f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// A rig with three catalog entries, A, B and C, each one second long. The member initialisers call
// the base class's add(), which works because StateRig is fully built before them, and they run in
// the order written. That order matters to tests in which the engine itself picks a follower from
// the catalog.
struct TwoTracks : StateRig {
  base::Uuid a = add("A", tone_file("one.wav", 1.0));
  base::Uuid b = add("B", tone_file("one-b.wav", 1.0, 660));
  base::Uuid c = add("C", tone_file("one-c.wav", 1.0, 880));
};

// The first tick lines B up while A still sounds, so the output can pass from A to B with no tick
// in between. The second tick then brings the state level with what was already heard: B current,
// A in the history, the queue empty.
TEST(Progression, NextQueuedFileFollowsWithoutAGap) {
  TwoTracks r;
  r.s.queue = {r.b};
  ASSERT_TRUE(start_track(r.s, r.a));
  playback_tick(r.s);  // lines B up behind A
  EXPECT_EQ(r.s.prepared_next, r.b);

  // A lasts 1.0 s, so after 1.5 s B has been sounding for half a second before the state learns of
  // it.
  r.play_for(1.5);
  playback_tick(r.s);
  EXPECT_EQ(r.title_of(r.s.current), "B");
  EXPECT_EQ(r.titles(r.s.history), (Titles{"A"}));
  EXPECT_TRUE(r.s.queue.empty());
  // The direct call to start_track is not counted here. The single publication comes from the
  // change of track that the tick found.
  EXPECT_EQ(r.publications, 1);
  // A sine never rests for 2 ms; silence there would be a gap.
  EXPECT_LT(longest_silence(r.audio, 0), 16u);

  // Only A's listen is closed, as B's is still running. A's time must stop at its own 1000 ms and
  // not take in the 500 ms of B played before the tick.
  ASSERT_EQ(r.s.pending_listens.size(), 1u);
  const ListenEvent& a = r.s.pending_listens[0];
  EXPECT_EQ(a.title, "A");
  EXPECT_EQ(a.reason, ListenReason::Finished);
  EXPECT_EQ(a.duration_ms, 1000u);
  EXPECT_EQ(a.listened_ms, 1000u);
}

// Lining up hands a track to the output ahead of time, so any change to the head of the queue must
// take it back. The operation itself clears prepared_next, without waiting for a tick, and the
// next tick lines up the new head.
TEST(Progression, QueueChangeWithdrawsTheLinedUpTrack) {
  TwoTracks r;
  r.s.queue = {r.b, r.c};
  ASSERT_TRUE(start_track(r.s, r.a));
  playback_tick(r.s);
  ASSERT_EQ(r.s.prepared_next, r.b);

  // C moves in front of the lined-up B: B must not sound after A.
  ASSERT_TRUE(apply_queue_op(r.s, QueueOp{QueueOp::Move{1, 0}}));
  EXPECT_FALSE(r.s.prepared_next);
  playback_tick(r.s);
  EXPECT_EQ(r.s.prepared_next, r.c);

  // C follows A from the changed order. B was lined up once but never played, so it must still be
  // queued and must not show up in the history.
  r.play_for(1.5);
  playback_tick(r.s);
  EXPECT_EQ(r.title_of(r.s.current), "C");
  EXPECT_EQ(r.titles(r.s.queue), (Titles{"B"}));
  EXPECT_EQ(r.titles(r.s.history), (Titles{"A"}));
}

// The same withdrawal as for a moved entry, reached through a command. With nothing left to
// follow, playback goes idle but A stays current, which is what a later resume relies on.
TEST(Progression, QueueClearLeavesNothingToFollow) {
  TwoTracks r;
  r.s.queue = {r.b};
  ASSERT_TRUE(start_track(r.s, r.a));
  playback_tick(r.s);
  ASSERT_TRUE(execute_music_command(r.s, MusicCommand{MusicCommand::QueueClear{}}));
  // At 8 frames per millisecond, 1.5 s gives 12000 frames and A fills the first 8000. The check
  // below starts at 8100, a little past A's end, so about 3900 frames remain, of which 3000 in a
  // row must be silent.
  r.play_for(1.5);
  playback_tick(r.s);
  EXPECT_EQ(r.s.playback_state, PlaybackState::Idle);
  EXPECT_EQ(r.title_of(r.s.current), "A");
  // After A's end the output heard nothing of B.
  EXPECT_GE(longest_silence(r.audio, 8100), 3000u);
}

// Repeating one track takes precedence over the queue: B stays queued and A never enters the
// history, yet each pass closes a listen of its own.
TEST(Progression, RepeatTrackPlaysItAgainAndLogsEachPlay) {
  TwoTracks r;
  r.s.repeat = RepeatMode::Track;
  r.s.queue = {r.b};
  ASSERT_TRUE(start_track(r.s, r.a));
  // Each round plays 1.25 s, past the end of the one-second track, and its last tick starts A
  // afresh. The second round thus begins with a new play and reaches its end in the same way.
  for (int round = 0; round < 2; ++round) {
    playback_tick(r.s);  // nothing is lined up under repeat TRACK
    EXPECT_FALSE(r.s.prepared_next);
    r.play_for(1.25);
    playback_tick(r.s);
    EXPECT_EQ(r.title_of(r.s.current), "A");
    EXPECT_EQ(r.s.playback_state, PlaybackState::Playing);
  }
  ASSERT_EQ(r.s.pending_listens.size(), 2u);
  for (const ListenEvent& e : r.s.pending_listens) {
    EXPECT_EQ(e.reason, ListenReason::Finished);
    // The quarter second of output after A's end is not counted: 1000 ms are logged, not 1250.
    EXPECT_EQ(e.listened_ms, 1000u);
  }
  EXPECT_EQ(r.titles(r.s.queue), (Titles{"B"}));
  EXPECT_TRUE(r.s.history.empty());
}

// A bounded context must not draw on the rest of the catalog. C is there in both cases, yet it
// never becomes current when B, the last track of the list, ends.
TEST(Progression, EndOfABoundedList) {
  // The repeat mode is the input. The other fields are the state expected after the end.
  struct Case {
    RepeatMode repeat;
    PlaybackState state;
    std::string current;
    Titles queue;
  };
  const Case cases[] = {
      {RepeatMode::Off, PlaybackState::Idle, "B", {}},
      // The whole list again from its first track.
      {RepeatMode::Queue, PlaybackState::Playing, "A", {"B"}},
  };
  for (const Case& c : cases) {
    TwoTracks r;
    r.s.bounded = true;
    r.s.repeat = c.repeat;
    // Two starts in a row make A the history and B the current track, which is how a list played
    // to its last entry looks. Under repeat QUEUE the list is rebuilt from this: A plays and B is
    // queued.
    ASSERT_TRUE(start_track(r.s, r.a));
    ASSERT_TRUE(start_track(r.s, r.b));
    r.play_for(1.25);
    playback_tick(r.s);
    EXPECT_EQ(r.s.playback_state, c.state);
    EXPECT_EQ(r.title_of(r.s.current), c.current);
    EXPECT_EQ(r.titles(r.s.queue), c.queue);
    // Reaching the end of a list is not the same as running dry, so a later addition is not taken
    // as the awaited next track.
    EXPECT_FALSE(r.s.ran_dry);
    EXPECT_EQ(r.publications, 1);
  }
}

// A list that has run out keeps its last track current with nothing open:
// RESUME plays it again from its beginning, whatever its source.
TEST(Progression, ResumeAfterTheEndPlaysTheLastTrackAgain) {
  struct Case {
    std::string name;
    bool deferred;
    bool copy_gone;   // the fetched copy was removed after the end
    bool paused;      // PAUSE pressed after the end
    std::string reply;
  };
  const Case cases[] = {
      {"a local file", false, false, false, "resumed"},
      {"paused after the end", false, false, true, "resumed"},
      {"a fetched deferred track", true, false, false, "resumed"},
      {"a deferred track to fetch again", true, true, false, "Подготовка трека…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateRig r;
    base::testing::TempDir dir;
    // A private copy of the tone, because one case deletes it and other tests use the tone file as
    // well.
    const auto copy = dir / "copy.wav";
    std::filesystem::copy_file(tone_file("one.wav", 1.0), copy);
    Track t = testing::make_track("Last");
    take_entry(r.s, t, c.deferred ? testing::deferred("ref-last", copy) : testing::local(copy));
    r.s.bounded = true;
    ASSERT_TRUE(start_track(r.s, t.id));
    r.play_for(1.25);
    playback_tick(r.s);
    ASSERT_EQ(r.s.playback_state, PlaybackState::Idle);
    ASSERT_EQ(r.s.pending_listens.size(), 1u);
    // The copy goes only after the first play has ended. That play works normally, and RESUME is
    // the first to find the file missing.
    if (c.copy_gone) std::filesystem::remove(copy);
    if (c.paused) {
      ASSERT_TRUE(execute_music_command(r.s, MusicCommand{MusicCommand::Pause{}}));
    }

    auto reply = execute_music_command(r.s, MusicCommand{MusicCommand::Resume{}});
    ASSERT_TRUE(reply) << format_engine_error(reply.error());
    EXPECT_EQ(*reply, c.reply);
    EXPECT_EQ(r.s.playback_state, PlaybackState::Playing);
    EXPECT_EQ(r.s.current, t.id);
    // Playing the same track again is not a step forward, so the track must not land in its own
    // history.
    EXPECT_TRUE(r.s.history.empty());
    EXPECT_FALSE(r.s.resume_position);
    if (c.copy_gone) {
      // The state already reads Playing while the track is still being fetched. No load is
      // completed in this test, so nothing can sound and the checks below do not apply.
      ASSERT_TRUE(r.s.pending_load);
      EXPECT_EQ(r.s.pending_load->track_id, t.id);
      continue;
    }
    // It sounds again, from its beginning, and is timed as a new play.
    r.play_for(0.25);
    playback_tick(r.s);
    auto progress = read_progress(r.s);
    ASSERT_TRUE(progress);
    // The position counts from the new start. The 1.25 s played earlier must not be added to it.
    EXPECT_EQ(progress->position, std::chrono::milliseconds(250));
    EXPECT_EQ(r.s.playback_state, PlaybackState::Playing);
    ASSERT_TRUE(r.s.current_listen);
    EXPECT_EQ(r.s.current_listen->title, "Last");
    // Together with the 0.25 s above this makes 1.25 s, past the end once more, which closes the
    // second listen.
    r.play_for(1.0);
    playback_tick(r.s);
    EXPECT_EQ(r.s.playback_state, PlaybackState::Idle);
    EXPECT_EQ(r.s.pending_listens.size(), 2u);
  }
}

// With neither the bounded nor the endless flag set there is no list to start over, so repeat
// QUEUE does not bring A back. The engine goes on from the catalog, although the queue is empty.
TEST(Progression, RepeatQueueInAPlainContextPicksAnotherTrack) {
  TwoTracks r;
  r.s.repeat = RepeatMode::Queue;
  ASSERT_TRUE(start_track(r.s, r.a));
  r.play_for(1.25);
  playback_tick(r.s);
  EXPECT_EQ(r.title_of(r.s.current), "B");
  EXPECT_EQ(r.s.playback_state, PlaybackState::Playing);
}

// An endless context does not fall back on the catalog when its queue is empty, even though B and
// C are there. It goes idle and raises ran_dry, and that flag turns the next addition into a
// start.
TEST(Progression, EndlessContextRunsDryAndTheNextAdditionPlaysAtOnce) {
  TwoTracks r;
  r.s.endless = true;
  ASSERT_TRUE(start_track(r.s, r.a));
  r.play_for(1.25);
  playback_tick(r.s);
  EXPECT_EQ(r.s.playback_state, PlaybackState::Idle);
  EXPECT_TRUE(r.s.ran_dry);
  EXPECT_EQ(r.publications, 1);

  // The last argument asks for the end of the queue, not the front. C still starts at once,
  // because of the dry state and not because of its place.
  ASSERT_TRUE(apply_queue_op(r.s, QueueOp{QueueOp::Add{*find_track(r.s, r.c), r.s.sources.at(r.c), false}}));
  EXPECT_EQ(r.title_of(r.s.current), "C");
  EXPECT_EQ(r.s.playback_state, PlaybackState::Playing);
  EXPECT_FALSE(r.s.ran_dry);
  playback_tick(r.s);  // the start made on the engine's own initiative is published
  EXPECT_EQ(r.publications, 2);
}

// Time passes that would have ended A had it been running. Neither tick may take the silence of a
// pause for the end of the track, and with no change of track nothing is published.
TEST(Progression, PausedPlaybackNeverAdvances) {
  TwoTracks r;
  r.s.queue = {r.b};
  ASSERT_TRUE(start_track(r.s, r.a));
  ASSERT_TRUE(execute_music_command(r.s, MusicCommand{MusicCommand::Pause{}}));
  r.play_for(1.5);
  playback_tick(r.s);
  playback_tick(r.s);
  EXPECT_EQ(r.title_of(r.s.current), "A");
  EXPECT_EQ(r.titles(r.s.queue), (Titles{"B"}));
  EXPECT_EQ(r.publications, 0);
}

// The reason given by the caller is only a starting point: the share heard can turn it into
// Finished, and a very short switch is dropped altogether.
TEST(Listens, EndingsAreClassifiedByTheirShare) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    ListenReason reason;
    std::optional<Duration> length;
    Duration position;
    // Empty means that the listen leaves no event at all.
    std::optional<ListenEvent> expected;  // title, artist, id, start filled in below
  };
  // Sets only what differs between cases. The result is wrapped in an optional to fit the field
  // above.
  auto event = [](std::optional<std::uint64_t> duration, std::uint64_t listened, ListenReason reason) {
    ListenEvent e;
    e.duration_ms = duration;
    e.listened_ms = listened;
    e.reason = reason;
    return std::optional<ListenEvent>(e);
  };
  // Worked examples: 191000 of 200000 ms is 95.5 %, so a switch becomes Finished but keeps its
  // 191000 ms. A finished track at 199990 ms is rounded up to its full length. 5000 ms of a 1000
  // ms track is cut to 1000, which is the whole track and so Finished. With no length there is no
  // share to judge by, and the reason stays.
  const Case cases[] = {
      {"played to its end", ListenReason::Finished, milliseconds(200000), milliseconds(199990),
       event(200000, 200000, ListenReason::Finished)},
      {"skipped after 30 s", ListenReason::Skip, milliseconds(200000), milliseconds(30000),
       event(200000, 30000, ListenReason::Skip)},
      {"skips are never dropped", ListenReason::Skip, milliseconds(200000), milliseconds(300),
       event(200000, 300, ListenReason::Skip)},
      {"a short switch is not logged", ListenReason::Switched, milliseconds(200000), milliseconds(300), std::nullopt},
      {"95 % heard counts as finished", ListenReason::Switched, milliseconds(200000), milliseconds(191000),
       event(200000, 191000, ListenReason::Finished)},
      {"unknown length", ListenReason::Switched, std::nullopt, milliseconds(600000),
       event(std::nullopt, 600000, ListenReason::Switched)},
      {"heard beyond the length", ListenReason::Skip, milliseconds(1000), milliseconds(5000),
       event(1000, 1000, ListenReason::Finished)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateRig r;
    base::Uuid id = base::Uuid::new_v4();
    r.s.current_listen = ListenRecord{id, "T", "A", c.length, 42};
    // The running listen is taken out of the state in every case, including the one that logs
    // nothing.
    close_listen_on_start(r.s, c.reason, c.position);
    EXPECT_FALSE(r.s.current_listen);
    if (!c.expected) {
      EXPECT_TRUE(r.s.pending_listens.empty());
      continue;
    }
    ListenEvent want = *c.expected;
    want.title = "T";
    want.artist = "A";
    want.track_id = id;
    want.started_at = 42;
    ASSERT_EQ(r.s.pending_listens.size(), 1u);
    EXPECT_EQ(r.s.pending_listens[0], want);
  }
}

TEST(Listens, NextIsASkipAndStartsTheClockAgain) {
  TwoTracks r;
  r.s.queue = {r.b};
  ASSERT_TRUE(start_track(r.s, r.a));
  r.play_for(0.25);
  r.wall.advance(std::chrono::seconds(5));
  ASSERT_TRUE(execute_music_command(r.s, MusicCommand{MusicCommand::Next{}}));
  ASSERT_EQ(r.s.pending_listens.size(), 1u);
  EXPECT_EQ(r.s.pending_listens[0].reason, ListenReason::Skip);
  EXPECT_EQ(r.s.pending_listens[0].listened_ms, 250u);
  EXPECT_EQ(r.s.pending_listens[0].started_at, 1'700'000'000);
  ASSERT_TRUE(r.s.current_listen);
  EXPECT_EQ(r.s.current_listen->title, "B");
  EXPECT_EQ(r.s.current_listen->started_at, 1'700'000'005);
  // No reason may be left behind by the command, or it could be applied to the ending of B.
  EXPECT_FALSE(r.s.listen_reason_override);
}

}  // namespace
}  // namespace audio_engine
