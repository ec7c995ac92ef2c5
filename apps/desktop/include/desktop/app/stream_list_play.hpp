#pragma once
// Playing a list of Audius tracks from their streams: the first of the first
// four that resolves and starts plays, and the run's worker resolves and
// queues the rest without waiting on the engine's queue. Nothing is
// downloaded ahead.
#include <memory>
#include <string_view>
#include <vector>

#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "base/result.hpp"
#include "desktop/app/state.hpp"
#include "desktop/catalogue/audius.hpp"
#include "desktop/library/library_records.hpp"
#include "platform/runtime.hpp"

namespace desktop {

inline constexpr std::string_view kListTaskFailed = "list task failed: ";
inline constexpr std::size_t kStreamListTries = 4;

// Starts a play run before it looks at the list. A track whose stream does
// not resolve, or that the engine will not start, is a failed try; after
// four the answer is "none of the tracks could be played: " and the notes
// ("<title>: <why>") joined by " | ".
base::Result<audio_engine::VoiceContext> play_stream_list_run(std::shared_ptr<AudiusClient> client,
                                                              std::shared_ptr<audio_engine::EngineHandle> engine,
                                                              std::vector<OnlineTrack> tracks);

platform::Task<base::Result<audio_engine::VoiceContext>> play_stream_list(AppState& state,
                                                                          std::vector<OnlineTrack> tracks);

}  // namespace desktop
