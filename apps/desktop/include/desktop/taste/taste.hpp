#pragma once
// The taste pick: which of the listener's offline copies to play next, in
// order, each tagged with the kind that chose it (taste, explore, wildcard)
// so that the listening log can later credit or blame that kind.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/taste/taste_core.hpp"
#include "desktop/taste/taste_evolve.hpp"
#include "desktop/taste/taste_learn.hpp"
#include "desktop/taste/vibe_analysis.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

inline constexpr std::size_t kTastePickLength = 100;
// Unembedded candidates looked at for vibe jobs per pick.
inline constexpr std::size_t kPickVibeJobsLooked = 60;

// The day part (0 morning … 3 night) and weekend flag of a moment at the
// listener's offset in minutes east of UTC.
struct PickTime {
  std::uint8_t day_part = 0;
  bool weekend = false;
  friend bool operator==(const PickTime&, const PickTime&) = default;
};
PickTime pick_local_time(std::uint64_t now_secs, std::int32_t utc_offset_minutes);

// Each candidate's base score and nearest centre (within 0.5), computed once
// per pick: the context centres of the moment, the judged mechanisms and the
// artist's skip blame. A candidate without an embedding scores 0, has no
// centre and no embedding.
struct TasteScores {
  std::vector<ScoredCandidate> scored;       // base scores, candidate order
  std::vector<float> base;                   // the same scores, kept apart
  std::vector<std::optional<std::size_t>> centre;
};
TasteScores score_taste_candidates(const TasteModel& model, std::span<const SavedTrack> candidates, PickTime time,
                                   std::span<const Member> members);

// The bonus for moving from the last pick's centre to `centre`: how much
// more often the listener made that move than a uniform row would say, times
// 0.4 and within ±0.2; 0 while the row holds fewer than 3 moves.
float transition_bonus(const TasteModel& model, std::size_t last, std::size_t centre);

// One slot's kind, by Thompson-style sampling of the per-kind counters:
// wildcard rate within [0.02, 0.1], explore rate within [0.05, 0.3].
struct KindDraw {
  PickKind kind = PickKind::Taste;
  float wildcard_rate = 0.0f;
  float explore_rate = 0.0f;
};
KindDraw draw_pick_kind(const std::array<KindStats, 3>& stats, base::Random& random);

// What a pick reads and does besides the model; the program's own in
// pick_taste_tracks.
struct PickWorld {
  PickTime time;
  std::vector<Member> members;
  std::function<bool(const SavedTrack&)> liked;
  std::function<std::optional<std::filesystem::path>(std::string_view key)> stored_audio;
  std::function<void(std::vector<VibeJob>)> analyse;
  std::function<void(std::string key, std::string label)> tag;
};

// The pick over a model at hand. Without a taste centre: the shuffled
// candidates with the liked ones first, untagged. Otherwise slot by slot a
// drawn kind (the fourth slot a probe of the last ambiguous skip's artist
// when one sounds unlike it), never an artist of the last two picks unless
// nothing else is left. At most 100 keys, at most one per candidate; the
// unembedded candidates with stored audio (liked first, of the first 60)
// go to the vibe analysis either way.
std::vector<std::string> pick_from_model(const TasteModel& model, std::span<const SavedTrack> candidates,
                                         const PickWorld& world, base::Random& random);

// The program's pick: the cached or freshly learned model, the listening
// notes refreshed from it, the listener's local time, the shared
// population, the likes, the audio cache and offline folder, the vibe
// analysis and the pick-source map. Never fails; may run on two threads at
// once. Its generator is seeded per call from the system source.
std::vector<std::string> pick_taste_tracks(const platform::shell::AppHandle& app, std::vector<SavedTrack> candidates);

}  // namespace desktop
