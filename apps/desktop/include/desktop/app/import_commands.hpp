#pragma once
// Playing an import job: its ready tracks, or one folder's, from a given
// track on, as one new play context of buffered local files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/handle.hpp"
#include "audio_engine/track.hpp"
#include "base/result.hpp"
#include "desktop/app/state.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_records.hpp"
#include "platform/runtime.hpp"

namespace desktop {

inline constexpr std::string_view kNoDownloadedImportTracks = "нет скачанных треков для воспроизведения";
inline constexpr std::string_view kVkPlaybackTaskFailed = "vk playback task failed: ";
inline constexpr std::string_view kImportGenre = "ВКонтакте";

// The engine entries of the ready tracks from index `from` on (of `folder`
// only, when given, byte for byte) whose file is stored, in list order.
std::vector<audio_engine::LibraryEntry> select_import_playback(const std::vector<ImportTrack>& tracks,
                                                               std::uint32_t from,
                                                               const std::optional<std::string>& folder,
                                                               const AppDirs& app);

base::Result<audio_engine::VoiceContext> play_import_job(const AppDirs& app, const audio_engine::EngineHandle& engine,
                                                         const std::string& id, const std::optional<std::string>& folder,
                                                         std::optional<std::uint32_t> from_index);

platform::Task<base::Result<audio_engine::VoiceContext>> vk_play(const platform::shell::AppHandle& app,
                                                                 AppState& state, std::string id,
                                                                 std::optional<std::string> folder,
                                                                 std::optional<std::uint32_t> from_index);

}  // namespace desktop
