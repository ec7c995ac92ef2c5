#pragma once
// Play statistics: how often each track identity was played and when last,
// kept in the likes cache and stored as the collection "plays.json".
#include <string>
#include <string_view>
#include <span>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_records.hpp"

namespace desktop {

inline constexpr std::string_view kPlayStatsUnavailable = "статистика недоступна";
inline constexpr std::string_view kPlayStatsPoisoned = "статистика занята";

// Counts one play of the track under its track key and rewrites the whole
// play-statistics collection; on failure the statistics in memory are as
// they were. The count stops at its largest value.
base::Result<void> record_play(std::string_view title, std::string_view artist, const Library& library = {});
// One play of each (title, artist), in order, in one rewrite: several waiting
// callers share one commit. All of them are counted, or none; the
// collection's revision rises once per play, as if each had its own commit.
base::Result<void> record_plays(std::span<const std::pair<std::string, std::string>> played,
                                const Library& library = {});
// Every entry in stored order; empty when not set up or poisoned.
std::vector<PlayStat> play_stats_snapshot(LikesSlot& slot = likes_slot());

// `plays_record`, `plays_list`.
base::Result<void> plays_record(const std::string& title, const std::string& artist);
std::vector<PlayStat> plays_list();

}  // namespace desktop
