/*
 * Numbers the play runs and lets a newer run cut off the work of an older one. Commands sent for a
 * run carry a test of its number with them, so one that was overtaken on its way to the engine can
 * still be told apart. A list run plays its first playable track on the caller's thread, then
 * hands the remaining positions to a detached worker that queues them one at a time. The worker
 * looks again before and after each slow step whether its run is still wanted, and stops quietly
 * when it is not.
 */
#include "desktop/core/play_runs.hpp"

#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace desktop {

namespace ae = audio_engine;

// ---- run numbers ----

std::atomic<std::uint64_t>& play_run_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// fetch_add returns the old value, so the first run gets 1, and starting a run makes every earlier
// number stale in the same step.
std::uint64_t begin_play_run() { return play_run_counter().fetch_add(1) + 1; }

// Moves the counter without giving the number to anyone, so no run is current: with run 3 playing
// the counter goes to 4, and the next run gets 5.
void end_play_runs() { play_run_counter().fetch_add(1); }

bool is_current_run(std::uint64_t run) { return play_run_counter().load() == run; }

// The local number is compared first, which spares a stale run the question to the engine. An
// engine that does not answer counts as no, so the caller stops.
bool run_still_bounded(const ae::EngineHandle& engine, std::uint64_t run) {
  if (!is_current_run(run)) return false;
  auto state = ae::request_player_state(engine);
  return state && state->bounded;
}

bool run_still_endless(const ae::EngineHandle& engine, std::uint64_t run) {
  if (!is_current_run(run)) return false;
  auto state = ae::request_player_state(engine);
  return state && state->endless;
}

// ---- guarded commands ----

namespace {

// The test reads the counter when it is called, not when the command is made: a command of run 3
// tested after run 4 began gives false. The inner command sits behind a pointer because a guarded
// command is itself an engine command and could not contain one directly.
ae::msg::Guarded guarded(std::uint64_t run, ae::EngineCommand inner) {
  return ae::msg::Guarded{[run] { return is_current_run(run); },
                          std::make_unique<ae::EngineCommand>(std::move(inner))};
}

}  // namespace

base::Result<void> send_guarded(const ae::EngineHandle& engine, std::uint64_t run, ae::EngineCommand inner) {
  return ae::send_engine_command(engine, guarded(run, std::move(inner)));
}

base::Result<ae::VoiceContext> play_entry_guarded(const ae::EngineHandle& engine, std::uint64_t run, ae::Track track,
                                                  ae::PlaybackSource source) {
  // The builder moves the track and the source out of the parameters, so it can serve for one call
  // only.
  return ae::request_engine<ae::VoiceContext>(engine, [&](ae::ReplySender<ae::VoiceContext> reply) {
    return guarded(run, ae::msg::PlayEntry{std::move(reply), std::move(track), std::move(source)});
  });
}

base::Result<ae::QueueState> queue_add_guarded(const ae::EngineHandle& engine, std::uint64_t run, ae::Track track,
                                               ae::PlaybackSource source) {
  return ae::request_engine<ae::QueueState>(engine, [&](ae::ReplySender<ae::QueueState> reply) {
    ae::QueueOp op{ae::QueueOp::Add{std::move(track), std::move(source), false}};
    return guarded(run, ae::msg::Queue{std::move(reply), std::move(op)});
  });
}

void mark_run_filling(const ae::EngineHandle& engine, std::uint64_t run) {
  (void)send_guarded(engine, run, ae::msg::SetBoundedContext{.bounded = true, .filling = true});
}

void mark_run_complete(const ae::EngineHandle& engine, std::uint64_t run) {
  (void)send_guarded(engine, run, ae::msg::SetBoundedContext{.bounded = true, .filling = false});
}

// Empty means the run is still current and the caller should go on. A superseded run is not an
// error: it answers with an empty first field and the present player state, and fails only when
// that state cannot be read.
std::optional<base::Result<ae::VoiceContext>> answer_if_superseded(const ae::EngineHandle& engine,
                                                                   std::uint64_t run) {
  if (is_current_run(run)) return std::nullopt;
  base::log("[play] ", "run {} superseded before it started", run);
  auto state = ae::request_player_state(engine);
  if (!state) return base::Result<ae::VoiceContext>(base::fail(state.error()));
  return base::Result<ae::VoiceContext>(ae::VoiceContext{"", std::move(*state)});
}

// ---- one-message replacements ----

std::uint64_t announce_new_request(const ae::EngineHandle& engine) {
  // This counter belongs to the engine handle and is separate from the run numbers. It is raised
  // before the message goes out, and the message and the return value carry the new number: 4
  // becomes 5, and 5 is sent.
  const std::uint64_t generation = engine.generation->fetch_add(1) + 1;
  (void)ae::send_engine_command(engine, ae::msg::Supersede{generation});
  return generation;
}

// ---- list runs ----

namespace {

// The worker's part of a list run: the positions from `next` on.
struct RunWorker {
  ListRun run;
  std::size_t next = 0;
};

// Every lost run returns early without marking the list complete, because the context may by then
// belong to something newer. A track that does not resolve is skipped.
void queue_remaining(RunWorker worker) {
  const ae::EngineHandle& engine = *worker.run.engine;
  const std::uint64_t run = worker.run.run;
  std::size_t queued = 0;
  for (std::size_t position = worker.next; position < worker.run.tracks; ++position) {
    if (!run_still_bounded(engine, run)) return;
    // Downloads stay a few tracks ahead of the listener instead of fetching
    // the whole list at once.
    while (worker.run.queue_room) {
      auto queue = ae::request_queue_op(engine, ae::QueueOp{ae::QueueOp::Get{}});
      // With room for 3, a queue of 3 or more waits and one of 2 goes on. A failed request leaves
      // the loop as well, so that the worker does not wait on an engine that gives no answer.
      if (!queue || queue->queue.size() < *worker.run.queue_room) break;
      std::this_thread::sleep_for(worker.run.queue_poll);
      if (!run_still_bounded(engine, run)) return;
    }
    auto resolved = worker.run.resolve(position);
    if (!resolved) continue;
    // Asked again because resolving may take long, and the listener may have started something
    // else meanwhile.
    if (!run_still_bounded(engine, run)) return;
    ae::LibraryEntry entry = (*resolved)();
    if (queue_add_guarded(engine, run, std::move(entry.track), std::move(entry.source))) ++queued;
  }
  // The guard alone would not be enough here: the run number can still be current while the
  // context is no longer bounded, and the message would switch that back on.
  if (run_still_bounded(engine, run)) mark_run_complete(engine, run);
  if (!worker.run.closing_tag.empty()) base::log(worker.run.closing_tag, "queued {} more track(s)", queued);
}

}  // namespace

// Three outcomes: a failure, an empty value when no track could be played within the allowed
// tries, or the context of what now plays. A run superseded on the way returns the present state
// as a success and starts no worker.
base::Result<std::optional<ae::VoiceContext>> start_list_run(ListRun run) {
  const ae::EngineHandle& engine = *run.engine;
  std::optional<ResolvedTrack> first;
  std::size_t position = 0;
  std::size_t tries = 0;
  std::optional<ae::VoiceContext> played;
  // Positions and tries advance together, so with max_tries 3 only positions 0, 1 and 2 are ever
  // tried, however long the list is.
  for (; position < run.tracks && tries < run.max_tries; ++position) {
    ++tries;
    auto resolved = run.resolve(position);
    if (!resolved) {
      if (run.failed_try) run.failed_try(position, resolved.error());
      continue;
    }
    if (run.check_before_play) {
      if (auto superseded = answer_if_superseded(engine, run.run)) {
        if (!*superseded) return base::fail(superseded->error());
        return std::optional<ae::VoiceContext>(std::move(**superseded));
      }
    }
    ae::LibraryEntry entry = (*resolved)();
    auto reply = play_entry_guarded(engine, run.run, std::move(entry.track), std::move(entry.source));
    if (reply) {
      played = std::move(*reply);
      break;
    }
    // Either the first refusal by the engine ends the whole call, or it counts as one more failed
    // try and the next position follows.
    if (!run.play_failure_is_failed_try) return base::fail(reply.error());
    if (run.failed_try) run.failed_try(position, reply.error());
  }
  if (!played) return std::optional<ae::VoiceContext>();

  // Must come before the thread starts: the worker leaves at its first check if the context is not
  // yet bounded.
  mark_run_filling(engine, run.run);
  // If position 2 of 10 plays, the worker begins at 3. For a run of the first track only it begins
  // past the end, so it queues nothing and just marks the context complete.
  const std::size_t next = run.first_track_only ? run.tracks : position + 1;
  // Copied out along with the number, because run is moved into the worker below and the failure
  // branch still needs both.
  auto shared_engine = run.engine;
  const std::uint64_t number = run.run;
  auto worker = base::spawn_thread("list-run", base::kDefaultStack,
                                   [w = std::make_shared<RunWorker>(RunWorker{std::move(run), next})]() mutable {
                                     queue_remaining(std::move(*w));
                                   });
  if (worker) {
    worker->detach();
  } else {
    // The rest of the list is not queued; the context must not wait at its
    // end for tracks that will never come.
    base::log("[play] ", "run {} cannot queue the rest of its list: {}", number, worker.error());
    mark_run_complete(*shared_engine, number);
  }
  return played;
}

}  // namespace desktop
