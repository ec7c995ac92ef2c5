/*
 * Turns a video search hit into a playable library track in two steps. resolve_youtube_candidate
 * builds a reference from the hit and downloads its audio, giving back both. register_online_track
 * then makes the engine track from that reference and ties it to its recording, its vibe and its
 * source key. The audio has to be on disk before registration, because a missing vibe is analysed
 * from that file.
 */
#include "desktop/online/online_tracks.hpp"

#include "base/log.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "desktop/library/track_provenance.hpp"
#include "desktop/online/track_download.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/taste/library_runs.hpp"
#include "desktop/taste/vibe_analysis.hpp"

namespace desktop {

namespace ae = audio_engine;
namespace fs = std::filesystem;

std::optional<std::pair<TrackRef, fs::path>> resolve_youtube_candidate(const AppDirs& app, const TrackSearch& search,
                                                                       const YoutubeHit& hit) {
  // The address is filled in only for hits from other sources; a plain video is found by its id
  // alone.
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
  // The reason for a failure goes to the log only, and the caller just sees an empty result.
  auto downloaded = download_track_ref(ref, app, search);
  if (!downloaded) {
    base::log("[radio] ", "{} - {}: {}", hit.artist, hit.title, downloaded.error());
    return std::nullopt;
  }
  return std::pair(std::move(ref), std::move(downloaded->path));
}

ae::Track register_online_track(const TrackRef& ref, const platform::shell::AppHandle& app, const fs::path& audio,
                                const LibraryKeyStores& stores) {
  ae::Track track = new_engine_track(ref.title, ref.artist, std::string(kOnlineTrackGenre), ref.thumbnail);
  const std::string key = track_ref_key(ref);
  track.source_key = key;
  // Without a library the track still plays, only unlinked to its recording.
  if (auto data = app.data_dir()) {
    if (auto recording = assign_recording_ids(*data, key, ref.title, ref.artist)) track.recording_id = *recording;
  }
  if (auto vibe = vibe_for_key(app, key, *stores.vibes)) {
    track.vibe = *vibe;
  } else {
    // No stored vibe yet: the track is returned with the one it was created with, and the analysis
    // is handed the key and file.
    stores.analyse(app, {VibeJob{key, audio}});
  }
  remember_track_key(track.id, key);
  return track;
}

}  // namespace desktop
