#pragma once
// Playing a saved playlist: the playlist run, which plays the first entry
// that can be opened and leaves the run's worker to queue the rest (or, for
// one random track, nothing), and the turning of a playlist entry into a
// playable engine track from the stores, an offline copy of the same song, or
// a download.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "audio_engine/track.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "desktop/app/state.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/playlists.hpp"
#include "desktop/online/track_audio.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

inline constexpr std::string_view kPlaylistTaskFailed = "playlist task failed: ";
inline constexpr std::string_view kPlaylistRandomTaskFailed = "playlist random task failed: ";
inline constexpr std::string_view kPlaylistEmpty = "в плейлисте пока нет треков";
inline constexpr std::string_view kNoPlaylistTrackOpened = "ни один трек плейлиста не удалось открыть";

// One playlist entry made playable: its source key (kept in the listening
// log's map, not in the track), its audio file and the engine track.
struct PlaylistEntry {
  std::string key;
  std::filesystem::path path;
  audio_engine::Track track;
};

// The first offline copy (blacklisted ones left out) whose title and artist
// give `identity`.
std::optional<SavedTrack> find_offline_copy_by_identity(const AppDirs& app, std::string_view identity);

// An entry without key or video id is the offline copy of the same song,
// found or made by the resolver; an entry with a key plays the audio stored
// for it; otherwise its video is downloaded (a failure is one "[playlist] "
// line). Nothing when none of these gives audio.
std::optional<PlaylistEntry> playlist_track_to_entry(const platform::shell::AppHandle& app, const TrackSearch& search,
                                                     PlaylistTrack entry);

// Reads the playlist (and answers its texts) before it starts a play run, so
// that a playlist that cannot play stops no other run. Shuffles the copy
// uniformly when asked; with `one_track_only` the context ends with the
// track that plays.
base::Result<audio_engine::VoiceContext> start_playlist_run(const platform::shell::AppHandle& app,
                                                            std::shared_ptr<audio_engine::EngineHandle> engine,
                                                            const TrackSearch& search, std::string_view id,
                                                            bool shuffle, bool one_track_only,
                                                            PlaylistSlot& playlists = playlist_slot(),
                                                            base::Random& random = base::system_random());

platform::Task<base::Result<audio_engine::VoiceContext>> playlist_play(const platform::shell::AppHandle& app,
                                                                       AppState& state, std::string id, bool shuffle);
platform::Task<base::Result<audio_engine::VoiceContext>> playlist_random(const platform::shell::AppHandle& app,
                                                                         AppState& state, std::string id);

}  // namespace desktop
