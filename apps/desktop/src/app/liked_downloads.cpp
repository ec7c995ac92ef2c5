/*
 * Brings the audio of liked tracks offline. Downloads pass through download_liked_track, which
 * claims the key so that one caller at a time fetches a like, announces the start and the end, and
 * leaves it to download_claimed and fetch_liked_audio to decide what is still needed. A fresh like
 * goes through a queue drained by a limited number of detached threads, while the download
 * commands and restore_liked_downloads make the call directly. The claimed keys and the queue are
 * shared by the whole process, each behind its own mutex.
 */
#include "desktop/app/liked_downloads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <set>

#include "base/log.hpp"
#include "base/lock.hpp"
#include "base/thread.hpp"
#include "desktop/app/state.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "desktop/core/blocking_task.hpp"
#include "desktop/core/search_hit.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/library/library_offline.hpp"

namespace desktop {

namespace {

// Allocated once and never freed, so a detached worker can still lock it while static objects are
// being destroyed at exit.
base::Mutex<std::set<std::string>>& active_like_downloads() {
  static auto* active = new base::Mutex<std::set<std::string>>();
  return *active;
}

void emit_like_download(const platform::shell::AppHandle& app, LikeDownload event) {
  (void)app.emit_json(kLikeDownloadEvent, base::json::to_string(event));
}

// The audio of a liked track, ending in an offline entry.
base::Result<void> fetch_liked_audio(const platform::shell::AppHandle& app, const TrackSearch& search,
                                     const Liked& liked) {
  const AppDirs dirs = app_dirs(app);
  const std::optional<std::string>& sk = liked.source_key;
  if (sk && sk->starts_with("loc-")) return base::ok();  // a local file needs nothing
  std::optional<std::string> direct_error;
  // The part after the three-character prefix must itself be recognised as a YouTube key before
  // the direct fetch is tried. A failure is kept instead of returned, because the resolver further
  // down may still find the audio elsewhere.
  if (sk && sk->starts_with("yt-") && source_kind_from_key(sk->substr(3)) == CatalogueSource::Youtube) {
    auto fetched = fetch_track_audio(dirs, sk->substr(3), std::nullopt);
    if (!fetched) {
      // A disk that cannot be written ends the attempt here, as audio from another source would
      // have to be written too.
      if (is_disk_write_error(fetched.error())) return base::fail(std::move(fetched.error()));
      direct_error = std::move(fetched.error());
    }
  }
  // This holds after a successful direct fetch, and also for audio that was already cached under
  // the like's key, in which case nothing is searched for. The entry takes the like's title and
  // artist, with a length of 0 and no source credit.
  if (sk && find_cached_audio(dirs, *sk)) {
    if (auto saved = save_offline_track(dirs, SavedTrack{*sk, liked.title, liked.artist, liked.thumbnail, 0, {}});
        !saved) {
      return saved;
    }
    (void)app.emit_json(kLibraryChangedEvent, "null");
    return base::ok();
  }
  // The video that failed is not tried again by the resolver.
  auto resolved = resolve_track_audio(dirs, search, liked.artist, liked.title, direct_error ? sk : std::nullopt, 0, false);
  if (!resolved) {
    // Both reasons are reported, the resolver's first and the direct fetch's after it.
    if (direct_error) return base::fail(fmt::format("{}. {}", resolved.error(), *direct_error));
    return base::fail(std::move(resolved.error()));
  }
  (void)app.emit_json(kLibraryChangedEvent, "null");
  return base::ok();
}

// Runs while the caller holds the claim on the key. The likes and the offline entries are read
// afresh, so a like that was removed or saved while it waited ends as a success with no fetch.
base::Result<void> download_claimed(const platform::shell::AppHandle& app, const TrackSearch& search,
                                    std::string_view key, const Library& library) {
  const auto likes = snapshot_likes(library.likes);
  auto liked = std::find_if(likes.begin(), likes.end(), [&](const Liked& l) { return l.key == key; });
  if (liked == likes.end()) return base::ok();
  auto offline = load_offline_entries(app_dirs(app));
  if (!offline) return base::fail(std::move(offline.error()));
  if (find_liked_without_offline({*liked}, *offline).empty()) return base::ok();
  return fetch_liked_audio(app, search, *liked);
}

}  // namespace

// A call for a key that is already being downloaded returns success at once, with no events and
// without waiting, so success alone does not mean that the audio is there yet. The lock covers
// only the insert and the final erase, which lets different keys download side by side.
base::Result<void> download_liked_track(const platform::shell::AppHandle& app, const TrackSearch& search,
                                        std::string_view key, const Library& library) {
  {
    auto active = active_like_downloads().lock_ignoring_poison();
    if (!active->insert(std::string(key)).second) return base::ok();
  }
  emit_like_download(app, {std::string(key), true, std::nullopt});
  auto result = download_claimed(app, search, key, library);
  // The end is announced before the key is free again, so a new download of
  // it cannot announce its start first.
  auto active = active_like_downloads().lock_ignoring_poison();
  emit_like_download(app, {std::string(key), false, result ? std::nullopt : std::optional(result.error())});
  active->erase(std::string(key));
  return result;
}

namespace {

// Holds values and not references, because the worker may reach it long after spawn_liked_download
// has returned.
struct QueuedLike {
  platform::shell::AppHandle app;
  TrackSearch search;
  std::string key;
  Library library;
};

// The likes waiting for a worker; at most kLikeDownloadWorkers run, so a run
// of likes neither starts a tool per like nor draws the site's rate limit.
struct LikeQueue {
  std::deque<QueuedLike> waiting;
  // Counts the running workers and those about to be started; it is read and changed under the
  // queue's mutex.
  std::size_t workers = 0;
};

base::Mutex<LikeQueue>& like_queue() {
  static auto* queue = new base::Mutex<LikeQueue>();
  return *queue;
}

// Finding the queue empty and giving up the worker's place happen under one lock. Were the lock
// released in between, spawn_liked_download could add a like, see the full count and start no
// thread, and the like would be left with no worker. The download itself runs unlocked, so others
// can add and take likes meanwhile.
void drain_like_queue() {
  for (;;) {
    std::optional<QueuedLike> next;
    {
      auto queue = like_queue().lock_ignoring_poison();
      if (queue->waiting.empty()) {
        --queue->workers;
        return;
      }
      next.emplace(std::move(queue->waiting.front()));
      queue->waiting.pop_front();
    }
    if (auto done = download_liked_track(next->app, next->search, next->key, next->library); !done) {
      base::log("[likes] ", "could not download {}: {}", next->key, done.error());
    }
  }
}

}  // namespace

// The like is queued first, and a thread is started only if there is room for one. The place is
// counted under the same lock, before the thread exists, so two callers cannot both take the last
// one. Were the limit 2 with both workers busy, a third like would simply wait for one of them.
void spawn_liked_download(const platform::shell::AppHandle& app, TrackSearch search, std::string key,
                          const Library& library) {
  {
    auto queue = like_queue().lock_ignoring_poison();
    queue->waiting.push_back({app, std::move(search), std::move(key), library});
    if (queue->workers >= kLikeDownloadWorkers) return;
    ++queue->workers;
  }
  auto thread = base::spawn_thread("like-download", base::kDefaultStack, drain_like_queue);
  if (thread) {
    thread->detach();
    return;
  }
  // The like waits for a running worker, or for the next like to start one.
  base::log("[likes] ", "could not start a download worker: {}", thread.error());
  // Gives back the place counted above; otherwise each failed start would lower the number of
  // workers for good.
  --like_queue().lock_ignoring_poison()->workers;
}

// Tries at most one like per call and leaves the others pending. If the offline entries cannot be
// read it does nothing, since it could not tell which likes are missing.
void restore_liked_downloads(const platform::shell::AppHandle& app, const TrackSearch& search, const Library& library) {
  auto offline = load_offline_entries(app_dirs(app));
  if (!offline) return;
  auto pending = find_liked_without_offline(snapshot_likes(library.likes), *offline);
  // A local file needs no download. Left in the list, it could be the newest like and use up the
  // single attempt.
  std::erase_if(pending, [](const Liked& l) { return l.source_key && l.source_key->starts_with("loc-"); });
  if (pending.empty()) return;
  // The most recent like; of equal times the later in the list.
  const Liked* newest = &pending.front();
  for (const Liked& l : pending) {
    // Times of 5, 9 and 9 select the third like.
    if (l.at >= newest->at) newest = &l;
  }
  if (auto done = download_liked_track(app, search, newest->key, library); !done) {
    base::log("[likes] ", "could not restore {}: {}", newest->title, done.error());
  }
}

namespace {

TrackSearch app_track_search(const platform::shell::AppHandle& app) {
  auto state = app.try_state<AppState>();
  return catalogue_track_search(state ? state->audius : nullptr);
}

}  // namespace

// The download is queued from a callback, so the toggle does not wait for it. The callback holds
// app by reference and is therefore valid only until this call returns.
base::Result<std::vector<Liked>> like_toggle(const platform::shell::AppHandle& app, const std::string& title,
                                             const std::string& artist, const std::optional<std::string>& thumbnail,
                                             const std::optional<std::string>& track_id,
                                             const std::optional<std::string>& source_key) {
  return toggle_like(title, artist, thumbnail, track_id, source_key, {},
                     [&app](const std::string& key) { spawn_liked_download(app, app_track_search(app), key); });
}

platform::Task<base::Result<void>> like_download(const platform::shell::AppHandle& app, std::string key) {
  return run_player_task([app, key = std::move(key)] { return download_liked_track(app, app_track_search(app), key); },
                         "");
}

// The likes are fetched one after another, and a failure is logged without stopping the rest. The
// answer is the full offline list read afterwards, not just what was added; a like that another
// caller is still fetching may not be in it yet.
platform::Task<base::Result<std::vector<SavedTrack>>> likes_download_missing(const platform::shell::AppHandle& app) {
  return run_player_task(
      [app]() -> base::Result<std::vector<SavedTrack>> {
        const AppDirs dirs = app_dirs(app);
        auto offline = load_offline_entries(dirs);
        if (!offline) return base::fail(std::move(offline.error()));
        const TrackSearch search = app_track_search(app);
        for (const Liked& liked : find_liked_without_offline(snapshot_likes(), *offline)) {
          if (auto done = download_liked_track(app, search, liked.key); !done) {
            base::log("[likes] ", "could not download {} - {}: {}", liked.artist, liked.title, done.error());
          }
        }
        return list_offline_tracks(dirs);
      },
      "likes download task failed: ");
}

}  // namespace desktop
