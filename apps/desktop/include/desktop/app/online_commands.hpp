#pragma once
// The player commands over online tracks: queueing one (its audio fetched
// into the cache first, so that it plays from a local file), fetching one
// ahead of time, and playing a list of search results from the chosen one.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "base/result.hpp"
#include "desktop/app/state.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/online/streaming.hpp"
#include "desktop/online/track_audio.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

inline constexpr std::string_view kQueueTaskFailed = "queue task failed: ";
inline constexpr std::string_view kAudioSwitchingTaskFailed = "audio switching task failed: ";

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

// One catalogue track played from its stream at once, under a play run of
// its own; a failure is "could not play “<title>”: <why>".
base::Result<audio_engine::VoiceContext> play_online_track(const CatalogueClient& client,
                                                           const audio_engine::EngineHandle& engine,
                                                           OnlineTrack track, const StreamingOptions& options = {});

platform::Task<base::Result<audio_engine::VoiceContext>> play_online(AppState& state, OnlineTrack track);

// Fetches the item's audio into the cache, at most one prefetch at a time in
// the process: while one runs, another answers at once without fetching.
// The claim is given back on every way out, so a prefetch that fails never
// blocks the later ones. The key is checked as for queueing.
base::Result<void> prefetch_track(const AppDirs& app, const TrackSearch& search, const TrackRef& item);

platform::Task<base::Result<void>> prefetch_online(const platform::shell::AppHandle& app, AppState& state,
                                                   TrackRef item);

inline constexpr std::string_view kEmptyListOrBadPosition = "Пустой список или неверная позиция";

// What a list of search results becomes in one request: the whole list is
// the new bounded context, the chosen result plays, those before it are the
// history. Ends every play run and announces a new request generation before
// it gives its work to the blocking pool, so that a newer request wins even
// while an older one is still building its entries; nothing is fetched here,
// each entry's audio (or the file already stored for it) comes when it plays.
// A start at or past the end changes nothing: "Пустой список или неверная
// позиция".
platform::Task<base::Result<audio_engine::VoiceContext>> play_track_refs(const platform::shell::AppHandle& app,
                                                                         AppState& state, std::vector<TrackRef> refs,
                                                                         std::size_t start);

// The blocking part: one engine entry per reference (deferred, with its
// recording and stored audio) and the PlayFrom of `generation`.
base::Result<audio_engine::VoiceContext> play_track_refs_from(const platform::shell::AppHandle& app,
                                                              const audio_engine::EngineHandle& engine,
                                                              const std::vector<TrackRef>& refs, std::size_t start,
                                                              std::uint64_t generation);

platform::Task<base::Result<audio_engine::VoiceContext>> play_search_results(const platform::shell::AppHandle& app,
                                                                             AppState& state,
                                                                             std::vector<TrackRef> tracks,
                                                                             std::uint64_t start_index);
// One video result by its fields, as a list of one.
platform::Task<base::Result<audio_engine::VoiceContext>> play_youtube(const platform::shell::AppHandle& app,
                                                                      AppState& state, std::string id,
                                                                      std::string title, std::string artist,
                                                                      std::optional<std::string> thumbnail);

}  // namespace desktop
