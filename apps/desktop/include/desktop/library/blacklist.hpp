#pragma once
// The blacklist commands: tracks the listener never wants offered again.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/runtime.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_records.hpp"

namespace platform::shell {
class AppHandle;
}

namespace desktop {

inline constexpr std::string_view kBlockingLikedTrack = "Трек в лайках: сначала уберите лайк";

// Blocks a track unless it is liked: appends an entry (id = the key given,
// else the identity key) when none matches, then removes the track's offline
// copies, ignoring their failures. Gives the whole list.
base::Result<std::vector<Blocked>> add_to_blacklist(const AppDirs& app, const std::optional<std::string>& key,
                                                    std::string_view title, std::string_view artist,
                                                    std::optional<std::string> thumbnail,
                                                    const Library& library = {});

// Removes every entry whose id is `id` and rewrites the collection, also when
// none had it. Gives the whole list.
base::Result<std::vector<Blocked>> remove_from_blacklist(std::string_view id, const Library& library = {});

// ---- commands (arguments as the dispatcher reads them) ----

// `blacklist_list`
std::vector<Blocked> blacklist_list();
// `blacklist_add`: `add_to_blacklist` on the runtime's blocking pool.
platform::Task<base::Result<std::vector<Blocked>>> blacklist_add(const platform::shell::AppHandle& app,
                                                                 const std::optional<std::string>& key,
                                                                 const std::string& title, const std::string& artist,
                                                                 const std::optional<std::string>& thumbnail);
// `blacklist_remove`
base::Result<std::vector<Blocked>> blacklist_remove(const std::string& id);

}  // namespace desktop
