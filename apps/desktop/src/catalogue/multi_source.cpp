/*
 * Puts one trimmed query to each catalogue source in parallel, merges the hits into one list,
 * drops variants and weak loose matches, and sorts the rest by falling confidence. A source that
 * fails costs only its own hits as long as another one found something.
 */
#include "desktop/catalogue/multi_source.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "parallel.hpp"

namespace desktop {

namespace {

constexpr std::uint32_t kWeakFreeSourceConfidence = 60;

// The Archive and Jamendo match loosely on free text, so their weak results
// are more often another song than a poor copy of this one.
bool is_weak_loose_match(const MatchCandidate& hit) {
  return (hit.id.starts_with("ia-") || hit.id.starts_with("jm-")) && hit.confidence < kWeakFreeSourceConfidence;
}

}  // namespace

base::Result<std::vector<MatchCandidate>> search_all_sources(std::string_view query, ExpectedDuration expected,
                                                             const SourceSearch& search) {
  const std::string trimmed(base::text::trim(query));
  if (trimmed.empty()) return base::fail(std::string(kEmptyQuery));

  using Found = base::Result<std::vector<MatchCandidate>>;
  std::vector<std::function<Found()>> jobs;
  for (CatalogueSource source : kCatalogueSources) {
    // `search` and `trimmed` are borrowed, which holds because run_in_parallel joins its threads
    // before it returns; `source` is copied because the loop variable changes.
    jobs.emplace_back([&search, source, &trimmed, expected]() -> Found {
      if (search) return search(source, trimmed, expected);
      return search_catalogue_unblocked(source, trimmed, expected);
    });
  }
  std::vector<std::optional<Found>> answers = run_in_parallel<Found>("catalogue-all", std::move(jobs));

  std::vector<MatchCandidate> combined;
  std::optional<std::string> first_error;
  for (auto& answer : answers) {
    if (answer && *answer) {
      std::move((*answer)->begin(), (*answer)->end(), std::back_inserter(combined));
    } else if (!first_error) {
      first_error = answer ? std::move(answer->error()) : std::string(kSearchFailed);
    }
  }
  // Tested before the filter: an error means that no source gave a hit, while hits that are all
  // filtered out give an empty success.
  if (combined.empty()) return base::fail(first_error.value_or(std::string(kNothingFound)));

  std::erase_if(combined, [](const MatchCandidate& hit) {
    return hit.match_kind == MatchKind::Variant || is_weak_loose_match(hit);
  });
  // Stable, so equal confidences stay in the order of kCatalogueSources.
  std::stable_sort(combined.begin(), combined.end(),
                   [](const MatchCandidate& a, const MatchCandidate& b) { return a.confidence > b.confidence; });
  return combined;
}

}  // namespace desktop
