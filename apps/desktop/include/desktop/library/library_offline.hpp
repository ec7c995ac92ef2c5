#pragma once
// Offline copies and source credits: the audio cache and offline folders, the
// offline entries with their audio files, and the credits of freely licensed
// tracks.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/library/library_records.hpp"

namespace platform::shell {
class AppHandle;
}

namespace desktop {

// The application's two folders, asked afresh on every call like the shell's
// path resolver.
struct AppDirs {
  std::function<base::Result<std::filesystem::path>()> data_dir;
  std::function<base::Result<std::filesystem::path>()> cache_dir;
};
AppDirs app_dirs(const platform::shell::AppHandle& app);

struct AudioDirs {
  std::filesystem::path cache;    // <cache dir>/audio-hq-v2
  std::filesystem::path offline;  // <data dir>/offline
};

// Both folders, created when missing (the cache folder and the audio
// cache in it for the owner alone).
base::Result<AudioDirs> resolve_audio_dirs(const AppDirs& app);

// The cache folder and the audio cache in it, when an earlier version left
// them open to others, narrowed to the owner; a failure is logged.
void narrow_cache_folders(const AppDirs& app);
// The extension when it is one of the seven audio extensions (case counts).
std::optional<std::string> audio_file_extension(const std::filesystem::path& path);
// The offline entries whose audio file exists, newest first.
base::Result<std::vector<SavedTrack>> load_offline_entries(const AppDirs& app);
// Copies the key's cached audio into the offline folder (unless it is there
// already), gives the key its recording and writes the entry.
base::Result<void> save_offline_track(const AppDirs& app, const SavedTrack& track);
// Copies through a ".pin-<uuid>" sibling that is flushed and moved into place;
// no temporary file stays after a failure.
base::Result<void> copy_file_into_place(const std::filesystem::path& source, const std::filesystem::path& destination);
base::Result<void> upsert_offline_entry(const std::filesystem::path& data_dir, std::string_view key,
                                        const SavedTrack& entry);
// Deletes the entry's row, then its files in the offline folder.
base::Result<void> remove_offline_entry(const AppDirs& app, std::string_view key);
base::Result<std::optional<SourceCredit>> read_source_credit(const std::filesystem::path& data_dir,
                                                             std::string_view key);
// Stores the credit unless the same one is stored already.
base::Result<void> save_source_credit(const AppDirs& app, std::string_view key, const SourceCredit& credit);

inline constexpr std::string_view kInvalidTrackKey = "некорректный ключ трека";

}  // namespace desktop
