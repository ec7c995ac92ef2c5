#include "desktop/online/track_download.hpp"

#include <array>

#include "base/text.hpp"
#include "desktop/core/track_keys.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/core/playback_request.hpp"

namespace desktop {

std::string strip_featuring(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kMarkers = {" (feat.", " feat.", " (ft.", " ft.", " featuring "};
  // Only ASCII letters change case, so positions in the copy are positions
  // in the text.
  const std::string lower = base::text::to_ascii_lowercase(text);
  std::size_t cut = text.size();
  for (auto marker : kMarkers) cut = std::min(cut, lower.find(marker));
  return std::string(base::text::trim(text.substr(0, cut)));
}

base::Result<void> check_fetchable(const TrackRef& ref) {
  if (ref.kind == "youtube") {
    if (auto route = choose_audio_route(ref.id, ref.url); !route) return base::fail(std::move(route.error()));
    return base::ok();
  }
  if (!ref.online) return base::fail(std::string(kNoTrackData));
  return base::ok();
}

base::Result<void> check_track_ref(const TrackRef& ref, const AppDirs& app) {
  if (ref.id.size() > kMaxTrackIdBytes || !is_valid_id(ref.id)) return base::fail(std::string(kInvalidTrackKey));
  auto fetchable = check_fetchable(ref);
  // Stored audio plays whatever the reference says about fetching it.
  if (!fetchable && !find_cached_audio(app, track_ref_key(ref))) return fetchable;
  return base::ok();
}

base::Result<DownloadedTrack> download_track_ref(const TrackRef& ref, const AppDirs& app, const TrackSearch& search) {
  auto match = find_exact_video_match(ref, search);
  if (!match) return base::fail(std::move(match.error()));
  // The replacement has no catalogue record, so it is not matched again; its
  // own key and credit are the ones that count.
  if (*match) return download_track_ref(**match, app, search);

  if (auto live = check_playback_cancelled(); !live) return base::fail(std::move(live.error()));
  const std::string key = track_ref_key(ref);
  std::optional<std::filesystem::path> path = find_cached_audio(app, key);
  if (!path) {
    if (auto fetchable = check_fetchable(ref); !fetchable) return base::fail(std::move(fetchable.error()));
    base::Result<std::filesystem::path> fetched = base::fail(std::string(kNoTrackData));
    if (ref.kind == "youtube") {
      fetched = fetch_track_audio(app, ref.id, ref.url);
    } else if (search.audius_stream) {
      auto stream = search.audius_stream(*ref.online);
      if (!stream) return base::fail(std::move(stream.error()));
      // Whatever the stream's container, the file is the key and ".mp3".
      fetched = download_url_to_cache(app, key, *stream, "mp3");
    }
    if (!fetched) return base::fail(std::move(fetched.error()));
    path = std::move(*fetched);
  }
  if (ref.source_credit) {
    if (auto saved = save_source_credit(app, key, *ref.source_credit); !saved) return base::fail(std::move(saved.error()));
  }
  return DownloadedTrack{std::move(*path), key};
}

}  // namespace desktop
