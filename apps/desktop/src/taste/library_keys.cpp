/*
 * Plays a list of library keys from a chosen position. play_library_keys loads the recording ids
 * and the offline copies up front, then calls library_key_to_track until the walk is used up,
 * which turns keys into engine entries and skips those that have no copy or audio. The walk also
 * collects analysis jobs for tracks without a stored vibe and notes which track the start key
 * became. The engine is asked to play only after the whole list is built and the start is known to
 * be in it.
 */
#include "desktop/taste/library_keys.hpp"

#include <utility>

#include "desktop/core/play_runs.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/library/track_provenance.hpp"
#include "desktop/taste/library_runs.hpp"

namespace desktop {

namespace ae = audio_engine;

namespace {

// Every source key's recording, in one query over the whole table. A stored
// id that is no UUID fails the read with the parser's text.
base::Result<std::unordered_map<std::string, base::Uuid>> read_recording_map(const platform::shell::AppHandle& app) {
  auto data = app.data_dir();
  if (!data) return base::fail(std::move(data.error()));
  auto db = open_library_db(*data);
  if (!db) return base::fail(std::move(db.error()));
  std::unordered_map<std::string, base::Uuid> recordings;
  auto read = db->for_each("SELECT source_key, recording_id FROM source_recordings",
                           [&](const base::sqlite::Row& row) -> base::Result<void> {
                             auto key = row.get<std::string>(0);
                             if (!key) return base::fail(std::move(key.error()));
                             auto text = row.get<std::string>(1);
                             if (!text) return base::fail(std::move(text.error()));
                             auto id = base::Uuid::parse(*text);
                             if (!id) return base::fail(std::move(id.error()));
                             // If a source key comes up in more than one row, the last row read
                             // wins.
                             recordings.insert_or_assign(std::move(*key), *id);
                             return base::ok();
                           });
  if (!read) return base::fail(std::move(read.error()));
  return recordings;
}

}  // namespace

// Works as an iterator: each call moves walk.next on and returns the next playable entry, or
// nullopt once the keys are used up. For keys A, B, C with no copy of B, the calls give A, C,
// nullopt.
std::optional<ae::LibraryEntry> library_key_to_track(LibraryKeyWalk& walk) {
  while (walk.next < walk.keys.size()) {
    // The position advances before any check, so a skipped key is not looked at again.
    const std::string& key = walk.keys[walk.next++];
    auto copy = walk.offline.find(key);
    if (copy == walk.offline.end()) continue;
    // A listed copy may have lost its audio file; such a key is skipped like an unlisted one.
    auto audio = find_cached_audio(walk.dirs, key);
    if (!audio) continue;
    const SavedTrack& saved = copy->second;
    ae::Track track = new_engine_track(saved.title, saved.artist, std::string(kLibraryTrackGenre), saved.thumbnail);
    track.source_key = key;
    if (auto recording = walk.recordings.find(key); recording != walk.recordings.end()) {
      track.recording_id = recording->second;
    }
    // A stored vibe replaces the one new_engine_track derived from the genre. Without one the
    // derived vibe stays for this play and the track is queued for analysis.
    if (auto vibe = vibe_for_key(walk.app, key, walk.vibes)) {
      track.vibe = *vibe;
    } else {
      // The path is copied here because the entry below takes the original.
      walk.vibe_jobs.push_back(VibeJob{key, *audio});
    }
    // A start key listed twice starts at its last occurrence.
    if (key == walk.start_key) walk.start_track = track.id;
    // The track id is new for each entry, so this link is what leads from a playing track back to
    // its library key.
    remember_track_key(track.id, key);
    return ae::LibraryEntry{std::move(track), ae::PlaybackSource{ae::PlaybackSource::BufferedFile{std::move(*audio)}}};
  }
  return std::nullopt;
}

base::Result<ae::VoiceContext> play_library_keys(const platform::shell::AppHandle& app, const ae::EngineHandle& engine,
                                                 const std::vector<std::string>& keys, std::size_t start,
                                                 std::optional<std::uint64_t> generation,
                                                 const LibraryKeyStores& stores) {
  // Rejects an empty list too, as 0 >= 0, so keys[start] below is always in range.
  if (start >= keys.size()) return base::fail(std::string(kBadListPosition));
  // A caller without a generation gets its number here, before the slower table and file reads.
  const std::uint64_t request = generation ? *generation : announce_new_request(engine);

  auto recordings = read_recording_map(app);
  if (!recordings) return base::fail(std::move(recordings.error()));
  const AppDirs dirs = app_dirs(app);
  auto copies = list_offline_tracks(dirs, *stores.blacklist);
  if (!copies) return base::fail(std::move(copies.error()));
  std::unordered_map<std::string, SavedTrack> offline;
  offline.reserve(copies->size());
  for (SavedTrack& copy : *copies) {
    // The key is copied out first because the whole record is moved in the same call.
    std::string key = copy.key;
    offline.insert_or_assign(std::move(key), std::move(copy));
  }

  LibraryKeyWalk walk{.app = app,
                      .dirs = dirs,
                      .vibes = *stores.vibes,
                      .keys = keys,
                      .offline = offline,
                      .recordings = *recordings,
                      .start_key = keys[start]};
  ae::EntryList entries;
  while (auto entry = library_key_to_track(walk)) entries.push_back(std::move(*entry));
  // Comes before the checks below, so the analysis jobs are handed over even when this play then
  // fails.
  stores.analyse(app, std::move(walk.vibe_jobs));

  if (entries.empty()) return base::fail(std::string(kNotInOfflineLibrary));
  // Other tracks could play, but the one asked for cannot: the call fails instead of starting
  // elsewhere.
  if (!walk.start_track) return base::fail(std::string(kStartFileUnavailable));
  // Skipped keys shift positions, so the start is found again by track id: keys A, B, C with start
  // 2 and B missing give entries A, C and position 1. The loop ends because start_track is set
  // only for an entry that was returned.
  std::size_t position = 0;
  while (entries[position].track.id != *walk.start_track) ++position;
  return ae::request_play_from(engine, std::move(entries), position, request);
}

}  // namespace desktop
