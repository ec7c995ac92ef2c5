/*
 * Scans a folder for audio, gives each local file a key derived from its path and, where it can,
 * an analysed vibe, then hands the whole batch to the engine in one message and returns the
 * engine's reply. The same key serves the vibe analysis and the remembered track id, which ties
 * both to one file. import_music_folder runs all of this as a player task.
 */
#include "desktop/app/folder_import.hpp"

#include <fmt/format.h>

#include "audio_engine/catalog.hpp"
#include "base/fnv.hpp"
#include "base/text.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/library/track_provenance.hpp"
#include "desktop/taste/vibe_analysis.hpp"

namespace desktop {

namespace ae = audio_engine;

// The key depends on the lowercased path alone: paths that differ only in letter case share a key,
// and a file that is moved or renamed gets a new one. The hash is padded to 16 hex digits, so a
// hash of 0xab gives loc-00000000000000ab.
std::string local_library_key(const std::filesystem::path& path) {
  const std::string text = base::text::to_lowercase(base::text::from_utf8_lossy(path.native()));
  return fmt::format("loc-{:016x}", base::fnv1a_64(text));
}

base::Result<std::vector<ae::Track>> import_music_folder_into(const platform::shell::AppHandle& app,
                                                              const ae::EngineHandle& engine,
                                                              const std::string& folder) {
  std::vector<ae::ScannedEntry> scanned;
  ae::scan_library_dir(std::filesystem::path(folder), scanned);
  if (scanned.empty()) return base::fail(fmt::format("no supported audio files found in {}", folder));

  ae::EntryList entries;
  entries.reserve(scanned.size());
  for (auto& [track, source] : scanned) {
    if (const auto* file = source.get_if<ae::PlaybackSource::LocalFile>()) {
      const std::string key = local_library_key(file->path);
      // Without the models loaded, or while another analysis holds them,
      // the track keeps the scan's vibe.
      if (auto vibe = analyze_vibe(app, key, file->path, false)) track.vibe = *vibe;
      // This reads track.id, so it has to come before the track is moved into its entry below.
      remember_track_key(track.id, key);
    }
    entries.push_back(ae::LibraryEntry{std::move(track), std::move(source)});
  }
  return ae::request_engine<std::vector<ae::Track>>(engine, [&](ae::ReplySender<std::vector<ae::Track>> reply) {
    return ae::msg::AddEntries{std::move(reply), std::move(entries)};
  });
}

platform::Task<base::Result<std::vector<ae::Track>>> import_music_folder(const platform::shell::AppHandle& app,
                                                                         AppState& state, std::string folder) {
  return run_player_task(
      [app, engine = state.engine, folder = std::move(folder)] { return import_music_folder_into(app, *engine, folder); },
      kLibraryScanTaskFailed);
}

}  // namespace desktop
