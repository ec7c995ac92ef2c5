#pragma once
// Turning a chosen search result into a playable, registered engine track:
// its audio into the local stores, then the engine track with its source
// key, recording, vibe and listening-log link. The worker that queues the
// rest of a multi-song play request is the list run of app/play_runs.
#include <filesystem>
#include <optional>
#include <utility>

#include "audio_engine/track.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/online/track_audio.hpp"
#include "desktop/catalogue/youtube_search.hpp"
#include "desktop/taste/library_keys.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

inline constexpr std::string_view kOnlineTrackGenre = "Не указан";

// The reference of a search result (kind "youtube", its url only for the
// free catalogues) and its audio file; nothing after a "[radio] " line when
// the download fails.
std::optional<std::pair<TrackRef, std::filesystem::path>> resolve_youtube_candidate(const AppDirs& app,
                                                                                    const TrackSearch& search,
                                                                                    const YoutubeHit& hit);

// A fresh engine track for the reference: its source key, the library's
// recording of that key (none when the library cannot say), the vibe stored
// in `stores` or, while an analysis of `audio` starts, the default one, and
// the link from the track to its key that the listening log reads. Never
// fails.
audio_engine::Track register_online_track(const TrackRef& ref, const platform::shell::AppHandle& app,
                                          const std::filesystem::path& audio, const LibraryKeyStores& stores = {});

}  // namespace desktop
