/*
 * Plays a list of wanted tracks by finding a match for each, resolving that match to a file and
 * handing the result to the engine. The resolve callback does the lookup and the loading, and
 * returns a second callable that registers the track when invoked. start_list_run drives the
 * callbacks under the run number taken at the start. The first failure is kept in shared state, so
 * that it can be reported if nothing plays.
 */
#include "desktop/app/track_resolver.hpp"

#include <fmt/format.h>

#include "desktop/app/commands.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/online/online_tracks.hpp"

namespace desktop {

namespace ae = audio_engine;

base::Result<ae::VoiceContext> run_play_resolver(const platform::shell::AppHandle& app,
                                                 std::shared_ptr<ae::EngineHandle> engine, const TrackSearch& search,
                                                 std::vector<OnlineTrack> tracks, MatchFinder find_match,
                                                 const LibraryKeyStores& stores) {
  // The run number is taken before the empty check, so even an empty list begins a new run.
  const std::uint64_t run = begin_play_run();
  if (tracks.empty()) return base::fail(std::string(kChartEmpty));

  // Moved into shared, read-only storage: the resolve callback keeps its own share and reads
  // tracks by position.
  auto list = std::make_shared<const std::vector<OnlineTrack>>(std::move(tracks));
  auto first_failure = std::make_shared<std::optional<std::string>>();
  const AppDirs dirs = app_dirs(app);
  ListRun resolver{
      .engine = engine,
      .run = run,
      .tracks = list->size(),
      .resolve = [app, dirs, search, list, find_match, stores](std::size_t position) -> base::Result<ResolvedTrack> {
        const OnlineTrack& wanted = (*list)[position];
        auto hit = find_match(wanted);
        // A missing match fails this position only, with a message naming the artist and title;
        // the next step words its own failure the same way.
        if (!hit) return base::fail(fmt::format("Не найдено точное совпадение: {} — {}", wanted.artist, wanted.title));
        auto resolved = resolve_youtube_candidate(dirs, search, *hit);
        if (!resolved) return base::fail(fmt::format("Не удалось загрузить: {} — {}", wanted.artist, wanted.title));
        // Registered only once the run still wants the track.
        return ResolvedTrack([app, stores, resolved = std::move(*resolved)] {
          ae::Track track = register_online_track(resolved.first, app, resolved.second, stores);
          return ae::LibraryEntry{std::move(track), ae::PlaybackSource{ae::PlaybackSource::BufferedFile{resolved.second}}};
        });
      },
      .failed_try = [first_failure](std::size_t, const std::string& failure) {
        // Only the first failure is stored. If track 0 has no match and track 1 fails to load, the
        // message about track 0 is the one reported.
        if (!*first_failure) *first_failure = failure;
      },
      .check_before_play = true,
      .queue_room = kResolverQueueRoom,
      .closing_tag = "[chart] ",
  };
  auto played = start_list_run(std::move(resolver));
  if (!played) return base::fail(std::move(played.error()));
  // The fallback text covers a run that ended with nothing played and no failure recorded.
  if (!*played) return base::fail(first_failure->value_or(std::string(kChartEmpty)));
  return std::move(**played);
}

platform::Task<base::Result<ae::VoiceContext>> play_tracks(const platform::shell::AppHandle& app, AppState& state,
                                                           std::vector<OnlineTrack> tracks) {
  return run_player_task(
      [app, engine = state.engine, search = catalogue_track_search(state.audius), tracks = std::move(tracks)] {
        return run_play_resolver(app, engine, search, tracks);
      },
      kChartTaskFailed);
}

}  // namespace desktop
