#pragma once
// One query searched in all six free-music sources at once: their results
// merged, the weak and the wrong-version ones dropped, the rest ordered by
// confidence.
#include <functional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "desktop/catalogue/youtube_search.hpp"

namespace desktop {

// A source search whose worker ended abnormally counts as failed with this.
inline constexpr std::string_view kSearchFailed = "Поиск не удался";

// The search of one source, as search_catalogue_unblocked does it.
using SourceSearch =
    std::function<base::Result<std::vector<MatchCandidate>>(CatalogueSource, std::string_view, ExpectedDuration)>;

// Six workers, one per source in source order, each searching the trimmed
// query. Their lists are joined in source order; "variant" results and
// Archive or Jamendo results under confidence 60 are dropped; a stable sort
// puts the highest confidence first. Nothing from any source: the first
// failing source's error, else "Ничего не найдено". A blank query is
// "Пустой запрос" before any search starts. `search` replaces the source
// searches (tests); by default search_catalogue_unblocked.
base::Result<std::vector<MatchCandidate>> search_all_sources(std::string_view query, ExpectedDuration expected,
                                                             const SourceSearch& search = {});

}  // namespace desktop
