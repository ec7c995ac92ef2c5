/*
 * Builds and summarises import lists and looks a track up among the blocked ones, keeping no state
 * between calls.
 */
#include "desktop/library/library_records.hpp"

#include <set>

#include "base/text.hpp"
#include "desktop/core/track_keys.hpp"

namespace desktop {

std::string serialize_import_list(const ImportList& job) { return base::json::to_string(job); }

ImportTrack new_import_track(std::size_t place, std::string_view artist, std::string_view title) {
  ImportTrack track;
  // Places count from 0 and indices from 1, so place 0 gets index 1.
  track.index = static_cast<std::uint32_t>(place + 1);
  // Trimming only decides whether the artist is blank; any other artist is stored as given, spaces
  // included.
  track.artist = base::text::trim(artist).empty() ? std::string(kUnknownImportArtist) : std::string(artist);
  track.title = std::string(title);
  track.folder = std::string(kMiscFolder);
  return track;
}

ImportSummary summarize_import_job(const ImportList& job, bool running) {
  ImportSummary summary{job.id, job.name, job.tracks.size(), 0, 0, 0, job.created_at, running};
  std::set<std::string_view> folders;
  for (const ImportTrack& track : job.tracks) {
    if (track.status == ImportStatus::Ready) ++summary.ready;
    if (track.status == ImportStatus::Failed) ++summary.failed;
    // The set holds views into job.tracks, so each distinct folder counts once and no string is
    // copied.
    folders.insert(track.folder);
  }
  summary.folders = folders.size();
  return summary;
}

// The first entry matching by key or by title and artist wins; the pointer refers into `blocked`,
// and null means no match.
const Blocked* find_same_track(std::span<const Blocked> blocked, const std::optional<std::string>& key,
                               std::string_view title, std::string_view artist) {
  const std::string identity = make_track_key(title, artist);
  for (const Blocked& entry : blocked) {
    if (key && entry.key && *key == *entry.key) return &entry;
    if (make_track_key(entry.title, entry.artist) == identity) return &entry;
  }
  return nullptr;
}

}  // namespace desktop
