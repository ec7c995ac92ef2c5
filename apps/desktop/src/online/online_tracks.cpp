#include "desktop/online/online_tracks.hpp"

#include "base/log.hpp"
#include "desktop/app/play_runs.hpp"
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

void run_track_match_worker(TrackMatchWorker worker) {
  const ae::EngineHandle& engine = *worker.engine;
  const AppDirs dirs = app_dirs(worker.app);
  std::size_t added = 0;
  while (!worker.remaining.empty()) {
    OnlineTrack song = std::move(worker.remaining.front());
    worker.remaining.pop_front();
    // Enough is lined up: wait until the listener has played some of it.
    while (run_still_bounded(engine, worker.run)) {
      auto queue = ae::request_queue_op(engine, ae::QueueOp{ae::QueueOp::Get{}});
      if (!queue || queue->queue.size() < kQueuedAhead) break;
      worker.sleep(kQueueWait);
    }
    if (!run_still_bounded(engine, worker.run)) return;
    auto hit = worker.find_match(song);
    if (!hit) continue;
    auto resolved = resolve_youtube_candidate(dirs, worker.search, *hit);
    if (!resolved) continue;
    if (!run_still_bounded(engine, worker.run)) return;
    ae::Track track = register_online_track(resolved->first, worker.app, resolved->second);
    if (queue_add_guarded(engine, worker.run, std::move(track),
                          ae::PlaybackSource{ae::PlaybackSource::BufferedFile{resolved->second}}))
      ++added;
  }
  // The bounded list is complete: nothing more is coming.
  if (run_still_bounded(engine, worker.run)) mark_run_complete(engine, worker.run);
  base::log("[chart] ", "queued {} more track(s)", added);
}

}  // namespace desktop
