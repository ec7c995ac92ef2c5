#pragma once
// Turning a chosen search result into a playable, registered engine track:
// its audio into the local stores, then the engine track with its source
// key, recording, vibe and listening-log link; and the worker that queues the
// rest of a multi-song play request in the background.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "audio_engine/handle.hpp"
#include "audio_engine/track.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/online/track_audio.hpp"
#include "desktop/online/youtube_search.hpp"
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
// recording of that key (none when the library cannot say), the stored vibe
// or, while an analysis of `audio` starts, the default one, and the link
// from the track to its key that the listening log reads. Never fails.
audio_engine::Track register_online_track(const TrackRef& ref, const platform::shell::AppHandle& app,
                                          const std::filesystem::path& audio);

// What the track-match worker owns.
struct TrackMatchWorker {
  platform::shell::AppHandle app;
  std::deque<OnlineTrack> remaining;
  TrackSearch search;
  std::shared_ptr<audio_engine::EngineHandle> engine;
  std::uint64_t run = 0;
  // The search result that is the wanted song, or nothing.
  std::function<std::optional<YoutubeHit>(const OnlineTrack& wanted)> find_match = [](const OnlineTrack& wanted) {
    return find_matching_candidate(wanted);
  };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

inline constexpr std::size_t kQueuedAhead = 5;
inline constexpr std::chrono::milliseconds kQueueWait{500};

// Queues the remaining songs one at a time, in order, while fewer than five
// tracks wait; ends at once, without a word, when a newer play request
// starts or the engine leaves the bounded list. When the list is done it
// tells the engine the list is complete and logs how many it queued.
void run_track_match_worker(TrackMatchWorker worker);

}  // namespace desktop
