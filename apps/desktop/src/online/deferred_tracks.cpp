/*
 * Lets the audio engine play tracks known only by a JSON reference: the resolver parses the
 * reference, downloads the track and returns the path of its file. A cancelled, unreadable or
 * failed request comes back as an error.
 */
#include "desktop/online/deferred_tracks.hpp"

#include <functional>
#include <memory>
#include <utility>

#include "base/json.hpp"
#include "desktop/core/track_ref.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/online/track_audio.hpp"
#include "desktop/online/track_download.hpp"

namespace desktop {

namespace fs = std::filesystem;

base::Result<fs::path> resolve_track_ref_job(std::string reference, PlaybackRequest token, const AppDirs& app,
                                             const TrackSearch& search) {
  // Must precede the check below, which takes no token itself.
  PlaybackRequestScope installed(std::move(token));
  if (auto live = check_playback_cancelled(); !live) return base::fail(std::move(live.error()));
  auto ref = base::json::from_str<TrackRef>(reference);
  if (!ref) return base::fail(std::move(ref.error()));
  auto downloaded = download_track_ref(*ref, app, search);
  if (!downloaded) return base::fail(std::move(downloaded.error()));
  return std::move(downloaded->path);
}

// The function keeps its own app and search, and lends them by reference to each job.
audio_engine::TrackResolver make_track_resolver(AppDirs app, TrackSearch search) {
  return std::make_shared<const std::function<base::Result<fs::path>(std::string, audio_engine::CancelFlag)>>(
      [app = std::move(app), search = std::move(search)](std::string reference, audio_engine::CancelFlag token) {
        return resolve_track_ref_job(std::move(reference), std::move(token), app, search);
      });
}

}  // namespace desktop
