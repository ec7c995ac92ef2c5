#include "desktop/online/online_tracks.hpp"

#include "base/log.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "desktop/imports/vk_import.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/taste/library_runs.hpp"
#include "desktop/taste/vibe_analysis.hpp"

namespace desktop {

namespace ae = audio_engine;
namespace fs = std::filesystem;

std::optional<std::pair<TrackRef, fs::path>> resolve_youtube_candidate(const AppDirs& app, const TrackSearch& search,
                                                                       const YoutubeHit& hit) {
  TrackRef ref{
      .kind = "youtube",
      .id = hit.id,
      .title = hit.title,
      .artist = hit.artist,
      .thumbnail = hit.thumbnail.empty() ? std::nullopt : std::optional(hit.thumbnail),
      .duration_secs = hit.duration_secs,
      .url = source_kind_from_key(hit.id) != CatalogueSource::Youtube ? std::optional(hit.url) : std::nullopt,
      .online = std::nullopt,
      .source_credit = hit.source_credit,
  };
  auto downloaded = download_track_ref(ref, app, search);
  if (!downloaded) {
    base::log("[radio] ", "{} - {}: {}", hit.artist, hit.title, downloaded.error());
    return std::nullopt;
  }
  return std::pair(std::move(ref), std::move(downloaded->path));
}

ae::Track register_online_track(const TrackRef& ref, const platform::shell::AppHandle& app, const fs::path& audio) {
  ae::Track track = new_engine_track(ref.title, ref.artist, std::string(kOnlineTrackGenre), ref.thumbnail);
  const std::string key = track_ref_key(ref);
  track.source_key = key;
  // Without a library the track still plays, only unlinked to its recording.
  if (auto data = app.data_dir()) {
    if (auto recording = assign_recording_ids(*data, key, ref.title, ref.artist)) track.recording_id = *recording;
  }
  if (auto vibe = vibe_for_key(app, key)) {
    track.vibe = *vibe;
  } else {
    spawn_vibe_analysis(app, {VibeJob{key, audio}});
  }
  remember_track_key(track.id, key);
  return track;
}

bool is_current_run(std::uint64_t run) { return current_play_run() == run; }

bool may_continue_run(std::uint64_t run, const ae::EngineHandle& engine) {
  if (!is_current_run(run)) return false;
  auto state = ae::request_player_state(engine);
  return state && state->bounded;
}

namespace {

// A guard that owns its run number.
std::move_only_function<bool()> current_run_guard(std::uint64_t run) {
  return [run] { return is_current_run(run); };
}

}  // namespace

void run_track_match_worker(TrackMatchWorker worker) {
  const ae::EngineHandle& engine = *worker.engine;
  const AppDirs dirs = app_dirs(worker.app);
  std::size_t added = 0;
  while (!worker.remaining.empty()) {
    OnlineTrack song = std::move(worker.remaining.front());
    worker.remaining.pop_front();
    // Enough is lined up: wait until the listener has played some of it.
    while (may_continue_run(worker.run, engine)) {
      auto queue = ae::request_queue_op(engine, ae::QueueOp{ae::QueueOp::Get{}});
      if (!queue || queue->queue.size() < kQueuedAhead) break;
      worker.sleep(kQueueWait);
    }
    if (!may_continue_run(worker.run, engine)) return;
    auto hit = worker.find_match(song);
    if (!hit) continue;
    auto resolved = resolve_youtube_candidate(dirs, worker.search, *hit);
    if (!resolved) continue;
    if (!may_continue_run(worker.run, engine)) return;
    ae::Track track = register_online_track(resolved->first, worker.app, resolved->second);

    auto [reply, replies] = ae::mpsc::channel<base::Result<ae::QueueState>>();
    auto add = std::make_unique<ae::EngineCommand>(ae::msg::Queue{
        std::move(reply),
        ae::QueueOp{ae::QueueOp::Add{std::move(track), ae::PlaybackSource{ae::PlaybackSource::BufferedFile{resolved->second}},
                                     false}}});
    if (!ae::send_engine_command(engine, ae::msg::Guarded{current_run_guard(worker.run), std::move(add)})) continue;
    auto answer = replies.recv();
    if (answer && *answer) ++added;
  }
  if (may_continue_run(worker.run, engine)) {
    // The bounded list is complete: nothing more is coming.
    (void)ae::send_engine_command(
        engine, ae::msg::Guarded{current_run_guard(worker.run),
                                 std::make_unique<ae::EngineCommand>(ae::msg::SetBoundedContext{true, false})});
  }
  base::log("[chart] ", "queued {} more track(s)", added);
}

}  // namespace desktop
