#pragma once
// Why a track was skipped: its sound, the time of day, its artist, or only
// that the listener has had enough of that artist for now. Each recent skip
// is weighed against the listener's other recent listens; the explanations
// decide how much a skip counts against its sound, add up a blame per artist
// and name the latest skip whose artist and sound reasons are close.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/taste/taste_core.hpp"
#include "desktop/taste/taste_learn.hpp"

namespace desktop {

// The four reasons' normalised scores; they sum to 1.
struct ReasonShares {
  float sound = 0.0f;
  float day_part = 0.0f;
  float artist = 0.0f;
  float fatigue = 0.0f;
};

struct SkipExplanation {
  TasteExample skip;
  ReasonShares shares;
};

// (artist, ts) → how much of that skip counts against its sound.
using SkipWeights = std::map<std::pair<std::string, std::int64_t>, float>;

struct SkipReport {
  SkipWeights skip_weights;
  std::unordered_map<std::string, float> artist_blame;  // by fully lower-cased artist
  std::vector<SkipExplanation> explanations;            // newest skip first
};

inline constexpr std::size_t kSkipsExplained = 300;

// (positives + 1) / (labelled + 2) over the labelled examples, and their
// number; none when none is labelled.
struct SmoothedRate {
  float rate = 0.0f;
  std::uint64_t n = 0;
};
std::optional<SmoothedRate> smoothed_hit_rate(std::span<const TasteExample* const> examples);

// `recent`: listen examples (no liked keys), newest first, at most 800.
// Explains up to 300 skips (signal below -0.2), newest first.
SkipReport explain_skips(std::span<const TasteExample> recent);

// Over the three latest explanations: when sound and artist lead the average
// shares and lie within 0.12 of each other, the latest skip's artist and embedding.
std::optional<AmbiguousSkip> find_ambiguous_skip(std::span<const SkipExplanation> explanations);

}  // namespace desktop
