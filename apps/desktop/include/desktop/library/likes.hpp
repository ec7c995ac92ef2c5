#pragma once
// Likes: liking and unliking a track, written through the likes cache to the
// collection "likes.json", and the two likes commands.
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
// for the engine track `track_id`.
base::Result<std::vector<Liked>> toggle_like(std::string_view title, std::string_view artist,
                                             std::optional<std::string> thumbnail,
                                             const std::optional<std::string>& track_id,
                                             const std::optional<std::string>& source_key,
                                             const Library& library = {});

// ---- commands (arguments as the dispatcher reads them) ----

// `likes_list`: the liked tracks in stored order.
std::vector<Liked> likes_list();
// `like_toggle`: `toggle_like` on the process-wide stores.
base::Result<std::vector<Liked>> like_toggle(const std::string& title, const std::string& artist,
                                             const std::optional<std::string>& thumbnail,
                                             const std::optional<std::string>& track_id,
                                             const std::optional<std::string>& source_key);

}  // namespace desktop
