#pragma once
// The front end's catalogue searches: online tracks from Audius, and scored
// candidates from one free-music source or from all of them. The commands
// shape the arguments and the reply; the searching is the catalogue's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/app/state.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "desktop/library/library_records.hpp"
#include "platform/runtime.hpp"

namespace desktop {

inline constexpr std::uint32_t kOnlineSearchLimit = 24;
inline constexpr std::string_view kAudiusSearchTaskFailed = "Audius search task failed: ";

// The trimmed query searched on Audius for up to 24 tracks; a blank query
// answers an empty list at once, without a request.
platform::Task<base::Result<std::vector<OnlineTrack>>> search_online(AppState& state, std::string query);

// All six sources searched for the query, one result per song and ten at
// most, ranked with the expected duration. A failed task answers its
// failure's own text, without a prefix.
platform::Task<base::Result<std::vector<MatchCandidate>>> search_youtube(
    std::string query, std::optional<std::uint64_t> expected_duration_secs);

// One free-music source searched for the query as given, with no expected
// duration; the source's own list or error text.
platform::Task<base::Result<std::vector<MatchCandidate>>> search_catalogue_source(std::string query,
                                                                                  CatalogueSource source);

}  // namespace desktop
