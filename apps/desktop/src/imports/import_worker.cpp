/*
 * Runs import jobs in the background, finding audio for each waiting track and reporting progress
 * after every step. Starting a job registers its flags under its id and detaches a run thread,
 * which resets tracks, shares the work between up to two workers, then saves, reports the end and
 * unregisters the id. The workers share one locked copy of the job, a retry queue and a common
 * waiting time, so a limited failure in one slows both. Cancelling only sets a flag, which the
 * workers check between steps.
 */
#include "desktop/imports/import_worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/lock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "desktop/library/audio_cache.hpp"

namespace desktop {

namespace {

// Searched for in lowercased error text, so each phrase must be lower case.
constexpr std::array<std::string_view, 7> kPermanentPhrases = {
    "confirm your age", "not available", "private video", "video unavailable",
    "copyright",        "не найден на youtube", "выберите версию записи"};
constexpr std::string_view kNothingFoundPhrase = "ничего не найдено";
// A track's third limited failure in one run fails it; the sixth in a row
// over both workers pauses the run.
constexpr std::uint32_t kLimitedTriesPerTrack = 2;
constexpr std::uint32_t kLimitedInARow = 5;

// The state one run's workers share.
struct ImportRun {
  base::Mutex<ImportList> job;
  // Positions in the job's tracks, filled before the workers start and only read afterwards, so it
  // needs no lock.
  std::vector<std::size_t> pending;
  std::atomic<std::size_t> next_pending{0};
  base::Mutex<std::vector<std::size_t>> retry_queue;
  // Limited failures by track position. The counts live only as long as the run, so a new run
  // gives each track fresh tries.
  base::Mutex<std::map<std::size_t, std::uint32_t>> attempts;
  std::atomic<std::uint32_t> consecutive_limited{0};
  // No worker starts a new track before this moment.
  base::Mutex<std::chrono::steady_clock::time_point> resume_at;
  base::Mutex<std::optional<std::string>> pause_message;
  // Counts attempts, not tracks: a track tried twice adds two.
  std::atomic<std::uint64_t> processed{0};
  bool strict = false;
  std::uint64_t total = 0;
  std::shared_ptr<ImportRunFlags> flags;

  explicit ImportRun(ImportList j) : job(std::move(j)) {}
};

// Counts ready and failed tracks afresh from the list, so the totals match the statuses at that
// moment. The list must not change meanwhile: workers call this with the job locked.
void emit_import_progress(const ImportRunner& runner, const std::string& id, std::uint64_t total,
                          const ImportTrack& track, bool finished, std::optional<std::string> paused,
                          const std::vector<ImportTrack>& tracks) {
  VkProgress event{id, track.index, track.status, track.key, track.thumbnail, track.error, 0, 0, total, finished,
                   std::move(paused)};
  for (const ImportTrack& t : tracks) {
    if (t.status == ImportStatus::Ready) ++event.ready;
    if (t.status == ImportStatus::Failed) ++event.failed;
  }
  if (runner.emit) runner.emit(event);
}

// Saves the run's copy unless the job was deleted while it ran; a failure
// changes nothing for the run.
void save_run_job(const ImportRunner& runner, const ImportRun& run, const ImportList& job) {
  // The flag is read under the same lock as the save, so a deletion that takes this lock can't
  // slip in between and have its job written back.
  std::lock_guard between_deletes(import_save_lock());
  if (run.flags->deleted) return;
  if (auto saved = save_import_job(runner.app, job, runner.library); !saved) {
    base::log("[import] ", "saving import {} failed: {}", job.id, saved.error());
  }
}

// Records the outcome of one attempt on the track; the job is locked.
void record_result(ImportRun& run, const ImportRunner& runner, std::size_t position, ImportTrack& track,
                   base::Result<ResolvedTrackAudio> result) {
  // Success is handled before the cancel flag, so audio that arrived after a cancel is still kept.
  if (result) {
    run.consecutive_limited = 0;
    track.status = ImportStatus::Ready;
    track.key = std::move(result->key);
    track.thumbnail = std::move(result->thumbnail);
    track.duration_secs = result->duration_secs;
    track.error.reset();
    return;
  }
  if (run.flags->cancel) {
    // Stopped midway: the track waits for the next run, as it was.
    track.status = ImportStatus::Pending;
    return;
  }
  // Other kinds of failure are final for this run and leave the count of limited failures alone;
  // only a success sets it back to zero.
  if (classify_import_error(result.error()) != ImportErrorKind::RateLimited) {
    track.status = ImportStatus::Failed;
    track.error = std::move(result.error());
    return;
  }
  std::uint32_t attempts = 0;
  if (auto counts = run.attempts.lock()) attempts = ++(**counts)[position];
  const std::uint32_t n = ++run.consecutive_limited;
  // Moves the start time for both workers, since the limit is treated as common to the run and not
  // to one track.
  if (auto resume = run.resume_at.lock()) **resume = runner.clock->monotonic() + import_backoff(n);
  // The count already includes this failure: the first and second send the track back to the
  // queue, the third fails it.
  if (attempts > kLimitedTriesPerTrack) {
    track.status = ImportStatus::Failed;
    track.error = std::move(result.error());
  } else {
    track.status = ImportStatus::Pending;
    track.error = std::string(kRateLimitedWaiting);
    if (auto queue = run.retry_queue.lock()) (*queue)->push_back(position);
  }
  // Separate from the track's own tries: the sixth limited failure since the last success sets the
  // message that makes both workers stop, and a requeued track stays pending.
  if (n > kLimitedInARow) {
    if (auto pause = run.pause_message.lock()) **pause = std::string(kRateLimitedPause);
  }
}

// Each pass checks for cancel and pause, waits out the backoff, takes a position, fetches the
// audio and records the outcome. A worker that requeues a track makes another pass itself, so the
// track isn't lost if the other worker has already finished.
void import_pending_tracks(ImportRun& run, const ImportRunner& runner) {
  const std::string id = run.job.lock_ignoring_poison()->id;
  for (;;) {
    if (run.flags->cancel) return;
    if (auto pause = run.pause_message.lock(); pause && **pause) return;
    for (;;) {
      std::chrono::steady_clock::duration left{};
      {
        auto resume = run.resume_at.lock();
        if (!resume) break;
        // Read again after each slice, because the other worker may have moved the time. The lock
        // is released before sleeping so that it can.
        left = **resume - runner.clock->monotonic();
      }
      if (left <= std::chrono::steady_clock::duration::zero() || run.flags->cancel) break;
      // Short slices let a cancel be noticed during a long wait. Rounding up keeps a rest below
      // one millisecond from becoming a sleep of zero.
      runner.sleep(std::min(std::chrono::ceil<std::chrono::milliseconds>(left), kImportWaitSlice));
    }
    if (run.flags->cancel) return;

    std::optional<std::size_t> position;
    // Retries go before untouched tracks, the latest first.
    if (auto queue = run.retry_queue.lock(); queue && !(*queue)->empty()) {
      position = (*queue)->back();
      (*queue)->pop_back();
    }
    if (!position) {
      // The atomic step gives each worker its own place. It may run past the end, which just means
      // nothing is left.
      const std::size_t place = run.next_pending++;
      if (place >= run.pending.size()) return;
      position = run.pending[place];
    }

    // A copy of what the search needs, so the job stays unlocked during the slow fetch and the
    // other worker can go on.
    ImportTrack wanted;
    {
      auto job = run.job.lock();
      if (!job) return;
      ImportTrack& track = (*job)->tracks[*position];
      track.status = ImportStatus::Working;
      emit_import_progress(runner, id, run.total, track, false, std::nullopt, (*job)->tracks);
      wanted.artist = track.artist;
      wanted.title = track.title;
      wanted.preferred = track.preferred;
    }

    base::Result<ResolvedTrackAudio> result = runner.get_audio(wanted, run.strict);

    {
      auto job = run.job.lock();
      if (!job) return;
      ImportTrack& track = (*job)->tracks[*position];
      record_result(run, runner, *position, track, std::move(result));
      emit_import_progress(runner, id, run.total, track, false, std::nullopt, (*job)->tracks);
      // Every fifth attempt is saved, so a run that is cut off loses little progress. The job lock
      // is held while the save lock is taken; taking them in the opposite order elsewhere could
      // deadlock.
      if (++run.processed % 5 == 0) save_run_job(runner, run, **job);
    }

    // Spreads the requests by a varying pause of 400 to 1199 ms: a remainder of 1500 ns gives 400
    // + 700 = 1100 ms. Clamping at zero keeps a clock before 1970 from making the remainder
    // negative.
    const std::int64_t ns = std::max<std::int64_t>(runner.clock->now_unix_ns(), 0) % 1'000'000'000;
    runner.sleep(std::chrono::milliseconds(400 + ns % 800));
  }
}

}  // namespace

std::mutex& import_save_lock() {
  static std::mutex lock;
  return lock;
}

// The order matters: disk errors are tested first, and permanent phrases win over "nothing found".
// Text that matches nothing counts as rate limited, so an unknown error is retried rather than
// failed at once.
ImportErrorKind classify_import_error(std::string_view text) {
  if (is_disk_write_error(text)) return ImportErrorKind::DiskWrite;
  const std::string lower = base::text::to_lowercase(text);
  for (auto phrase : kPermanentPhrases)
    if (lower.find(phrase) != std::string::npos) return ImportErrorKind::Permanent;
  if (lower.find(kNothingFoundPhrase) != std::string::npos) return ImportErrorKind::NotFound;
  return ImportErrorKind::RateLimited;
}

std::chrono::seconds import_backoff(std::uint32_t n) {
  // Failures 1, 2, 3 and 4 wait 20, 40, 80 and 160 seconds; the fifth gives 320, cut to 300.
  // Capping the doublings keeps the shift in range, and the test for zero keeps n - 1 from
  // wrapping.
  const std::uint32_t doublings = std::min<std::uint32_t>(n == 0 ? 0 : n - 1, 4);
  return std::chrono::seconds(std::min<std::uint32_t>(20u << doublings, 300));
}

// The track must have a preferred reference, since it is read without a check; the caller tests
// this first.
base::Result<ResolvedTrackAudio> get_preferred_audio(const AppDirs& app, const TrackSearch& search,
                                                     const ImportTrack& track) {
  const TrackRef& ref = *track.preferred;
  auto downloaded = download_track_ref(ref, app, search);
  if (!downloaded) return base::fail(std::move(downloaded.error()));
  // The key the file was stored under: a reference replaced by its exact
  // match is stored under the match's key, not its own.
  return save_candidate_offline(
      app, SavedTrack{downloaded->key, track.title, track.artist, ref.thumbnail, ref.duration_secs, ref.source_credit});
}

// The callbacks hold their own copies of what they use, so the runner can be copied into a
// detached thread and outlive this call.
ImportRunner import_runner(const platform::shell::AppHandle& app, std::shared_ptr<AudiusClient> audius) {
  ImportRunner runner{.app = app_dirs(app)};
  runner.get_audio = [dirs = runner.app, search = catalogue_track_search(std::move(audius))](
                         const ImportTrack& track, bool strict) -> base::Result<ResolvedTrackAudio> {
    if (track.preferred) return get_preferred_audio(dirs, search, track);
    return resolve_track_audio(dirs, search, track.artist, track.title, std::nullopt, 0, strict);
  };
  runner.emit = [app](const VkProgress& event) {
    (void)app.emit_json(kVkProgressEvent, base::json::to_string(event));
  };
  runner.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return runner;
}

void run_import_job(const ImportRunner& runner, ImportList job, std::string id, std::shared_ptr<ImportRunFlags> flags,
                    bool retry_failed, ImportJobs& jobs) {
  // The reset: tracks left "working" by an earlier run, and failures a retry
  // may mend, wait again.
  for (ImportTrack& track : job.tracks) {
    // A failure with no error text counts as mendable. Permanent failures stay failed even when a
    // retry is asked for.
    if (track.status == ImportStatus::Working ||
        (track.status == ImportStatus::Failed && retry_failed &&
         (!track.error || classify_import_error(*track.error) != ImportErrorKind::Permanent))) {
      track.status = ImportStatus::Pending;
      track.error.reset();
    }
  }
  ImportRun run(ImportList{});
  for (std::size_t i = 0; i < job.tracks.size(); ++i)
    if (job.tracks[i].status == ImportStatus::Pending) run.pending.push_back(i);
  run.strict = id.size() >= 7 && id.starts_with("spotify");
  run.total = job.tracks.size();
  run.flags = std::move(flags);
  **run.job.lock() = std::move(job);
  **run.resume_at.lock() = runner.clock->monotonic();

  // Whatever happens to the workers, the run ends as below: a worker that
  // fails ends its own thread only, and the job is taken as it stands.
  try {
    // With nothing pending, one worker still starts and returns at once, so the job is saved and
    // its end reported as usual.
    const std::size_t workers = run.pending.size() < 2 ? 1 : 2;
    std::vector<base::Thread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
      auto thread = base::spawn_thread("import-worker", kImportRunStack, [&] { import_pending_tracks(run, runner); });
      if (!thread) {
        base::log("[import] ", "import worker not started: {}", thread.error());
        continue;
      }
      threads.push_back(std::move(*thread));
    }
    // If no thread could be started, the work is done on this one.
    if (threads.empty()) import_pending_tracks(run, runner);
    // The workers hold references to the run and the runner, so they must end before this function
    // goes on.
    for (base::Thread& thread : threads) thread.join();
  } catch (...) {
    base::log("[import] ", "import {} ended by a failure", id);
  }

  // Taken even if a worker failed while holding the lock, so results recorded before that are
  // still saved.
  ImportList finished = std::move(*run.job.lock_ignoring_poison());
  for (ImportTrack& track : finished.tracks)
    if (track.status == ImportStatus::Working) track.status = ImportStatus::Pending;
  // The id is removed from the running jobs only after this save and the final event, so a new run
  // of the same job can't load it before the last results are stored.
  save_run_job(runner, run, finished);
  if (!finished.tracks.empty()) {
    std::optional<std::string> paused = *run.pause_message.lock_ignoring_poison();
    emit_import_progress(runner, id, run.total, finished.tracks.back(), true, std::move(paused), finished.tracks);
  }
  (*jobs.running.lock_ignoring_poison()).erase(id);
}

base::Result<void> vk_start(const ImportRunner& runner, ImportJobs& jobs, const std::string& id, bool retry_failed) {
  auto flags = std::make_shared<ImportRunFlags>();
  // Held until the function returns. Two calls can't both start the same job, and a very short run
  // can't unregister itself before its registration is complete.
  auto running = jobs.running.lock();
  if (!running) return base::fail(std::string(kImportJobsPoisoned));
  // Starting a job that already runs succeeds without a second run, and its retry choice is
  // ignored.
  if ((*running)->contains(id)) return base::ok();
  auto job = find_import_job(runner.app, id);
  if (!job) return base::fail(std::move(job.error()));
  (*running)->emplace(id, flags);
  // The jobs object is captured by reference and the thread is detached, so it must outlive every
  // run.
  auto thread = base::spawn_thread("import-run", kImportRunStack,
                                   [runner, job = std::move(*job), id, flags, retry_failed, &jobs]() mutable {
                                     run_import_job(runner, std::move(job), std::move(id), std::move(flags),
                                                    retry_failed, jobs);
                                   });
  if (!thread) {
    // No run: the job must not stay registered as running.
    (*running)->erase(id);
    return base::fail(fmt::format("failed to spawn thread: {}", thread.error()));
  }
  thread->detach();
  return base::ok();
}

void vk_cancel(ImportJobs& jobs, const std::string& id) {
  auto running = jobs.running.lock();
  if (!running) return;
  // Only asks the run to stop: an audio fetch under way finishes first, and the run removes its
  // own entry. An unknown id does nothing.
  if (auto found = (*running)->find(id); found != (*running)->end()) found->second->cancel = true;
}

}  // namespace desktop
