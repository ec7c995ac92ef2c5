#pragma once
// Adding a local music folder to the engine's catalog: the folder's scan, the
// library key and vibe of every file found, and one merge into the catalog.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/handle.hpp"
#include "audio_engine/track.hpp"
#include "base/result.hpp"
#include "desktop/app/state.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

inline constexpr std::string_view kLibraryScanTaskFailed = "library scan task failed: ";

// "loc-" and the 16 lower-case hex digits of FNV-1a over the path as UTF-8
// (broken bytes as U+FFFD), lower-cased: paths that differ only in letter
// case share one key.
std::string local_library_key(const std::filesystem::path& path);

// Scans `folder` as given, gives each file's track its stored or analysed
// vibe (the analysis never waits long for the models) and its key in the
// listening log's map, and merges them all into the catalog in one request.
// The catalog after the merge, or "no supported audio files found in
// {folder}" when the scan found nothing, or the engine request's text.
// Importing a folder again adds its files again, under new ids.
base::Result<std::vector<audio_engine::Track>> import_music_folder_into(const platform::shell::AppHandle& app,
                                                                        const audio_engine::EngineHandle& engine,
                                                                        const std::string& folder);

platform::Task<base::Result<std::vector<audio_engine::Track>>> import_music_folder(
    const platform::shell::AppHandle& app, AppState& state, std::string folder);

}  // namespace desktop
