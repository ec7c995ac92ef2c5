/*
 * Adds tracks to the blacklist and takes them off, keeping the list in memory and its saved copy
 * in step: a change is made and saved under one write guard, and undone if the save fails. Adding
 * also removes the track's offline entries, once that guard is released.
 */
#include "desktop/library/blacklist.hpp"

#include "desktop/core/track_keys.hpp"

namespace desktop {

base::Result<std::vector<Blocked>> add_to_blacklist(const AppDirs& app, const std::optional<std::string>& key,
                                                    std::string_view title, std::string_view artist,
                                                    std::optional<std::string> thumbnail, const Library& library) {
  // Asked before the blacklist lock: the likes and blacklist locks are never
  // held together.
  if (is_liked(title, artist, library.likes)) return base::fail(std::string(kBlockingLikedTrack));
  {
    // The block ends the guard's life before blacklist_snapshot below, which takes the read lock
    // of the same store.
    auto guard = lock_blacklist_for_writing(library.blacklist);
    if (!guard) return base::fail(std::move(guard.error()));
    BlacklistStore& store = **guard;
    if (!find_same_track(store.entries, key, title, artist)) {
      // The id is the source key when there is one, else the key made from title and artist;
      // remove_from_blacklist finds the entry by it.
      store.entries.push_back(Blocked{key ? *key : make_track_key(title, artist), key, std::string(title),
                                      std::string(artist), std::move(thumbnail)});
      if (auto saved = save_blacklist(store); !saved) {
        // Still under the write guard, so the last entry is the one just added.
        store.entries.pop_back();
        return base::fail(std::move(saved.error()));
      }
    }
  }
  // Also for a track blocked before: copies saved since then go too.
  if (key) (void)remove_offline_entry(app, *key);
  // Catches copies of the same title and artist stored under other keys. If the entries cannot be
  // loaded, the track stays blocked and this step is skipped.
  if (auto entries = load_offline_entries(app)) {
    const std::string identity = make_track_key(title, artist);
    for (const SavedTrack& entry : *entries) {
      if (make_track_key(entry.title, entry.artist) == identity) (void)remove_offline_entry(app, entry.key);
    }
  }
  return blacklist_snapshot(library.blacklist);
}

std::vector<Blocked> blacklist_list() { return blacklist_snapshot(); }

platform::Task<base::Result<std::vector<Blocked>>> blacklist_add(const platform::shell::AppHandle& app,
                                                                 const std::optional<std::string>& key,
                                                                 const std::string& title, const std::string& artist,
                                                                 const std::optional<std::string>& thumbnail) {
  // The lambda captures copies, since the referenced arguments may be gone when it runs.
  return platform::default_runtime().spawn_blocking(
      [dirs = app_dirs(app), key, title, artist, thumbnail] {
        return add_to_blacklist(dirs, key, title, artist, thumbnail);
      });
}

base::Result<std::vector<Blocked>> blacklist_remove(const std::string& id) { return remove_from_blacklist(id); }

base::Result<std::vector<Blocked>> remove_from_blacklist(std::string_view id, const Library& library) {
  auto guard = lock_blacklist_for_writing(library.blacklist);
  if (!guard) return base::fail(std::move(guard.error()));
  BlacklistStore& store = **guard;
  // Erasing can take entries from anywhere in the list, so undoing it needs the whole list in its
  // old order. An unknown id erases nothing, yet the list is still saved and returned.
  std::vector<Blocked> before = store.entries;
  std::erase_if(store.entries, [&](const Blocked& b) { return b.id == id; });
  if (auto saved = save_blacklist(store); !saved) {
    store.entries = std::move(before);
    return base::fail(std::move(saved.error()));
  }
  return store.entries;
}

}  // namespace desktop
