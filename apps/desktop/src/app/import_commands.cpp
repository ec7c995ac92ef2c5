/*
 * Turns a stored import job into playback: the job is looked up by id, its tracks are narrowed to
 * those that are ready, in range and present in the audio cache, and the resulting entries go to
 * the engine in one request. vk_play runs this as a player task that owns copies of its arguments.
 */
#include "desktop/app/import_commands.hpp"

#include "desktop/app/commands.hpp"
#include "desktop/imports/vk_import.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/taste/library_runs.hpp"

namespace desktop {

namespace ae = audio_engine;

// The job's order is kept. A track that is not ready, has no key or has no cached file is skipped
// without an error, so the result may be shorter than the job, or empty. The start is compared
// with the track's own index, not its position in the vector: from 3 leaves out the tracks indexed
// 1 and 2.
std::vector<ae::LibraryEntry> select_import_playback(const std::vector<ImportTrack>& tracks, std::uint32_t from,
                                                     const std::optional<std::string>& folder, const AppDirs& app) {
  std::vector<ae::LibraryEntry> entries;
  for (const ImportTrack& track : tracks) {
    if (track.index < from || track.status != ImportStatus::Ready) continue;
    if (folder && track.folder != *folder) continue;
    if (!track.key) continue;
    auto path = find_cached_audio(app, *track.key);
    if (!path) continue;
    entries.push_back(ae::LibraryEntry{new_engine_track(track.title, track.artist, std::string(kImportGenre), track.thumbnail),
                                       ae::PlaybackSource{ae::PlaybackSource::BufferedFile{std::move(*path)}}});
  }
  return entries;
}

base::Result<ae::VoiceContext> play_import_job(const AppDirs& app, const ae::EngineHandle& engine, const std::string& id,
                                               const std::optional<std::string>& folder,
                                               std::optional<std::uint32_t> from_index) {
  auto job = find_import_job(app, id);
  if (!job) return base::fail(std::move(job.error()));
  // Without a given start, playback begins at index 1.
  auto entries = select_import_playback(job->tracks, from_index.value_or(1), folder, app);
  if (entries.empty()) return base::fail(std::string(kNoDownloadedImportTracks));
  return ae::request_play_entries(engine, std::move(entries));
}

platform::Task<base::Result<ae::VoiceContext>> vk_play(const platform::shell::AppHandle& app, AppState& state,
                                                       std::string id, std::optional<std::string> folder,
                                                       std::optional<std::uint32_t> from_index) {
  return run_player_task(
      [dirs = app_dirs(app), engine = state.engine, id = std::move(id), folder = std::move(folder), from_index] {
        return play_import_job(dirs, *engine, id, folder, from_index);
      },
      kVkPlaybackTaskFailed);
}

}  // namespace desktop
