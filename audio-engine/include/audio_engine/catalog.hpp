#pragma once
// The scan of a local music folder into engine tracks. Touches no engine
// state; runs on the caller's thread.
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "audio_engine/track.hpp"

namespace audio_engine {

using ScannedEntry = std::pair<Track, PlaybackSource>;

// Appends one entry per acceptable audio file below `folder`, depth first in
// the order the file system lists entries. Follows links; a folder already
// entered (same device and inode) is not entered again, so link loops end.
// Never fails: unreadable folders are passed over, unreadable files, files
// that are not regular ones (a FIFO, a device, a socket: never opened for
// reading) and files outside 1-10 minutes with one "[library] " line each.
// The system's /proc, /sys and /dev are never entered, one line each.
void scan_library_dir(const std::filesystem::path& folder, std::vector<ScannedEntry>& results);

// One file's track (tags, or the defaults) with a LocalFile source; none when
// the file is no regular file, cannot be read or its length is outside
// 60..600 s.
std::optional<ScannedEntry> read_library_file(const std::filesystem::path& path);

}  // namespace audio_engine
