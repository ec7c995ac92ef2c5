/*
 * Tries the tracks of a list as Audius streams and hands back the voice context of the one that
 * plays. A ListRun bundles the callbacks: one turns a position into a stream address, another
 * records why a track was passed over, and start_list_run drives them. The track list and the
 * notes sit behind shared pointers because the callbacks hold their own share of them. The task
 * version wraps the same work in run_player_task.
 */
#include "desktop/app/stream_list_play.hpp"

#include <fmt/format.h>

#include "desktop/app/commands.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/taste/library_runs.hpp"

namespace desktop {

namespace ae = audio_engine;

base::Result<ae::VoiceContext> play_stream_list_run(std::shared_ptr<AudiusClient> client,
                                                    std::shared_ptr<ae::EngineHandle> engine,
                                                    std::vector<OnlineTrack> tracks) {
  const std::uint64_t run = begin_play_run();
  auto list = std::make_shared<const std::vector<OnlineTrack>>(std::move(tracks));
  auto notes = std::make_shared<std::vector<std::string>>();
  ListRun stream_list{
      .engine = engine,
      .run = run,
      .tracks = list->size(),
      .resolve = [client, list](std::size_t position) -> base::Result<ResolvedTrack> {
        const OnlineTrack& track = (*list)[position];
        if (!client) return base::fail("Audius is not available");
        auto stream = resolve_audius_stream(*client, track);
        if (!stream) return base::fail(std::move(stream.error()));
        // Creating the engine track waits until this callable is invoked; up to here only the
        // stream address has been resolved.
        return ResolvedTrack([track, url = std::move(*stream)] {
          return ae::LibraryEntry{new_engine_track(track.title, track.artist, track.genre, track.artwork_url),
                                  audius_stream_source(url)};
        });
      },
      .failed_try = [list, notes](std::size_t position, const std::string& failure) {
        notes->push_back(fmt::format("{}: {}", (*list)[position].title, failure));
      },
      .max_tries = kStreamListTries,
      .play_failure_is_failed_try = true,
      .closing_tag = "[list] ",
  };
  auto played = start_list_run(std::move(stream_list));
  if (!played) return base::fail(std::move(played.error()));
  // Two layers are opened here: a failed result is an error of the run itself, while an empty
  // value means no track played, and only then are the notes reported.
  if (!*played) return base::fail(fmt::format("none of the tracks could be played: {}", fmt::join(*notes, " | ")));
  return std::move(**played);
}

platform::Task<base::Result<ae::VoiceContext>> play_stream_list(AppState& state, std::vector<OnlineTrack> tracks) {
  return run_player_task(
      [client = state.audius, engine = state.engine, tracks = std::move(tracks)] {
        // The lambda is not mutable, so its captured list is const and this call passes a copy.
        return play_stream_list_run(client, engine, tracks);
      },
      kListTaskFailed);
}

}  // namespace desktop
