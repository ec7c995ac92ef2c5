/*
 * Ranks catalog tracks by their distance from a reference vibe in the plane of energy and
 * darkness, nearest first. The filters drop tracks before any scoring. The result points into the
 * caller's catalog, which must outlive it.
 */
#include "audio_engine/vibe_query.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace audio_engine {
namespace {

float nudged(float reference, const std::optional<float>& delta) {
  // A missing delta counts as zero. The target stays within 0 to 1, so 0.9 nudged by 0.3 gives
  // 1.0.
  return std::clamp(reference + delta.value_or(0.0f), 0.0f, 1.0f);
}

bool passes(const Track& track, const VibeFilters& filters, const std::optional<base::Uuid>& current) {
  if (current && track.id == *current) return false;
  // A track whose instrumental share equals the minimum stays in.
  if (filters.instrumental_probability_min &&
      *filters.instrumental_probability_min > 1.0f - track.vibe.vocal_probability)
    return false;
  if (filters.genre && !base::text::eq_ignore_ascii_case(track.genre, *filters.genre)) return false;
  return true;
}

}  // namespace

std::vector<const Track*> query_catalog_by_vibe(std::span<const Track> catalog, const VibeProfile& reference,
                                                const VibeFilters& filters, std::optional<base::Uuid> current,
                                                std::size_t count) {
  const float target_energy = nudged(reference.energy, filters.energy_delta);
  const float target_darkness = nudged(reference.darkness, filters.darkness_delta);

  struct Scored {
    float score;
    const Track* track;
  };
  std::vector<Scored> scored;
  for (const Track& track : catalog) {
    if (!passes(track, filters, current)) continue;
    float de = track.vibe.energy - target_energy;
    float dd = track.vibe.darkness - target_darkness;
    float score = std::sqrt(de * de + dd * dd);
    // A distance that is not a number ranks after every real one.
    if (std::isnan(score)) score = std::numeric_limits<float>::infinity();
    scored.push_back({score, &track});
  }
  // Stable, so equally distant tracks keep their catalog order. The comparison needs scores free
  // of NaN to be a valid ordering.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score < b.score; });

  std::vector<const Track*> out;
  for (std::size_t i = 0; i < scored.size() && i < count; ++i) out.push_back(scored[i].track);
  return out;
}

}  // namespace audio_engine
