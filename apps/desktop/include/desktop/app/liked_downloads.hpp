#pragma once
// The downloads of liked tracks for offline play, and the likes commands that
// start them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/library/likes.hpp"
#include "desktop/online/track_audio.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

// ---- liked-track downloads ----

inline constexpr std::string_view kLikeDownloadEvent = "like-download";
inline constexpr std::string_view kLibraryChangedEvent = "library-changed";

// The payload of "like-download": true when a download starts, false with
// its outcome when it ends.
struct LikeDownload {
  std::string key;
  bool downloading = false;
  std::optional<std::string> error;
  friend bool operator==(const LikeDownload&, const LikeDownload&) = default;
};

// Saves the liked track of identity key `key` for offline play: its video's
// audio when its source key names one, its stored audio when there is some,
// else what the resolver finds. At most one download of a key runs at a time
// (a second call succeeds at once, silently); every other call is announced
// by two "like-download" events, and a save by "library-changed".
base::Result<void> download_liked_track(const platform::shell::AppHandle& app, const TrackSearch& search,
                                        std::string_view key, const Library& library = {});

inline constexpr std::size_t kLikeDownloadWorkers = 2;

// The same, queued for one of at most kLikeDownloadWorkers threads, in the
// order asked; a failure is only logged, as is a worker that cannot start.
void spawn_liked_download(const platform::shell::AppHandle& app, TrackSearch search, std::string key,
                          const Library& library = {});

// At start-up: the most recently liked track without an offline copy (local
// files left aside), if any.
void restore_liked_downloads(const platform::shell::AppHandle& app, const TrackSearch& search,
                             const Library& library = {});

// ---- commands (arguments as the dispatcher reads them) ----

// `like_toggle`: `toggle_like` on the process-wide stores; a new like starts
// its download.
base::Result<std::vector<Liked>> like_toggle(const platform::shell::AppHandle& app, const std::string& title,
                                             const std::string& artist, const std::optional<std::string>& thumbnail,
                                             const std::optional<std::string>& track_id,
                                             const std::optional<std::string>& source_key);
// `like_download`: one liked track, on the blocking pool.
platform::Task<base::Result<void>> like_download(const platform::shell::AppHandle& app, std::string key);
// `likes_download_missing`: every liked track without an offline copy, one
// after the other; then the offline list.
platform::Task<base::Result<std::vector<SavedTrack>>> likes_download_missing(const platform::shell::AppHandle& app);


}  // namespace desktop

template <>
struct base::json::Record<desktop::LikeDownload> {
  static constexpr std::string_view name = "LikeDownload";
  static constexpr auto fields = std::tuple{
      field("key", &desktop::LikeDownload::key),
      field("downloading", &desktop::LikeDownload::downloading),
      field("error", &desktop::LikeDownload::error),
  };
};
