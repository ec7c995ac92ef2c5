/*
 * Answers a spoken music request by trying three ways in turn: a catalogue search that starts the
 * first track it can resolve, a genre stream, and last the engine's own handling of the command. A
 * successful search also hands the leftover hits to a radio worker that carries the run on. The
 * run number is taken before the search, so a request overtaken by a newer one returns that one's
 * answer and does not fall back over it.
 */
#include "desktop/radio/voice_query.hpp"

#include <fmt/format.h>

#include <deque>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/online/online_tracks.hpp"
#include "desktop/radio/genre_station.hpp"

namespace desktop {

namespace ae = audio_engine;

namespace {

// Both bounds are inclusive: 60 and 600 seconds pass.
bool playable_match(const MatchCandidate& hit) {
  return hit.match_kind != MatchKind::Variant && hit.duration_secs >= 60 && hit.duration_secs <= 600 &&
         !detect_title_variant(hit.title) && hit.artist != "Unknown";
}

// The search path: an answer, or the failure the fallback starts from.
base::Result<ae::VoiceContext> search_and_play(const RadioServices& services, std::string_view query,
                                               std::uint64_t run, const RadioParts& parts) {
  const ae::EngineHandle& engine = *services.engine;
  auto found = search_catalogue_unblocked(CatalogueSource::Youtube, query, std::nullopt, parts.catalogue);
  if (!found) return base::fail(std::move(found.error()));
  std::deque<MatchCandidate> pool;
  for (auto& hit : *found) {
    if (playable_match(hit)) pool.push_back(std::move(hit));
  }
  ResolvedCandidate resolved;
  MatchCandidate started;
  // Hits are tried in the order the search gave them. Each is popped before it is resolved, so the
  // ones that failed do not reach the radio's pool later.
  while (!pool.empty() && !resolved) {
    started = std::move(pool.front());
    pool.pop_front();
    resolved = resolve_radio_candidate(services, parts, started);
  }
  // Also reached when no hit was playable at all; the failure sends play_voice_query on to the
  // genre stream.
  if (!resolved) return base::fail(fmt::format("Не нашла, что включить по запросу «{}»", query));
  // Searching and resolving take time in which a newer request may have begun, so this is asked
  // before the track is registered or played.
  if (auto superseded = answer_if_superseded(engine, run)) return std::move(*superseded);

  auto& [ref, audio] = *resolved;
  ae::Track track = register_online_track(ref, services.app, audio);
  auto reply = play_entry_guarded(engine, run, std::move(track),
                                  ae::PlaybackSource{ae::PlaybackSource::BufferedFile{audio}});
  if (!reply) return reply;
  (void)send_guarded(engine, run, ae::msg::SetEndless{true});
  // The shared pointer keeps the lambda copyable. The flow is moved out when the worker runs, so
  // the lambda must run only once.
  auto flow = std::make_shared<RadioFlow>(RadioFlow{
      .run_number = run,
      .services = services,
      .pool = std::vector<MatchCandidate>(std::make_move_iterator(pool.begin()), std::make_move_iterator(pool.end())),
      .seeds = {},
      .recent_ids = {started.id},
      .placed_keys = {make_track_key(started.title, started.artist)},
      .known = new_known_tracks(),
      .source_label = std::nullopt,
      .known_relaxed = false,
      .parts = parts,
  });
  start_radio_worker(parts, "", [flow] { run_radio_flow(std::move(*flow)); });
  return reply;
}

}  // namespace

base::Result<ae::VoiceContext> play_voice_query(const platform::shell::AppHandle& app, const CatalogueClient& client,
                                                std::shared_ptr<const ae::EngineHandle> engine,
                                                const ae::MusicCommand& command, std::optional<std::string_view> query,
                                                const RadioParts& parts) {
  // Without a query there is nothing to search for, and the genre stream is the first attempt.
  if (query) {
    const std::uint64_t run = begin_play_run();
    RadioServices services{app, engine, client};
    auto played = search_and_play(services, *query, run, parts);
    if (played) return played;
    // A newer request has the player now: falling back would play over it.
    if (auto superseded = answer_if_superseded(*engine, run); superseded && *superseded)
      return std::move(**superseded);
    // Logged here because a fallback that works returns success and this error would otherwise be
    // lost.
    base::log("[voice] ", "search playback failed: {}", played.error());
  }
  auto streamed = stream_genre_request(client, *engine, query, parts.streaming);
  if (streamed) return streamed;
  base::log("[voice] ", "online playback failed: {}", streamed.error());
  auto ran = ae::request_run_command(*engine, command);
  if (ran) return ran;
  // Carries both errors, since the caller sees only this last result.
  return base::fail(fmt::format("online playback failed: {}; offline fallback failed: {}", streamed.error(),
                                ran.error()));
}

}  // namespace desktop
