#pragma once
// Online streaming: playing the first playable of a few Audius candidates
// and the Audius tracks trending this week. The catalogue matching and
// streaming of an artist or song is catalogue/catalogue_streaming.hpp, the
// internet-radio station and the whole short request radio/genre_station.hpp.
//
// Every stage runs on the caller's thread and blocks; the stages that ask
// several hosts or candidates at once start one detached worker thread per
// item. Each worker sends exactly one message on an unbounded channel and
// ends; the stage waits for the messages with a deadline renewed before each
// receive and drops its receiving end when it is done, so that late answers
// are lost in the workers' failed sends. Nothing waits for such a thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/channel.hpp"
#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "desktop/catalogue/audius.hpp"
#include "desktop/catalogue/catalogue_streaming.hpp"
#include "desktop/core/track_ref.hpp"

namespace desktop {

// ---- what the stages share ----

// Where a list of n equal alternatives starts: the part of the wall-clock
// time below the second, in nanoseconds, modulo n; 0 before 1970 or for
// fewer than two alternatives.
std::size_t clock_rotation(std::size_t n, const base::Clock& clock);

// ---- the online list player ----

inline constexpr std::size_t kOnlineCandidateLimit = 8;

// Plays the first of the candidates, in list order, whose stream resolves
// and which the engine accepts, under a play run of its own that it takes
// before it looks at the list (so even an empty list stops older runs). All
// of the first 8 are resolved at once; the wait ends when the first playable
// one in list order is known, when every worker has answered, or after 6 s,
// and once any stream is known each further wait lasts at most 500 ms. A
// run superseded meanwhile plays nothing and answers the engine's state with
// an empty message. Fails with "no online tracks to play" or "none of the
// online tracks could be played: <title>: <why> | …".
base::Result<audio_engine::VoiceContext> play_online_tracks(const CatalogueClient& client,
                                                            const audio_engine::EngineHandle& engine,
                                                            std::vector<OnlineTrack> candidates,
                                                            const StreamingOptions& options = {});

// Starts one resolved online track now, under the run's guard: the engine
// track comes from its title, artist, genre and artwork, the source is the
// stream address. Also the per-track step of stream lists.
base::Result<audio_engine::VoiceContext> play_stream_track(const audio_engine::EngineHandle& engine,
                                                           const OnlineTrack& track, const std::string& stream_url,
                                                           std::uint64_t run);

// ---- Audius trending ----

// This week's trending tracks (24), for one genre (trimmed; blank means all
// genres) or for all, from the first Audius base that answers whole, the
// second only when the first fails. An empty list is an answer. Fails with
// "Audius catalog failed: <base>: <why> | <base>: <why>".
base::Result<std::vector<OnlineTrack>> fetch_audius_trending(const AudiusClient& client,
                                                             std::optional<std::string_view> genre);

// ---- playing a list of streaming candidates ----

// Plays one of the candidates with play_online_tracks, after leaving out
// those equal (ASCII case folded) to the current track in title and artist,
// and, with `rotate`, starting the list at the clock's rotation. Fails with
// "no streamable online tracks found for <request>" ("trending music" when
// there is no request) when none is left.
base::Result<audio_engine::VoiceContext> play_streaming_candidates(const CatalogueClient& client,
                                                                   const audio_engine::EngineHandle& engine,
                                                                   std::vector<OnlineTrack> candidates, bool rotate,
                                                                   std::optional<std::string_view> request,
                                                                   const StreamingOptions& options = {});

}  // namespace desktop
