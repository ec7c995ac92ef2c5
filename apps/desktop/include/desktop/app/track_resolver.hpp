#pragma once
// Playing tracks known only by artist, title and length (charts, lists from
// other services): each is matched to a video whose audio is downloaded and
// registered before it plays. The first track that resolves plays and the
// run's worker resolves and queues the rest, never more than five ahead.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "base/result.hpp"
#include "desktop/app/state.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/online/track_audio.hpp"
#include "desktop/catalogue/youtube_search.hpp"
#include "desktop/taste/library_keys.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

inline constexpr std::string_view kChartTaskFailed = "chart task failed: ";
inline constexpr std::string_view kChartEmpty = "Чарт пуст";

// The search result that is the wanted song, or nothing.
using MatchFinder = std::function<std::optional<YoutubeHit>(const OnlineTrack& wanted)>;

// Starts a play run before it looks at the list, so that even an empty list
// stops the runs before it. Answers the reply of the first track that
// played; when none resolved, the text of the first failure ("Не найдено
// точное совпадение: {artist} — {title}" or "Не удалось загрузить: {artist}
// — {title}"); when a newer request came while the first track was being
// resolved, the engine's state with an empty message, nothing sent. Blocks
// its caller until then. Each track takes its vibe from `stores`.
base::Result<audio_engine::VoiceContext> run_play_resolver(const platform::shell::AppHandle& app,
                                                           std::shared_ptr<audio_engine::EngineHandle> engine,
                                                           const TrackSearch& search, std::vector<OnlineTrack> tracks,
                                                           MatchFinder find_match = find_matching_candidate,
                                                           const LibraryKeyStores& stores = {});

platform::Task<base::Result<audio_engine::VoiceContext>> play_tracks(const platform::shell::AppHandle& app,
                                                                     AppState& state,
                                                                     std::vector<OnlineTrack> tracks);

}  // namespace desktop
