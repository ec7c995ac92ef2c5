/*
 * Splits the blame for each skip between sound, time of day, artist and fatigue by comparing it
 * with the other recent examples. Each reason gets a raw score from smoothed hit rates or recent
 * plays, and the four are scaled to sum to 1. The shares then give a blame total per artist, a
 * weight that softens the skip in learning, and, when sound and artist are nearly level, a skip
 * worth asking about. Examples are taken in the order given, so the caller must pass the newest
 * first for the latest skips to be explained.
 */
#include "desktop/taste/taste_why.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/text.hpp"

namespace desktop {

namespace {

// What a reason scores when its examples say too little to judge.
constexpr float kSoundDefault = 0.1225f;
// The defaults match the formulas below at a middling result: a drop of 0.1 between times here, a
// hit rate of 0.8 for the artist and 0.7 for the sound.
constexpr float kDayPartDefault = 0.03f;
constexpr float kArtistDefault = 0.0625f;
constexpr float kFatigueWindowSecs = 5400.0f;

ReasonShares explain_one(const TasteExample& skip, std::span<const TasteExample> recent) {
  std::vector<const TasteExample*> similar, same_artist;
  for (const auto& other : recent) {
    // The skip itself and exact copies of it say nothing about it.
    if (other.ts == skip.ts && other.embedding == skip.embedding) continue;
    if (similarity(other.embedding, skip.embedding) >= 0.6f) similar.push_back(&other);
    if (base::text::eq_ignore_ascii_case(other.artist, skip.artist)) same_artist.push_back(&other);
  }

  const auto r = smoothed_hit_rate(similar);
  // Three similar tracks, all disliked, give a rate of 0.2 and a score of 0.85 * 0.35 = 0.2975.
  // The added 0.05 keeps a reason from vanishing entirely.
  const float sound = r && r->n >= 3 ? (1.0f - r->rate + 0.05f) * 0.35f : kSoundDefault;

  const std::uint8_t part = day_part_of_hour(skip.hour);
  std::vector<const TasteExample*> same_time, other_time;
  for (const TasteExample* e : similar)
    (day_part_of_hour(e->hour) == part && e->weekend == skip.weekend ? same_time : other_time).push_back(e);
  const auto rs = smoothed_hit_rate(same_time), ro = smoothed_hit_rate(other_time);
  // Time is blamed only when similar tracks do better at other times: 0.7 there against 0.3 here
  // gives 0.45 * 0.2 = 0.09.
  const float day_part = rs && ro && rs->n >= 2 && ro->n >= 3
                             ? (std::max(0.0f, ro->rate - rs->rate) + 0.05f) * 0.2f
                             : kDayPartDefault;

  const auto ra = smoothed_hit_rate(same_artist);
  const float artist = ra && ra->n >= 2 ? (1.0f - ra->rate + 0.05f) * 0.25f : kArtistDefault;

  // Liked plays of the same artist in the 90 minutes before the skip.
  std::uint64_t recent_likes = 0;
  for (const TasteExample* e : same_artist) {
    const std::int64_t before = skip.ts - e->ts;
    // Plays after the skip have a negative distance and cannot have caused it.
    if (e->signal > 0.2f && before >= 0 && static_cast<float>(before) <= kFatigueWindowSecs) ++recent_likes;
  }
  // Three liked plays reach the maximum of 0.21; none leaves 0.02.
  const float fatigue =
      (std::max(std::min(static_cast<float>(recent_likes) / 3.0f, 1.0f), 0.05f) + 0.05f) * 0.2f;

  // Each of the four scores is above zero, so the division is defined.
  const float total = sound + day_part + artist + fatigue;
  return ReasonShares{sound / total, day_part / total, artist / total, fatigue / total};
}

}  // namespace

std::optional<SmoothedRate> smoothed_hit_rate(std::span<const TasteExample* const> examples) {
  std::uint64_t labelled = 0, positives = 0;
  for (const TasteExample* e : examples) {
    if (!(std::fabs(e->signal) > 0.2f)) continue;
    ++labelled;
    if (e->signal > 0.2f) ++positives;
  }
  if (labelled == 0) return std::nullopt;
  // One hit in one example gives 2/3 instead of 1, so a small sample cannot claim certainty.
  return SmoothedRate{static_cast<float>(static_cast<double>(positives + 1) / static_cast<double>(labelled + 2)),
                      labelled};
}

SkipReport explain_skips(std::span<const TasteExample> recent) {
  SkipReport report;
  for (const auto& e : recent) {
    if (report.explanations.size() >= kSkipsExplained) break;
    if (!(e.signal < -0.2f)) continue;
    const ReasonShares shares = explain_one(e, recent);
    report.artist_blame[base::text::to_lowercase(e.artist)] += std::fabs(e.signal) * shares.artist;
    // Fatigue adds nothing, since it says little about the track itself. Shares of 0.4 sound, 0.2
    // day part, 0.3 artist and 0.1 fatigue give 0.55. The artist keeps its spelling in this key
    // because the learner looks it up that way.
    report.skip_weights[{e.artist, e.ts}] = 0.3f * shares.artist + 0.3f * shares.day_part + shares.sound;
    report.explanations.push_back(SkipExplanation{e, shares});
  }
  return report;
}

std::optional<AmbiguousSkip> find_ambiguous_skip(std::span<const SkipExplanation> explanations) {
  const std::size_t n = std::min<std::size_t>(3, explanations.size());
  if (n == 0) return std::nullopt;
  enum Reason { Sound, DayPart, Artist, Fatigue };
  std::array<std::pair<Reason, float>, 4> averages = {
      std::pair{Sound, 0.0f}, std::pair{DayPart, 0.0f}, std::pair{Artist, 0.0f}, std::pair{Fatigue, 0.0f}};
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = explanations[i].shares;
    averages[0].second += s.sound;
    averages[1].second += s.day_part;
    averages[2].second += s.artist;
    averages[3].second += s.fatigue;
  }
  for (auto& a : averages) a.second /= static_cast<float>(n);
  std::stable_sort(averages.begin(), averages.end(),
                   [](const auto& a, const auto& b) { return total_order_less(b.second, a.second); });
  const bool sound_and_artist = (averages[0].first == Sound && averages[1].first == Artist) ||
                                (averages[0].first == Artist && averages[1].first == Sound);
  // Averages of 0.40 and 0.33 are close enough to be ambiguous; 0.45 and 0.30 are not.
  if (!sound_and_artist || !(averages[0].second - averages[1].second < 0.12f)) return std::nullopt;
  const auto& latest = explanations[0].skip;
  return AmbiguousSkip{latest.artist, latest.embedding};
}

}  // namespace desktop
