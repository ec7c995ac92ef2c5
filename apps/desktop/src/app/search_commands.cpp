/*
 * Searches the online catalogues on background tasks, each with its own copy of the query.
 */
#include "desktop/app/search_commands.hpp"

#include "base/text.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/catalogue/audius.hpp"

namespace desktop {

platform::Task<base::Result<std::vector<OnlineTrack>>> search_online(AppState& state, std::string query) {
  std::string trimmed(base::text::trim(query));
  using Tracks = base::Result<std::vector<OnlineTrack>>;
  // A query of blanks only, such as "   ", is a success with no tracks, and no task is started for
  // it.
  if (trimmed.empty()) return platform::Task<Tracks>::finished(Tracks(std::vector<OnlineTrack>{}));
  return run_player_task(
      [audius = state.audius, trimmed = std::move(trimmed)] {
        return search_audius(*audius, trimmed, kOnlineSearchLimit);
      },
      kAudiusSearchTaskFailed);
}

// Despite the name, this asks all sources and merges duplicates; the expected length is optional
// and passed on as given.
platform::Task<base::Result<std::vector<MatchCandidate>>> search_youtube(
    std::string query, std::optional<std::uint64_t> expected_duration_secs) {
  return run_player_task(
      [query = std::move(query), expected_duration_secs] {
        return search_all_sources_dedup(query, expected_duration_secs);
      },
      "");
}

// Asks just the given source, and passes no expected length.
platform::Task<base::Result<std::vector<MatchCandidate>>> search_catalogue_source(std::string query,
                                                                                  CatalogueSource source) {
  return run_player_task([query = std::move(query), source] {
    return search_catalogue_unblocked(source, query, std::nullopt);
  });
}

}  // namespace desktop
