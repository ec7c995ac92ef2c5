/*
 * Checks how numbered runs keep late playback commands out of the engine and how a list run fills
 * the queue. Each run takes its number from a process-wide counter, and the guarded calls compare
 * that number before they act. start_list_run tries tracks until one plays and answers with that
 * state; a worker then queues the rest, marks the list complete and logs one line. ScriptedList
 * scripts what each position resolves to and can hold the worker at a position, so a test can act
 * at a known moment. Many tests take the worker's log line as the sign that it has finished.
 */
#include "desktop/core/play_runs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/test_engine.hpp"
#include "log_capture.hpp"

namespace desktop {
namespace {

namespace ae = audio_engine;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::eventually;
using testing::TestEngine;

// The id is new on each call, so two tracks of the same title are still different tracks; the
// tests therefore compare titles.
ae::Track track(std::string title) {
  ae::Track t;
  t.id = base::Uuid::new_v4();
  t.title = std::move(title);
  t.artist = "Artist";
  t.genre = "pop";
  return t;
}

ae::PlaybackSource file(const std::filesystem::path& path) { return {ae::PlaybackSource::LocalFile{path}}; }

std::vector<std::string> titles(const std::vector<ae::Track>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) out.push_back(t.title);
  return out;
}

// With no current track this gives an empty string, so a failed comparison prints a readable
// difference and no empty optional is read.
std::string current_title(const ae::PlayerStateView& state) {
  return state.current_track ? state.current_track->title : "";
}

// A list whose tracks resolve as the test says: a title resolves to a tone
// file, "!" + title to a file that does not exist (the engine refuses to
// start it), and "-" + title fails to resolve.
struct ScriptedList {
  std::vector<std::string> tracks;
  // Held for each write to asked, notes, held and released, since the worker's thread and the
  // test's thread both use them. tracks and hold_at are set before the run starts and only read
  // afterwards.
  std::mutex mutex;
  std::vector<std::size_t> asked;
  std::vector<std::string> notes;
  // The position at which resolve stops until release() is called. Left unset it equals no
  // position, so nothing is held.
  std::optional<std::size_t> hold_at;
  bool held = false;
  bool released = false;
  std::condition_variable changed;

  // Returns a copy taken under the lock, so a test can poll it while the worker is still adding
  // positions.
  std::vector<std::size_t> asked_positions() {
    std::lock_guard lock(mutex);
    return asked;
  }

  // released stays true, so a release that comes before the held position is reached also lets it
  // through.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // The predicate covers a hold that began before this call. The limit of 20 seconds keeps a run
  // that never gets there from hanging the whole test program.
  void wait_held() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 20s, [&] { return held; });
  }

  // Notes the position first and holds second, so a held position already shows up in
  // asked_positions(). The lock is given up before the title is looked at.
  base::Result<ResolvedTrack> resolve(std::size_t position) {
    {
      std::unique_lock lock(mutex);
      asked.push_back(position);
      if (hold_at == position) {
        held = true;
        changed.notify_all();
        // Waiting gives up the mutex, which lets the test call asked_positions() and release()
        // meanwhile.
        changed.wait_for(lock, 20s, [&] { return released; });
      }
    }
    std::string title = tracks.at(position);
    if (title.starts_with('-')) return base::fail("cannot find " + title.substr(1));
    std::filesystem::path path = testing::tone_mp3("run-tone.mp3");
    // The lookup succeeds here and the start fails later, because the path names a file that is
    // not there. That separates a refused start from a failed lookup.
    if (title.starts_with('!')) {
      title = title.substr(1);
      path = path.parent_path() / "missing.mp3";
    }
    // The entry is built only when the returned function is called. Title and path are captured by
    // value because these locals are gone by then.
    return ResolvedTrack([title, path] { return ae::LibraryEntry{track(title), file(path)}; });
  }

  // The callbacks keep a pointer to this list, so it has to outlive the worker that calls them.
  // tracks must be complete before this call, since its size is copied into the run here.
  ListRun run_for(const TestEngine& engine, std::uint64_t number) {
    ListRun run;
    run.engine = engine.engine;
    run.run = number;
    run.tracks = tracks.size();
    run.resolve = [this](std::size_t position) { return resolve(position); };
    run.failed_try = [this](std::size_t position, const std::string& failure) {
      std::lock_guard lock(mutex);
      notes.push_back(std::to_string(position) + ": " + failure);
    };
    return run;
  }
};

TEST(PlayRuns, ANewerRunOrARaiseWithoutANumberSupersedesEveryOlderRun) {
  const std::uint64_t first = begin_play_run();
  EXPECT_TRUE(is_current_run(first));
  const std::uint64_t second = begin_play_run();
  EXPECT_EQ(second, first + 1);
  EXPECT_FALSE(is_current_run(first));
  EXPECT_TRUE(is_current_run(second));
  end_play_runs();
  EXPECT_FALSE(is_current_run(second));
  // end_play_runs raises the counter by one like a new run does but hands out no number, so the
  // last run is superseded and none takes its place.
  EXPECT_EQ(play_run_counter().load(), second + 1);
}

TEST(PlayRuns, TheEngineRefusesTheCommandsOfASupersededRunWithoutAnError) {
  TestEngine engine;
  const auto tone = testing::tone_mp3("run-tone.mp3");
  const std::uint64_t old_run = begin_play_run();
  auto played = play_entry_guarded(*engine.engine, old_run, track("Old"), file(tone));
  ASSERT_TRUE(played) << played.error();
  EXPECT_FALSE(played->message.empty());
  mark_run_filling(*engine.engine, old_run);
  EXPECT_TRUE(run_still_bounded(*engine.engine, old_run));

  // From here old_run is behind the counter. Its commands come back as successes with an empty
  // message and the present state, so callers tell a refusal by the message, not by an error.
  begin_play_run();
  auto refused = play_entry_guarded(*engine.engine, old_run, track("Late"), file(tone));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->message, "");
  EXPECT_EQ(current_title(refused->context), "Old");
  auto queued = queue_add_guarded(*engine.engine, old_run, track("Late too"), file(tone));
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_THAT(queued->queue, IsEmpty());
  mark_run_complete(*engine.engine, old_run);
  // This is false because of the run's number; the engine's own context is still bounded, as the
  // next check shows.
  EXPECT_FALSE(run_still_bounded(*engine.engine, old_run));
  // The engine still holds the old run's filling context: the refused
  // completion left it waiting for more.
  EXPECT_TRUE(engine.state().bounded);
  EXPECT_FALSE(engine.state().queue_ends);
}

TEST(PlayRuns, TheGuardsOfAListRunAndAnEndlessRunFollowTheEnginesContext) {
  TestEngine engine;
  const auto tone = testing::tone_mp3("run-tone.mp3");
  const std::uint64_t run = begin_play_run();
  ASSERT_TRUE(play_entry_guarded(*engine.engine, run, track("One"), file(tone)));
  // A plain play starts an unbounded, not endless context.
  EXPECT_FALSE(run_still_bounded(*engine.engine, run));
  EXPECT_FALSE(run_still_endless(*engine.engine, run));
  mark_run_filling(*engine.engine, run);
  EXPECT_TRUE(run_still_bounded(*engine.engine, run));
  // The endless mark takes the place of the bounded one: the same run answers true to one guard
  // and false to the other afterwards.
  ASSERT_TRUE(send_guarded(*engine.engine, run, ae::msg::SetEndless{true}));
  EXPECT_TRUE(run_still_endless(*engine.engine, run));
  EXPECT_FALSE(run_still_bounded(*engine.engine, run));
  begin_play_run();
  // Nothing was sent to the engine since the last check, so the changed answer comes from the
  // newer run number alone.
  EXPECT_FALSE(run_still_endless(*engine.engine, run));
}

TEST(PlayRuns, TheLateCheckAnswersTheStateOnlyOnceTheRunIsSuperseded) {
  TestEngine engine;
  base::testing::LogCapture log;
  const std::uint64_t run = begin_play_run();
  // An empty optional means the run is still current and the caller should go on.
  EXPECT_FALSE(answer_if_superseded(*engine.engine, run).has_value());
  begin_play_run();
  auto answer = answer_if_superseded(*engine.engine, run);
  // Two layers are opened here: the optional says that the run was superseded, the result inside
  // it carries the state to answer with.
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer) << answer->error();
  EXPECT_EQ((*answer)->message, "");
  EXPECT_EQ((*answer)->context, engine.state());
  // One line for two calls: the first call found the run current and logged nothing.
  EXPECT_THAT(log.lines(), ElementsAre(fmt::format("[play] run {} superseded before it started", run)));
}

TEST(PlayRuns, ANewRequestGenerationDropsTheFromOfAnOlderOne) {
  TestEngine engine;
  const auto tone = testing::tone_mp3("run-tone.mp3");
  const std::uint64_t older = announce_new_request(*engine.engine);
  // Both announcements are made before either play request is sent, so the older one is refused
  // although nothing newer is playing yet.
  const std::uint64_t newer = announce_new_request(*engine.engine);
  EXPECT_EQ(newer, older + 1);
  auto stale = ae::request_play_from(*engine.engine, {{track("Stale"), file(tone)}}, 0, older);
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ(stale->message, "");
  // Still no track at all, so the stale request did not even start briefly.
  EXPECT_EQ(stale->context.current_track, std::nullopt);
  auto fresh = ae::request_play_from(*engine.engine, {{track("Fresh"), file(tone)}}, 0, newer);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(current_title(fresh->context), "Fresh");
}

// ---- list runs ----

TEST(ListRuns, TheFirstTrackThatPlaysAnswersAndTheWorkerQueuesTheRestInOrder) {
  TestEngine engine;
  base::testing::LogCapture log;
  ScriptedList list;
  // A and B fail before anything plays, C starts, and the worker queues D, skips E and queues F.
  // That gives the 2 in the log line.
  list.tracks = {"-A", "-B", "C", "D", "-E", "F"};
  ListRun run = list.run_for(engine, begin_play_run());
  run.closing_tag = "[list] ";
  auto answer = start_list_run(std::move(run));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(*answer);
  EXPECT_EQ(current_title((*answer)->context), "C");
  // The reply shows the state right after the start, before the marking.
  EXPECT_FALSE((*answer)->context.bounded);
  ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }));
  EXPECT_THAT(log.lines(), ElementsAre("[list] queued 2 more track(s)"));
  // E is missing here: failed_try hears of the tries before the first track plays, not of those
  // the worker skips.
  EXPECT_THAT(list.notes, ElementsAre("0: cannot find A", "1: cannot find B"));
  EXPECT_THAT(titles(engine.queue()), ElementsAre("D", "F"));
  auto state = engine.state();
  EXPECT_TRUE(state.bounded);
  EXPECT_FALSE(state.queue_ends);  // two tracks still wait
}

TEST(ListRuns, TheEngineWaitsAtTheEndOfAListStillFillingAndTheClosingStepEndsIt) {
  TestEngine engine;
  base::testing::LogCapture log;
  ScriptedList list;
  list.tracks = {"A", "B"};
  // A plays at once while the worker stays inside resolve for B, which keeps the list unfinished
  // for as long as the test needs.
  list.hold_at = 1;
  ListRun run = list.run_for(engine, begin_play_run());
  run.closing_tag = "[list] ";
  auto answer = start_list_run(std::move(run));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(*answer);
  list.wait_held();
  // Marked before the worker looks for the second track: bounded, more to come.
  auto filling = engine.state();
  EXPECT_TRUE(filling.bounded);
  EXPECT_FALSE(filling.queue_ends);
  // The first track ends while the second is still being found: the engine
  // waits at the end of the list instead of ending it.
  // The engine notices the end between commands, so the test asks seldom.
  bool ended = false;
  // The sleeps add up to at most 16 seconds, 400 times 40 ms, which is less than the 20 seconds
  // for which resolve holds B.
  for (int i = 0; i < 400 && !ended; ++i) {
    engine.play_for(0.5);
    std::this_thread::sleep_for(40ms);
    ended = engine.state().playback_state == ae::PlaybackState::Idle;
  }
  // Without a real end of the first track the checks below would only repeat the filling state
  // seen above.
  ASSERT_TRUE(ended);
  EXPECT_FALSE(engine.state().queue_ends);
  list.release();
  // The Add starts the second track at once, then the closing step ends the list.
  ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }));
  EXPECT_THAT(log.lines(), ElementsAre("[list] queued 1 more track(s)"));
  // Awaited apart from the log line, so the test relies on no order between the line and the state
  // the engine shows.
  ASSERT_TRUE(eventually([&] { return engine.state().queue_ends; }));
  auto closed = engine.state();
  EXPECT_EQ(current_title(closed), "B");
  EXPECT_EQ(closed.playback_state, ae::PlaybackState::Playing);
  EXPECT_TRUE(closed.bounded);
}

TEST(ListRuns, FirstPhaseOutcomesFollowTheSourcesRules) {
  struct Case {
    std::string name;
    std::vector<std::string> tracks;
    // Limits the tries made before a track plays. The value 99 is larger than each list that uses
    // it, so there the list ends first; with 4, the playable E at position 4 is never asked for.
    std::size_t max_tries;
    // Decides what a refused start does: when true it is noted and the next position is tried,
    // when false the error ends the run and is answered.
    bool play_failure_is_failed_try;
    // What start_list_run answers: a title that played, "none", or the error.
    std::string answer;
    std::vector<std::size_t> asked;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"every try fails", {"-A", "-B"}, 99, false, "none", {0, 1}, {"0: cannot find A", "1: cannot find B"}},
      {"an empty list", {}, 99, false, "none", {}, {}},
      {"the tries are capped",
       {"-A", "-B", "-C", "-D", "E", "F"},
       4,
       false,
       "none",
       {0, 1, 2, 3},
       {"0: cannot find A", "1: cannot find B", "2: cannot find C", "3: cannot find D"}},
      {"a refused start is a failed try", {"!A", "B"}, 4, true, "B", {0, 1}, {"0: <refused>"}},
      {"a refused start ends the run", {"!A", "B"}, 99, false, "error", {0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine engine;
    ScriptedList list;
    list.tracks = c.tracks;
    ListRun run = list.run_for(engine, begin_play_run());
    run.max_tries = c.max_tries;
    run.play_failure_is_failed_try = c.play_failure_is_failed_try;
    auto answer = start_list_run(std::move(run));
    // A failed result is an error, a result holding an empty optional means that no track could be
    // played, and otherwise the title of the current track is compared.
    std::string got = !answer ? "error" : !*answer ? "none" : current_title((*answer)->context);
    EXPECT_EQ(got, c.answer) << (answer ? "" : answer.error());
    EXPECT_EQ(list.asked_positions(), c.asked);
    // A copy, because the loop rewrites it: a note without "cannot find" keeps its first three
    // characters, such as "0: ", and gets "<refused>" after them. This fits positions of one
    // digit.
    std::vector<std::string> notes = list.notes;
    // The engine's own text for a file it cannot open is not this test's business.
    for (auto& note : notes)
      if (note.find("cannot find") == std::string::npos) note = note.substr(0, 3) + "<refused>";
    EXPECT_EQ(notes, c.notes);
    if (c.answer == "none") {
      EXPECT_EQ(engine.state().current_track, std::nullopt);
    }
  }
}

TEST(ListRuns, ARunSupersededWhileItsFirstTrackResolvesSendsNothing) {
  TestEngine engine;
  base::testing::LogCapture log;
  ScriptedList list;
  list.tracks = {"A", "B"};
  const std::uint64_t number = begin_play_run();
  ListRun run = list.run_for(engine, number);
  // Asks for the late check between finding the track and starting it, which is where the
  // superseded line in the log comes from.
  run.check_before_play = true;
  // Copied before run.resolve is replaced; the new function calls this one.
  auto inner = run.resolve;
  run.resolve = [inner](std::size_t position) {
    begin_play_run();  // a newer request arrives meanwhile
    return inner(position);
  };
  auto answer = start_list_run(std::move(run));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(*answer);
  EXPECT_EQ((*answer)->message, "");
  EXPECT_EQ((*answer)->context.current_track, std::nullopt);
  EXPECT_THAT(log.lines(), ElementsAre(fmt::format("[play] run {} superseded before it started", number)));
  EXPECT_EQ(engine.state().current_track, std::nullopt);
}

TEST(ListRuns, ANewerRequestStopsTheWorkerWithoutItsClosingStep) {
  TestEngine engine;
  base::testing::LogCapture log;
  ScriptedList list;
  list.tracks = {"A", "B", "C", "D"};
  // By the time the worker is held at C, A is playing and B is queued, so the queue below shows
  // exactly what was added before the newer request.
  list.hold_at = 2;
  ListRun run = list.run_for(engine, begin_play_run());
  run.closing_tag = "[list] ";
  // A stopped worker logs nothing, so its end is seen another way. The resolve function holds the
  // one remaining reference to this integer, and the weak pointer expires once the worker has
  // dropped the run.
  auto ends = std::make_shared<int>();
  std::weak_ptr<int> worker_alive = ends;
  run.resolve = [inner = run.resolve, ends](std::size_t position) { return inner(position); };
  ends.reset();
  // The run is moved in, so the test keeps no copy of resolve that would hold the integer alive.
  ASSERT_TRUE(start_list_run(std::move(run)));
  list.wait_held();
  begin_play_run();
  list.release();
  ASSERT_TRUE(eventually([&] { return worker_alive.expired(); }));
  EXPECT_THAT(titles(engine.queue()), ElementsAre("B"));
  EXPECT_THAT(log.lines(), IsEmpty());
  // C was still found after the release but not queued, and D was never looked for.
  EXPECT_THAT(list.asked_positions(), ElementsAre(0, 1, 2));
  // Left filling: the newer request's own run decides what comes next.
  EXPECT_FALSE(engine.state().queue_ends);
}

TEST(ListRuns, APlainPlayWhileTheWorkerFillsEndsItSilently) {
  TestEngine engine;
  base::testing::LogCapture log;
  ScriptedList list;
  list.tracks = {"A", "B", "C"};
  list.hold_at = 1;
  ListRun run = list.run_for(engine, begin_play_run());
  run.closing_tag = "[list] ";
  ASSERT_TRUE(start_list_run(std::move(run)));
  list.wait_held();
  // A station started without a run: a new, unbounded context.
  ASSERT_TRUE(ae::request_play_entry(*engine.engine, track("Station"), file(testing::tone_mp3("run-tone.mp3"))));
  list.release();
  ASSERT_TRUE(eventually([&] { return list.asked_positions().size() == 2; }));
  // The held position was already noted before the release, so the count above proves little about
  // the worker; this waits for its real end.
  ASSERT_TRUE(eventually([&] { return engine.workers_ended(); }));
  EXPECT_THAT(engine.queue(), IsEmpty());
  EXPECT_EQ(current_title(engine.state()), "Station");
  EXPECT_FALSE(engine.state().bounded);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(ListRuns, AOneTrackRunEndsWithItsTrack) {
  TestEngine engine;
  ScriptedList list;
  list.tracks = {"A", "B", "C"};
  ListRun run = list.run_for(engine, begin_play_run());
  // B and C are never looked for, yet the closing step still runs. It logs 0 tracks and marks the
  // queue as ending, so playback stops after A.
  run.first_track_only = true;
  run.closing_tag = "[chart] ";
  base::testing::LogCapture log;
  ASSERT_TRUE(start_list_run(std::move(run)));
  ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }));
  EXPECT_THAT(log.lines(), ElementsAre("[chart] queued 0 more track(s)"));
  EXPECT_THAT(list.asked_positions(), ElementsAre(0));
  auto state = engine.state();
  EXPECT_TRUE(state.bounded);
  EXPECT_TRUE(state.queue_ends);
}

TEST(ListRuns, TheResolversWorkerKeepsOnlyAFewTracksWaiting) {
  TestEngine engine;
  base::testing::LogCapture log;
  ScriptedList list;
  list.tracks = {"A", "B", "C", "D", "E"};
  ListRun run = list.run_for(engine, begin_play_run());
  // The worker adds a track only while fewer than two wait, and looks again after each queue_poll.
  // The short poll keeps the test quick.
  run.queue_room = 2;
  run.queue_poll = 10ms;
  run.closing_tag = "[chart] ";
  // How many tracks waited when each position was looked for: only the
  // test's NEXT takes one out of the queue.
  std::vector<std::size_t> waiting_when_asked;
  // The old function is moved into the capture before the assignment replaces it. The other
  // captures are references, so this test's locals have to outlive the worker.
  run.resolve = [&, resolve = std::move(run.resolve)](std::size_t position) {
    // Read before the lock is taken, so list.mutex is not held while the engine is asked.
    const std::size_t waiting = engine.queue().size();
    {
      std::lock_guard lock(list.mutex);
      waiting_when_asked.push_back(waiting);
    }
    return resolve(position);
  };
  ASSERT_TRUE(start_list_run(std::move(run)));
  ASSERT_TRUE(eventually([&] { return engine.queue().size() == 2; }));
  // A plays and B and C fill the queue, so D at position 3 is not looked for yet.
  EXPECT_THAT(list.asked_positions(), ElementsAre(0, 1, 2));
  ASSERT_TRUE(ae::request_run_command(*engine.engine, ae::MusicCommand{ae::MusicCommand::Next{}}));
  ASSERT_TRUE(eventually([&] { return list.asked_positions().size() == 4; }));
  ASSERT_TRUE(ae::request_run_command(*engine.engine, ae::MusicCommand{ae::MusicCommand::Next{}}));
  ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }));
  EXPECT_THAT(log.lines(), ElementsAre("[chart] queued 4 more track(s)"));
  EXPECT_THAT(titles(engine.queue()), ElementsAre("D", "E"));
  EXPECT_EQ(current_title(engine.state()), "C");
  // A full queue was looked at, never added to: each position after the
  // first two queued ones was looked for once a NEXT had made room.
  std::lock_guard lock(list.mutex);
  // In order: A and B were looked for with an empty queue, C with B waiting, D after the first
  // NEXT with C waiting, and E after the second with D waiting.
  EXPECT_THAT(waiting_when_asked, ElementsAre(0, 0, 1, 1, 1));
}

}  // namespace
}  // namespace desktop
