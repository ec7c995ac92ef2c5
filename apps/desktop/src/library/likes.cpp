/*
 * Changes and queries the collection of liked tracks. toggle_like reads the present state, picks a
 * source key and hands the opposite state to save_likes, which edits the cached list under the
 * likes lock, stores it and returns a copy. A failed store puts the old list back, so memory does
 * not run ahead of what was saved. After a like is stored, the same track is taken off the
 * blacklist under that list's own lock. Tracks are matched by the key make_track_key builds from
 * title and artist.
 */
#include "desktop/library/likes.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/lock.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/uuid.hpp"
#include "desktop/core/track_keys.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/track_provenance.hpp"
#include "desktop/library/written_rows.hpp"

namespace desktop {

namespace {

base::Result<void> store_likes(const LikesCache& cache) {
  return save_changed_collection_at<Liked>(cache.likes_path, cache.likes);
}

// A newly liked track leaves the blacklist. Best effort: an unusable
// blacklist or a failed save leaves it as it was, and the like stands.
void unblock_liked(const std::string& key, const Library& library) {
  auto guard = lock_blacklist_for_writing(library.blacklist);
  if (!guard) return;
  BlacklistStore& store = **guard;
  std::vector<Blocked> before = store.entries;
  auto removed = std::erase_if(store.entries, [&](const Blocked& b) { return make_track_key(b.title, b.artist) == key; });
  if (removed == 0) return;
  if (!save_blacklist(store)) store.entries = std::move(before);
}

}  // namespace

base::Result<std::vector<Liked>> save_likes(std::string_view title, std::string_view artist,
                                            std::optional<std::string> thumbnail,
                                            std::optional<std::string> source_key, bool liked,
                                            const Library& library) {
  const std::string key = make_track_key(title, artist);
  std::vector<Liked> result;
  {
    auto guard = lock_likes_for_writing(library.likes);
    if (!guard) return base::fail(std::move(guard.error()));
    LikesCache& cache = **guard;
    // Copied before any edit, because a failed store below has to restore the whole list,
    // including fields filled in on an existing like.
    std::vector<Liked> before = cache.likes;
    if (liked) {
      auto it = std::find_if(cache.likes.begin(), cache.likes.end(), [&](const Liked& l) { return l.key == key; });
      if (it != cache.likes.end()) {
        // Liking a track again only fills gaps: a source key or thumbnail already present wins,
        // and the entry keeps its place and time.
        if (!it->source_key) it->source_key = std::move(source_key);
        if (!it->thumbnail) it->thumbnail = std::move(thumbnail);
      } else {
        cache.likes.push_back(Liked{key, std::string(title), std::string(artist), std::move(thumbnail),
                                    library.now_secs(), std::move(source_key)});
      }
    } else {
      std::erase_if(cache.likes, [&](const Liked& l) { return l.key == key; });
    }
    if (auto stored = store_likes(cache); !stored) {
      cache.likes = std::move(before);
      return base::fail(std::move(stored.error()));
    }
    // Copied while the lock is still held, so the caller gets exactly the list that was stored.
    result = cache.likes;
  }
  // The likes lock is released first: the two locks are never held together.
  if (liked) unblock_liked(key, library);
  return result;
}

base::Result<std::vector<Liked>> toggle_like(std::string_view title, std::string_view artist,
                                             std::optional<std::string> thumbnail,
                                             const std::optional<std::string>& track_id,
                                             const std::optional<std::string>& source_key,
                                             const Library& library,
                                             const std::function<void(const std::string& key)>& start_download) {
  const bool was_liked = is_liked(title, artist, library.likes);
  std::optional<std::string> chosen;
  // A usable source key follows the cache-key character rule; anything else is
  // dropped without a word and the engine track decides.
  if (source_key && is_valid_cache_key(*source_key)) {
    chosen = *source_key;
  } else if (track_id) {
    // An id that does not parse leaves the choice empty, and the like is still saved, just without
    // a source key.
    if (auto id = base::Uuid::parse(*track_id)) chosen = lookup_recording_source(*id);
  }
  auto saved = save_likes(title, artist, std::move(thumbnail), std::move(chosen), !was_liked, library);
  // The download starts only for a new like that was stored; an unlike, a failed save or an empty
  // callback skips it.
  if (saved && !was_liked && start_download) start_download(make_track_key(title, artist));
  return saved;
}

std::vector<Liked> likes_list() { return snapshot_likes(); }

std::vector<Liked> find_liked_without_offline(const std::vector<Liked>& likes, const std::vector<SavedTrack>& offline) {
  std::vector<Liked> missing;
  for (const Liked& l : likes) {
    // Either match is enough: a like with source key "a1" counts as kept by a saved track keyed
    // "a1" even if their titles differ, and a like without one relies on title and artist.
    bool kept = std::any_of(offline.begin(), offline.end(), [&](const SavedTrack& s) {
      return (l.source_key && s.key == *l.source_key) || make_track_key(s.title, s.artist) == l.key;
    });
    if (!kept) missing.push_back(l);
  }
  return missing;
}

}  // namespace desktop
