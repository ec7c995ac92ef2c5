#pragma once
// The for-you radio: seeds drawn from the listener's own library (offline
// copies, listens, likes, play statistics), an exploring radio run from
// them, and the first tracks of that run prepared in advance shortly after
// start-up.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/player.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "desktop/radio/radio_flow.hpp"

namespace desktop {

inline constexpr std::string_view kNoForYouSeeds =
    "Поставьте лайки нескольким трекам - тогда я смогу подбирать новое";
inline constexpr std::size_t kMostForYouSeeds = 5;
inline constexpr std::size_t kMostSeedLookups = 3;
inline constexpr std::chrono::milliseconds kPrefetchDelay{25000};
inline constexpr std::size_t kMostPreparedTracks = 2;

// Candidates whose audio is already in the audio cache, for the next
// for-you run only.
base::Mutex<std::vector<MatchCandidate>>& ready_flow_tracks();

// Takes the prepared candidates out, leaving none; a poisoned slot gives
// none.
std::vector<MatchCandidate> take_ready_flow_tracks(base::Mutex<std::vector<MatchCandidate>>& slot = ready_flow_tracks());

// Up to 5 seeds: first the library tracks whose video is known from an
// offline copy or a listen (no search), else one found by searching at most
// 3 of their artists. The 4 newest listens of 20 s or more (0.95), 4 of the
// 10 newest likes in random order (1.0), the 2 most played (0.7).
std::vector<RadioSeed> pick_for_you_seeds(const AppDirs& app, const RadioParts& parts = {});

// The exploring radio of music the listener does not have yet, starting
// with the prepared candidates.
base::Result<audio_engine::VoiceContext> play_for_you_radio(const RadioServices& services,
                                                            const RadioParts& parts = {},
                                                            base::Mutex<std::vector<MatchCandidate>>& ready =
                                                                ready_flow_tracks());

// After `delay`: the first seed's mix, the audio of at most 2 fresh
// candidates fetched into the cache, and those candidates left in `ready`.
// Without seeds nothing changes. The engine of `services` is not used.
void prefetch_flow_tracks(const RadioServices& services, const RadioParts& parts = {},
                          std::chrono::milliseconds delay = kPrefetchDelay,
                          base::Mutex<std::vector<MatchCandidate>>& ready = ready_flow_tracks());

}  // namespace desktop
