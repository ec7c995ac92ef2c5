#include "desktop/app/online_commands.hpp"

#include <atomic>

#include "desktop/app/commands.hpp"
#include "desktop/imports/vk_import.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/online/cache.hpp"
#include "desktop/online/online_tracks.hpp"

namespace desktop {

namespace ae = audio_engine;

namespace {

base::Result<void> check_item_key(const TrackRef& item) {
  if (!is_valid_cache_key(track_ref_key(item))) return base::fail(std::string(kInvalidTrackKey));
  return base::ok();
}

// The right to run a prefetch. A flag, not a lock: nothing a prefetch does
// can leave it taken.
std::atomic<bool> prefetch_running{false};

class PrefetchClaim {
 public:
  static std::optional<PrefetchClaim> try_take() {
    if (prefetch_running.exchange(true)) return std::nullopt;
    return PrefetchClaim();
  }
  PrefetchClaim(PrefetchClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  PrefetchClaim& operator=(PrefetchClaim&&) = delete;
  ~PrefetchClaim() {
    if (held_) prefetch_running.store(false);
  }

 private:
  PrefetchClaim() = default;
  bool held_ = true;
};

}  // namespace

base::Result<ae::QueueState> queue_online_track(const platform::shell::AppHandle& app, const ae::EngineHandle& engine,
                                                const TrackSearch& search, const TrackRef& item, bool next) {
  if (auto checked = check_item_key(item); !checked) return base::fail(std::move(checked.error()));
  auto downloaded = download_track_ref(item, app_dirs(app), search);
  if (!downloaded) return base::fail(std::move(downloaded.error()));
  // The track is the item as sent, also when its audio came from a match.
  ae::Track track = register_online_track(item, app, downloaded->path);
  return ae::request_queue_op(
      engine, ae::QueueOp{ae::QueueOp::Add{std::move(track),
                                           ae::PlaybackSource{ae::PlaybackSource::BufferedFile{downloaded->path}}, next}});
}

platform::Task<base::Result<ae::QueueState>> queue_online(const platform::shell::AppHandle& app, AppState& state,
                                                          TrackRef item, bool next) {
  return run_player_task(
      [app, engine = state.engine, search = catalogue_track_search(state.audius), item = std::move(item), next] {
        return queue_online_track(app, *engine, search, item, next);
      },
      kQueueTaskFailed);
}

base::Result<void> prefetch_track(const AppDirs& app, const TrackSearch& search, const TrackRef& item) {
  if (auto checked = check_item_key(item); !checked) return checked;
  auto claim = PrefetchClaim::try_take();
  if (!claim) return base::ok();
  auto downloaded = download_track_ref(item, app, search);
  if (!downloaded) return base::fail(std::move(downloaded.error()));
  return base::ok();
}

platform::Task<base::Result<void>> prefetch_online(const platform::shell::AppHandle& app, AppState& state,
                                                   TrackRef item) {
  return run_player_task([dirs = app_dirs(app), search = catalogue_track_search(state.audius), item = std::move(item)] {
    return prefetch_track(dirs, search, item);
  });
}

}  // namespace desktop
