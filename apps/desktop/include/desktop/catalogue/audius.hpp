#pragma once
// The Audius catalogue: its text search, the reading of its track lists, and
// the resolution of a track's playable stream address on several hosts at
// once, remembered per track for 300 s.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/track.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_records.hpp"
#include "platform/http.hpp"

namespace desktop {

// The two API bases, tried in this order: the main public endpoint (the one
// stored tracks without a base fall back to), then a discovery node.
inline constexpr std::array<std::string_view, 2> kAudiusApiBases = {
    kAudiusApiBase,
    "https://discoveryprovider.audius.co/v1",
};
inline constexpr std::string_view kAudiusAppName = "Tavilune";

inline constexpr std::string_view kAudiusUserAgent = "Tavilune/0.1";
inline constexpr std::chrono::seconds kAudiusConnectTimeout{4};
inline constexpr std::chrono::seconds kAudiusRequestTimeout{12};

inline constexpr std::chrono::seconds kStreamUrlLifetime{300};

// The limits of the calls, one place so that tests can shorten them.
struct AudiusTimings {
  std::chrono::milliseconds search{6000};      // one search request, whole
  std::chrono::milliseconds probe{5000};       // one stream probe, to the final head
  std::chrono::milliseconds probe_wait{5500};  // each wait for the next probe answer
};

// The limits above, or longer ones for a test build's patient run.
AudiusTimings default_audius_timings();

// A stream address found for a track, and when.
struct StreamUrl {
  std::string url;
  std::chrono::steady_clock::time_point at;
};

// The client of the Audius catalogue, shared by its search and its stream
// resolution; built once by the setup step and held for the life of the
// process. Any number of threads use it at once.
struct AudiusClient {
  // Track id → the last stream address found; entries are replaced, never
  // removed.
  base::Mutex<std::map<std::string, StreamUrl>> stream_urls;
  platform::http::Client client;
  AudiusTimings timings;
  const base::Clock& clock;

  explicit AudiusClient(const base::Clock& clock = base::system_clock(), AudiusTimings timings = default_audius_timings());
};

// ---- the answer of /tracks/search and /tracks/trending ----

struct AudiusArtwork {
  std::optional<std::string> small;  // "150x150"
  std::optional<std::string> large;  // "480x480"
};

struct AudiusUser {
  std::string name;
};

struct AudiusTrack {
  std::string id;
  std::string title;
  AudiusUser user;
  std::optional<std::string> genre;
  std::optional<std::uint64_t> duration;
  std::optional<AudiusArtwork> artwork;
  bool is_stream_gated = false;
};

struct AudiusSearchResponse {
  std::vector<AudiusTrack> data;
};

// The playable tracks of an answer, in its order: stream-gated ones and
// those the blacklist rejects (as "au-<id>", title, artist) are left out.
// Every track carries `base` as its api_base.
std::vector<OnlineTrack> parse_audius_tracks(AudiusSearchResponse response, std::string_view base,
                                             BlacklistSlot& blacklist = blacklist_slot());

// Asks the first base for `target` (a path and query, "/tracks/…?…"), and the
// second only when the first fails; an empty list from the first is the
// answer. A reply longer than the JSON limit fails like a broken exchange.
// When both fail: "<failure>: <base>: <failure> | <base>: <failure>".
base::Result<std::vector<OnlineTrack>> fetch_audius_tracks(const AudiusClient& client, std::string_view target,
                                                            std::string_view failure,
                                                            BlacklistSlot& blacklist = blacklist_slot());

// Searches the first base, and the second only when the first fails; an
// empty list from the first is the answer. When both fail:
// "Audius search failed: <base>: <failure> | <base>: <failure>".
base::Result<std::vector<OnlineTrack>> search_audius(const AudiusClient& client, std::string_view query,
                                                     std::uint32_t limit,
                                                     BlacklistSlot& blacklist = blacklist_slot());

// ---- stream resolution ----

// Whether a host named by a record or by the web may be asked for Audius
// audio: https with a DNS name, never this machine or a numeric address.
// Probes, stream downloads and the engine's playing of a resolved stream
// follow redirects only to such hosts.
using platform::http::is_public_https;

// The engine's source for a resolved stream address.
audio_engine::PlaybackSource audius_stream_source(std::string url);

// The hosts a resolution probes, in order: the artwork's host (only an
// https address with a DNS name), the track's own api_base, then the two
// API bases, each once.
std::vector<std::string> audius_stream_candidates(const OnlineTrack& track);

// The address the track's stream endpoint redirects to, from the memory
// while it is under 300 s old, else from the first of the candidate hosts,
// probed at once, to answer. "failed to resolve Audius stream: …" lists the
// failures in the order they came.
base::Result<std::string> resolve_audius_stream(AudiusClient& client, const OnlineTrack& track);

}  // namespace desktop

template <>
struct base::json::Record<desktop::AudiusArtwork> {
  using T = desktop::AudiusArtwork;
  static constexpr std::string_view name = "AudiusArtwork";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{
      field("150x150", &T::small),
      field("480x480", &T::large),
  };
};

template <>
struct base::json::Record<desktop::AudiusUser> {
  using T = desktop::AudiusUser;
  static constexpr std::string_view name = "AudiusUser";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
  };
};

template <>
struct base::json::Record<desktop::AudiusTrack> {
  using T = desktop::AudiusTrack;
  static constexpr std::string_view name = "AudiusTrack";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("title", &T::title),
      field("user", &T::user),
      field("genre", &T::genre),
      field("duration", &T::duration),
      field("artwork", &T::artwork),
      field("is_stream_gated", &T::is_stream_gated).or_default(),
  };
};

template <>
struct base::json::Record<desktop::AudiusSearchResponse> {
  using T = desktop::AudiusSearchResponse;
  static constexpr std::string_view name = "AudiusSearchResponse";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{
      field("data", &T::data),
  };
};
