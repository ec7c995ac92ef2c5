#pragma once
// Play runs: how a newer play request wins over an older one that is still
// finding its tracks.
//
// Every play request of the program (track and chart lists, stream lists,
// playlists, online lists, library runs, radio, voice requests) takes a number
// from one process-wide counter. A run stays in charge only while the counter
// still equals its number; once a later request has raised it, every guard of
// the older run is false for good. The engine judges a guarded command when it
// takes it from its channel, so a command sent just before a newer request can
// still be refused.
//
// A list run plays the first track it can open, answers, and leaves one worker
// thread to queue the rest behind it (`start_list_run`). Requests that hand the
// engine a whole list in one message use the handle's request generation
// instead (`announce_new_request`, then `request_play_from`).
//
// Everything here may be called from any thread except the engine's own and
// the shell's event loop: the requests wait for the engine without a limit.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "audio_engine/track.hpp"
#include "base/result.hpp"

namespace desktop {

// ---- run numbers ----

// 0 at start, never reset, only ever raised by one.
std::atomic<std::uint64_t>& play_run_counter();

// Raises the counter and returns the new value: the run's number.
std::uint64_t begin_play_run();

// Raises the counter without keeping a number: every running run stops
// adding tracks.
void end_play_runs();

// The counter still equals `run`.
bool is_current_run(std::uint64_t run);

// The run is current and the engine's context is still a bounded list (a
// plain play of one track or a station clears that). A failed state request
// counts as false. The engine is asked only while the run is current.
bool run_still_bounded(const audio_engine::EngineHandle& engine, std::uint64_t run);

// The same for endless runs: the engine's context is still endless.
bool run_still_endless(const audio_engine::EngineHandle& engine, std::uint64_t run);

// ---- guarded commands ----

// Sends `inner` wrapped in `Guarded` with is_current_run for `run`, without
// waiting for anything; the send's error text on failure. A refused command
// is never an error: the engine answers a refused PlayEntry with an empty
// message and its state, a refused Queue with the unchanged queue, and drops
// anything else.
base::Result<void> send_guarded(const audio_engine::EngineHandle& engine, std::uint64_t run,
                                audio_engine::EngineCommand inner);

// PlayEntry under the run's guard, waiting for the reply without a limit:
// the engine starts a new context with the track. The send's error text,
// "receiving on a closed channel" or the engine's error text on failure.
base::Result<audio_engine::VoiceContext> play_entry_guarded(const audio_engine::EngineHandle& engine,
                                                            std::uint64_t run, audio_engine::Track track,
                                                            audio_engine::PlaybackSource source);

// Queue Add (at the back) under the run's guard, waiting for the reply.
base::Result<audio_engine::QueueState> queue_add_guarded(const audio_engine::EngineHandle& engine, std::uint64_t run,
                                                         audio_engine::Track track,
                                                         audio_engine::PlaybackSource source);

// SetBoundedContext under the run's guard, a failed send ignored: "bounded,
// more on the way" right after the first track started (the engine then waits
// at the end of the queue instead of stopping), and "bounded, complete" after
// the last one was queued.
void mark_run_filling(const audio_engine::EngineHandle& engine, std::uint64_t run);
void mark_run_complete(const audio_engine::EngineHandle& engine, std::uint64_t run);

// The check a run makes once its first track is ready, before it sends
// anything: none while the run is current. Otherwise it writes "[play] run
// {} superseded before it started" and gives the answer of the command: the
// engine's state with an empty message, or the state request's error text.
std::optional<base::Result<audio_engine::VoiceContext>> answer_if_superseded(
    const audio_engine::EngineHandle& engine, std::uint64_t run);

// ---- one-message replacements of the whole context ----

// Takes a new request generation and announces it with Supersede (a failed
// send ignored): the engine drops a load it is waiting for on behalf of an
// older request. The generation goes with the request_play_from that follows.
// Callers that must stop list runs too call end_play_runs first.
std::uint64_t announce_new_request(const audio_engine::EngineHandle& engine);

// ---- list runs ----

// A track of the list whose audio has been found; builds its engine entry
// only when the run still wants it.
using ResolvedTrack = std::move_only_function<audio_engine::LibraryEntry()>;

// What one source of list runs (track lists, stream lists, playlists) gives.
struct ListRun {
  std::shared_ptr<const audio_engine::EngineHandle> engine;
  // From begin_play_run, taken before the list was looked at.
  std::uint64_t run = 0;
  // The list's length; `resolve` is asked for the positions 0 .. tracks - 1.
  std::size_t tracks = 0;
  // Finds the audio of the track at a position; the error text is that try's
  // failure. It owns the list: it is called on the command's thread for the
  // first track, then on the worker's thread for the rest, never on both at
  // once.
  std::function<base::Result<ResolvedTrack>(std::size_t position)> resolve;
  // Told of every failed try of the first phase, in order, with the position
  // and the failure (resolution, or a refused start when
  // `play_failure_is_failed_try`); the source words its own notes.
  std::function<void(std::size_t position, const std::string& failure)> failed_try = nullptr;
  // The most tracks tried for the first phase.
  std::size_t max_tries = std::numeric_limits<std::size_t>::max();
  // Make the late check (answer_if_superseded) once the first track is ready.
  bool check_before_play = false;
  // An error from the first PlayEntry counts as a failed try and the next
  // track is tried; otherwise it is the command's answer.
  bool play_failure_is_failed_try = false;
  // Play the first track only; the context then ends with it.
  bool first_track_only = false;
  // The worker waits while this many tracks or more wait in the engine's
  // queue, looking again every `queue_poll` (none: it never waits).
  std::optional<std::size_t> queue_room = std::nullopt;
  std::chrono::milliseconds queue_poll{500};
  // The worker's closing line: this tag, then "queued {} more track(s)"
  // with the count of tracks the engine queued (empty: no line).
  std::string closing_tag = {};
};

inline constexpr std::size_t kResolverQueueRoom = 5;

// The whole list run: tries the tracks in order until one plays, marks the
// context as filling, hands the rest to the run's worker thread and answers
// with the engine's reply for the track that started. An error text is the
// command's answer (the first PlayEntry failed, or the late check's state
// request failed); none means that no try succeeded and nothing was sent to
// the engine: the source then answers with its own text from its notes.
//
// The worker, for each remaining track in order: stops at once (no closing
// step, no line) when run_still_bounded is false, waits for room when the
// source asks for it, resolves the track (a failure skips it silently),
// checks again, and queues it under the run's guard. After the last track it
// marks the context complete when the run is still current and bounded, and
// writes its closing line. Nobody joins it.
base::Result<std::optional<audio_engine::VoiceContext>> start_list_run(ListRun run);

}  // namespace desktop
