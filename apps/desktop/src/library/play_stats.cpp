/*
 * Counts plays per track identity, the key that make_track_key builds from title and artist. A
 * play changes the cached list in place under the store's write lock and is saved before the lock
 * goes, while a snapshot copies the list under the read lock. An unset or poisoned store makes
 * recording fail, but gives a snapshot that is merely empty.
 */
#include "desktop/library/play_stats.hpp"

#include <algorithm>
#include <limits>

#include "desktop/core/track_keys.hpp"
#include "desktop/library/library_store.hpp"

namespace desktop {

namespace {

// Each play counts as a change of its own, also when several share the
// commit, so a reader that compares revisions sees every one.
base::Result<void> store_play_stats(const LikesCache& cache, std::size_t plays) {
  return save_collection_at<PlayStat>(cache.plays_path, cache.plays, static_cast<std::int64_t>(plays));
}

}  // namespace

base::Result<void> record_play(std::string_view title, std::string_view artist, const Library& library) {
  const std::pair<std::string, std::string> one{std::string(title), std::string(artist)};
  return record_plays(std::span(&one, 1), library);
}

base::Result<void> record_plays(std::span<const std::pair<std::string, std::string>> played,
                                const Library& library) {
  auto* lock = store_of(library.likes);
  if (!lock) return base::fail(std::string(kPlayStatsUnavailable));
  auto guard = lock->write();
  if (!guard) return base::fail(std::string(kPlayStatsPoisoned));
  LikesCache& cache = **guard;
  // Copied before the first change, so a failed save can undo the whole batch, new rows included.
  std::vector<PlayStat> before = cache.plays;
  const std::uint64_t now = library.now_secs();
  for (const auto& [title, artist] : played) {
    const std::string key = make_track_key(title, artist);
    // The list grows inside this loop, so a new pair given twice adds a row on its first turn and
    // raises it to 2 on its second.
    auto it = std::find_if(cache.plays.begin(), cache.plays.end(), [&](const PlayStat& s) { return s.key == key; });
    if (it != cache.plays.end()) {
      // A count that reached the top stays there instead of starting over at 0.
      if (it->plays < std::numeric_limits<std::uint32_t>::max()) ++it->plays;
      it->last = now;
    } else {
      // The row keeps the title and artist as first given; later plays with the same key leave
      // that spelling alone.
      cache.plays.push_back(PlayStat{key, title, artist, 1, now});
    }
  }
  if (auto stored = store_play_stats(cache, played.size()); !stored) {
    cache.plays = std::move(before);
    return stored;
  }
  return base::ok();
}

std::vector<PlayStat> play_stats_snapshot(LikesSlot& slot) {
  auto* lock = store_of(slot);
  if (!lock) return {};
  auto guard = lock->read();
  if (!guard) return {};
  return (*guard)->plays;
}

base::Result<void> plays_record(const std::string& title, const std::string& artist) {
  return record_play(title, artist);
}

std::vector<PlayStat> plays_list() { return play_stats_snapshot(); }

}  // namespace desktop
