#pragma once
// What a job's downloaded tracks can become: copies under a folder the
// listener names (one sub-folder per job folder, numbered file names), and
// the library playlist "import-<id>" that later saves of the job keep in step.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/library/playlists.hpp"

namespace desktop {

inline constexpr std::string_view kExportTaskFailed = "export task failed: ";
inline constexpr std::string_view kExportDestNotAbsolute = "папка для экспорта должна быть задана полным путём: «{}»";
inline constexpr std::string_view kImportPlaylistTooLong = "В плейлисте может быть не более {} треков";
inline constexpr std::size_t kImportPlaylistLimit = 2000;

// One file or folder name: the characters Windows refuses and control
// characters become "_", white space and trailing full stops are cut, at
// most 110 characters and 250 bytes are kept, cut on a character boundary;
// "_" when nothing is left.
std::string sanitize_file_name(std::string_view text);

// The file name a ready track is copied under: its index padded to the
// width of the job's track count (at least 3), " - ", artist, " - ", title,
// and the extension of its stored file ("m4a" without one); the whole name
// within 250 bytes.
std::string export_file_name(const ImportTrack& track, std::size_t track_count, const std::filesystem::path& audio);

// Copies every ready track whose file is stored into
// <dest>/<job name>/<track folder>/, replacing files of the same name; the
// number of files copied. A `dest` that is no absolute path is refused.
base::Result<std::uint64_t> vk_export(const AppDirs& app, const std::string& id, const std::string& dest);

// Makes the job's playlist "import-<id>" with one entry per track; an
// existing one is left as it is. Its id.
base::Result<std::string> vk_save_playlist(const AppDirs& app, const std::string& id, const Library& library = {});

// The job's playlist "import-<id>" in the locked store; null without one.
Playlist* find_import_playlist(PlaylistStore& store, std::string_view job_id);

// The entry of a job track in a playlist.
PlaylistTrack import_playlist_track(const ImportTrack& track, std::uint64_t added_at);

}  // namespace desktop
