#pragma once
// The download of a chosen track reference into the local stores, and the
// featuring cut of artist texts before a search.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/online/track_audio.hpp"

namespace desktop {

// The text before its first featuring marker (" (feat.", " feat.", " (ft.",
// " ft.", " featuring ", ASCII letters compared without case), trimmed.
std::string strip_featuring(std::string_view text);

// A reference's audio file and the key it is stored under.
struct DownloadedTrack {
  std::filesystem::path path;
  // The reference's own key, or the match's when a catalogue track that
  // needed one was replaced: callers keep the track under this key.
  std::string key;
};

// The local audio file of a reference: a catalogue track that needs a match
// is replaced by its exact search match first; a file already stored under
// the key is taken; else a "youtube" reference is fetched into the audio
// cache and any other kind through its catalogue stream ("нет данных трека"
// without one), stored as mp3. A source credit the reference carries is then
// stored under the key.
base::Result<DownloadedTrack> download_track_ref(const TrackRef& ref, const AppDirs& app, const TrackSearch& search);

}  // namespace desktop
