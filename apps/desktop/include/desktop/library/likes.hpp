#pragma once
// Likes: liking and unliking a track, written through the likes cache to the
// collection "likes.json". Their downloads and the other likes commands are
// app/liked_downloads.hpp.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_records.hpp"

namespace desktop {

// Likes (or unlikes) the track and rewrites the collection, also when nothing
// changed. A like fills a missing thumbnail or source key of an entry that
// exists, and takes blocked entries of the same identity off the blacklist.
// On failure the list in memory is as it was. Gives the new list.
base::Result<std::vector<Liked>> save_likes(std::string_view title, std::string_view artist,
                                            std::optional<std::string> thumbnail,
                                            std::optional<std::string> source_key, bool liked,
                                            const Library& library = {});

// The heart button: likes a track that is not liked, unlikes one that is. The
// source key is `source_key` when it is a usable key, else the key remembered
// for the engine track `track_id`. A new like hands its identity key to
// `start_download`.
base::Result<std::vector<Liked>> toggle_like(std::string_view title, std::string_view artist,
                                             std::optional<std::string> thumbnail,
                                             const std::optional<std::string>& track_id,
                                             const std::optional<std::string>& source_key,
                                             const Library& library = {},
                                             const std::function<void(const std::string& key)>& start_download = {});

// The liked tracks, in their order, that no offline entry holds (by source
// key, or by identity key of its title and artist).
std::vector<Liked> find_liked_without_offline(const std::vector<Liked>& likes, const std::vector<SavedTrack>& offline);

// ---- commands (arguments as the dispatcher reads them) ----

// `likes_list`: the liked tracks in stored order.
std::vector<Liked> likes_list();
}  // namespace desktop
