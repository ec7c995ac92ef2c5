#pragma once
// The player commands over single online tracks: queueing one (its audio
// fetched into the cache first, so that it plays from a local file) and
// fetching one ahead of time.
#include <string_view>

#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "base/result.hpp"
#include "desktop/app/state.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/online/track_audio.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

inline constexpr std::string_view kQueueTaskFailed = "queue task failed: ";

// Fetches the item's audio (an item that asks for an exact video match is
// replaced by it for the download only), registers the item as a fresh
// engine track and adds it to the queue, first or last. Nothing reaches the
// engine when the audio cannot be had; an item whose key holds anything but
// ASCII letters, digits, "-" and "_" is refused with "некорректный ключ
// трека" before anything is fetched.
base::Result<audio_engine::QueueState> queue_online_track(const platform::shell::AppHandle& app,
                                                          const audio_engine::EngineHandle& engine,
                                                          const TrackSearch& search, const TrackRef& item, bool next);

// One command under two names.
platform::Task<base::Result<audio_engine::QueueState>> queue_online(const platform::shell::AppHandle& app,
                                                                    AppState& state, TrackRef item, bool next);
inline platform::Task<base::Result<audio_engine::QueueState>> queue_youtube(const platform::shell::AppHandle& app,
                                                                           AppState& state, TrackRef item,
                                                                           bool next) {
  return queue_online(app, state, std::move(item), next);
}

// Fetches the item's audio into the cache, at most one prefetch at a time in
// the process: while one runs, another answers at once without fetching.
// The claim is given back on every way out, so a prefetch that fails never
// blocks the later ones. The key is checked as for queueing.
base::Result<void> prefetch_track(const AppDirs& app, const TrackSearch& search, const TrackRef& item);

platform::Task<base::Result<void>> prefetch_online(const platform::shell::AppHandle& app, AppState& state,
                                                   TrackRef item);

}  // namespace desktop
