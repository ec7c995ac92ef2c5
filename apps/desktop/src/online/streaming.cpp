/*
 * Plays the first track of an online list that can be streamed. play_streaming_candidates leaves
 * out what is playing now, may rotate the list, and passes it to play_online_tracks. There, one
 * worker per candidate resolves its stream address, and answers are gathered in slots by list
 * position, so that list order and not speed decides what plays first. A run number taken at the
 * start lets a newer play request win over this one.
 */
#include "desktop/online/streaming.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/taste/library_runs.hpp"
#include "catalogue/streaming_parts.hpp"
#include "platform/url.hpp"

namespace desktop {

namespace ae = audio_engine;
namespace http = platform::http;
namespace http_errors = audio_engine::http_errors;
using namespace streaming_parts;

// Uses the part of the clock below one second as a cheap varying start. With 123456789 ns and 10
// items the result is 9. Lists of fewer than two items and times before 1970 give 0, which also
// avoids a division by zero.
std::size_t clock_rotation(std::size_t n, const base::Clock& clock) {
  const std::int64_t ns = clock.now_unix_ns();
  if (n < 2 || ns < 0) return 0;
  return static_cast<std::size_t>(ns % 1'000'000'000) % n;
}

// ---- the online list player ----

namespace {

// A worker's answer for the candidate at `position`.
struct Resolution {
  OnlineTrack track;
  // Answers arrive in any order, and this index puts each one into its own slot.
  std::size_t position = 0;
  base::Result<std::string> stream_url;
};

void stream_resolution_worker(OnlineTrack track, std::size_t position, CatalogueClient client,
                              ae::mpsc::Sender<Resolution> sender) {
  auto stream_url = resolve_audius_stream(*client, track);
  (void)sender.send(Resolution{std::move(track), position, std::move(stream_url)});
}

}  // namespace

// Goes through the guarded play call with the caller's run number, so each attempt is tied to the
// run that asked for it.
base::Result<ae::VoiceContext> play_stream_track(const ae::EngineHandle& engine, const OnlineTrack& track,
                                                 const std::string& stream_url, std::uint64_t run) {
  return play_entry_guarded(engine, run, new_engine_track(track.title, track.artist, track.genre, track.artwork_url),
                            audius_stream_source(stream_url));
}

base::Result<ae::VoiceContext> play_online_tracks(const CatalogueClient& client, const ae::EngineHandle& engine,
                                                  std::vector<OnlineTrack> candidates,
                                                  const StreamingOptions& options) {
  // Taken before the slow work, so that a request made while the addresses are being resolved can
  // be recognised below. Even an empty list starts a new run.
  const std::uint64_t run = begin_play_run();
  if (candidates.size() > kOnlineCandidateLimit) candidates.resize(kOnlineCandidateLimit);
  if (candidates.empty()) return base::fail("no online tracks to play");

  auto [sender, receiver] = ae::mpsc::channel<Resolution>();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // The candidate is copied into the worker, not moved, because the failure answer below still
    // needs it when the worker can't start.
    auto started = start_worker("stream-resolve", [track = candidates[i], i, client, sender]() mutable {
      stream_resolution_worker(std::move(track), i, std::move(client), std::move(sender));
    });
    // A candidate whose worker cannot start fails like one that cannot resolve.
    if (!started) (void)sender.send(Resolution{candidates[i], i, base::fail(started.error())});
  }
  { auto dropped = std::move(sender); }

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + options.timings.list_deadline;
  std::vector<std::optional<Resolution>> slots(candidates.size());
  bool found = false;
  std::size_t best = 0;
  while (true) {
    const Clock::time_point now = Clock::now();
    // Before the first success only the overall deadline counts. After it, each further answer
    // restarts the shorter grace period, but never beyond that deadline.
    const Clock::time_point limit = found ? std::min(deadline, now + options.timings.list_grace) : deadline;
    if (now >= limit) break;
    std::optional<Resolution> message;
    if (receive_until(receiver, limit, message) != ae::mpsc::RecvStatus::Value) break;
    const std::size_t position = message->position;
    const bool resolved = message->stream_url.has_value();
    slots[position] = std::move(message);
    if (resolved) {
      // The lowest position wins: if 4 resolves first and 1 later, best falls from 4 to 1. With
      // best at 0 the range checked below is empty, so the loop ends at once.
      best = found ? std::min(best, position) : position;
      found = true;
    }
    if (!found) continue;
    // Done once every candidate before the first playable one has answered.
    if (std::all_of(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(best),
                    [](const auto& slot) { return slot.has_value(); }))
      break;
  }

  // The wait may have been long, so a newer run is checked for before anything is sent to the
  // engine.
  if (auto superseded = answer_if_superseded(engine, run)) return std::move(*superseded);

  std::vector<std::string> failures;
  // Goes through the slots in list order. Candidates that gave no answer in time are skipped and
  // leave no entry in the final error.
  for (std::optional<Resolution>& slot : slots) {
    if (!slot) continue;
    const OnlineTrack& track = slot->track;
    if (!slot->stream_url) {
      base::log("[stream] ", "skipping unavailable track {} ({}): {}", track.title, track.provider_id,
                slot->stream_url.error());
      failures.push_back(fmt::format("{}: {}", track.title, slot->stream_url.error()));
      continue;
    }
    auto reply = play_stream_track(engine, track, *slot->stream_url, run);
    if (reply) return reply;
    // The next attempt at this track resolves its stream afresh.
    if (auto memory = client->stream_urls.lock()) (*memory)->erase(track.provider_id);
    failures.push_back(fmt::format("{}: {}", track.title, reply.error()));
  }
  return base::fail(fmt::format("none of the online tracks could be played: {}", join(failures, " | ")));
}

// ---- Audius trending ----

base::Result<std::vector<OnlineTrack>> fetch_audius_trending(const AudiusClient& client,
                                                             std::optional<std::string_view> genre) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"app_name", std::string(kAudiusAppName)}, {"time", "week"}, {"limit", "24"}};
  // A missing genre and a blank one mean the same: no genre parameter is sent, and the list covers
  // all genres.
  if (genre) {
    const std::string_view trimmed = base::text::trim(*genre);
    if (!trimmed.empty()) pairs.emplace_back("genre", std::string(trimmed));
  }
  const std::string query = platform::form_urlencoded_serialize(pairs);
  return fetch_audius_tracks(client, fmt::format("/tracks/trending?{}", query), "Audius catalog failed");
}

// ---- playing a list of streaming candidates ----

base::Result<ae::VoiceContext> play_streaming_candidates(const CatalogueClient& client, const ae::EngineHandle& engine,
                                                         std::vector<OnlineTrack> candidates, bool rotate,
                                                         std::optional<std::string_view> request,
                                                         const StreamingOptions& options) {
  // What plays now is no new music; without the engine's state nothing is left out.
  if (auto state = ae::request_player_state(engine); state && state->current_track) {
    const ae::Track& current = *state->current_track;
    // Title and artist must both match, ignoring ASCII case, so another song by the same artist
    // stays in the list.
    std::erase_if(candidates, [&](const OnlineTrack& track) {
      return base::text::eq_ignore_ascii_case(track.title, current.title) &&
             base::text::eq_ignore_ascii_case(track.artist, current.artist);
    });
  }
  if (candidates.empty())
    return base::fail(fmt::format("no streamable online tracks found for {}", request ? *request : "trending music"));
  if (rotate) {
    // Filtering is done first, so the rotation is worked out from the tracks that are left. With 5
    // tracks and a start of 3 the order becomes 3, 4, 0, 1, 2.
    const std::size_t start = clock_rotation(candidates.size(), clock_of(options));
    std::rotate(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(start), candidates.end());
  }
  return play_online_tracks(client, engine, std::move(candidates), options);
}

}  // namespace desktop
