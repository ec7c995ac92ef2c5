#pragma once
// The download of a chosen track reference into the local stores, and the
// featuring cut of artist texts before a search.
#include <cstddef>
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

inline constexpr std::string_view kNoTrackData = "нет данных трека";

// No service's id comes near this: the longest, an archive result's, is "ia-"
// and 64 hex digits. Keys name files, so a key with the download suffixes
// must stay a valid file name (255 bytes), and a far longer id would reach
// yt-dlp as an argument the system refuses.
inline constexpr std::size_t kMaxTrackIdBytes = 128;

// Why a reference whose audio is stored nowhere could not be fetched: a
// "youtube" reference without a way for its id and url (choose_audio_route),
// any other kind without its catalogue record ("нет данных трека"). Reads
// nothing but the reference.
base::Result<void> check_fetchable(const TrackRef& ref);

// Refuses a reference that could never be played before anything is
// queued, started or fetched: an id that is no file-name stem or longer than
// kMaxTrackIdBytes ("некорректный ключ трека"), or one that check_fetchable
// refuses while no audio is stored under its key. The disk is looked at
// only in that last case.
base::Result<void> check_track_ref(const TrackRef& ref, const AppDirs& app);

// The local audio file of a reference: a catalogue track that needs a match
// is replaced by its exact search match first; a file already stored under
// the key is taken; else a "youtube" reference is fetched into the audio
// cache and any other kind through its catalogue stream, stored as mp3, once
// check_fetchable lets it. A source credit the reference carries is then
// stored under the key.
base::Result<DownloadedTrack> download_track_ref(const TrackRef& ref, const AppDirs& app, const TrackSearch& search);

}  // namespace desktop
