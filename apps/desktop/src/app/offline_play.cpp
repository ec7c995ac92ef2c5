/*
 * Starts playback from the offline library in two ways. A list of keys is played from a chosen
 * position under a request generation, which lets a newer request be told from an older one, and
 * its context is then marked as bounded. A library run instead hands the saved copies, all of them
 * or just the named ones, to start_library_run together with the parts it works with. The commands
 * wrap both in player tasks that share ownership of the engine handle.
 */
#include "desktop/app/offline_play.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>

#include "desktop/app/commands.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/taste/taste.hpp"

namespace desktop {

namespace ae = audio_engine;

// The generation must be the one announced for this request. The follow-up command carries a test
// against the engine's current generation, so request 7 changes nothing once the counter reads 8.
// The result of that send is ignored, because the playback has already been answered.
base::Result<ae::VoiceContext> play_offline_keys(const platform::shell::AppHandle& app, const ae::EngineHandle& engine,
                                                 const std::vector<std::string>& keys, std::size_t start,
                                                 std::uint64_t generation, const LibraryKeyStores& stores) {
  auto played = play_library_keys(app, engine, keys, start, generation, stores);
  if (!played) return played;
  // PlayFrom already left these flags; this only matters for a context that
  // changed since, and then only while it is still this request's.
  (void)ae::send_engine_command(
      engine, ae::msg::Guarded{[current = engine.generation, generation] { return current->load() == generation; },
                               std::make_unique<ae::EngineCommand>(
                                   ae::msg::SetBoundedContext{.bounded = true, .filling = false})});
  return played;
}

platform::Task<base::Result<ae::VoiceContext>> play_offline_list(const platform::shell::AppHandle& app,
                                                                 AppState& state, std::vector<std::string> keys,
                                                                 std::optional<std::uint64_t> start_index) {
  // Both steps happen before the task is handed over. Two quick requests are thus numbered in the
  // order they were made, whichever task gets to run first.
  end_play_runs();
  const std::uint64_t generation = announce_new_request(*state.engine);
  // A position past what a list can hold is past its end too.
  const auto start = static_cast<std::size_t>(std::min<std::uint64_t>(start_index.value_or(0), SIZE_MAX));
  return run_player_task(
      [app, engine = state.engine, keys = std::move(keys), start, generation] {
        return play_offline_keys(app, *engine, keys, start, generation);
      },
      kOfflinePlaybackTaskFailed);
}

platform::Task<base::Result<ae::VoiceContext>> play_offline(const platform::shell::AppHandle& app, AppState& state,
                                                            std::string key) {
  // A single track is a list of one, so it also ends earlier runs and takes a new generation.
  return play_offline_list(app, state, {std::move(key)}, 0);
}

LibraryRunParts default_library_run_parts() {
  LibraryRunParts parts;
  parts.pick = pick_taste_tracks;
  return parts;
}

base::Result<ae::VoiceContext> play_library_run_body(const platform::shell::AppHandle& app,
                                                     std::shared_ptr<const ae::EngineHandle> engine,
                                                     const std::vector<std::string>& keys, LibraryRunParts parts) {
  auto offline = list_offline_tracks(app_dirs(app));
  if (!offline) return base::fail(std::move(offline.error()));
  std::vector<SavedTrack> copies = std::move(*offline);
  // No keys means the whole offline library, not an empty run.
  if (!keys.empty()) {
    // The keys work as a set: their order and repeats have no effect, and a key without a saved
    // copy is ignored. Keys b, a, a keep the copies a and b in the order the offline list has
    // them.
    const std::unordered_set<std::string> wanted(keys.begin(), keys.end());
    std::erase_if(copies, [&](const SavedTrack& c) { return !wanted.contains(c.key); });
  }
  auto started = start_library_run(app, std::move(engine), std::move(copies), std::move(parts));
  // A run that could not start comes back as no value and is turned into an error for the caller.
  if (!started) return base::fail(std::string(kNothingInLibrary));
  return std::move(*started);
}

platform::Task<base::Result<ae::VoiceContext>> play_library_run(const platform::shell::AppHandle& app,
                                                                AppState& state, std::vector<std::string> keys) {
  return run_player_task(
      [app, engine = state.engine, keys = std::move(keys)] { return play_library_run_body(app, engine, keys); },
      kLibraryRunTaskFailed);
}

}  // namespace desktop
