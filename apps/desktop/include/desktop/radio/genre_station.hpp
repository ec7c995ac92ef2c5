#pragma once
// Music for a short request of the voice path: an internet-radio station for
// a genre, else Audius trending tracks or an Audius search for it, and
// catalogue streaming of the artist or song any other request names.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "base/result.hpp"
#include "desktop/online/streaming.hpp"
#include "desktop/radio/radio.hpp"

namespace desktop {

// ---- genre and artist streaming ----

// The genre name of a request that is one of the genre table's phrases:
// trimmed, lower-cased, "-" and "_" read as spaces, then compared whole.
std::optional<std::string_view> genre_for_request(std::string_view request);

// The text catalogue streaming searches for: the Latin name of a well-known
// artist when the trimmed, lower-cased request is one of its Russian forms,
// else the trimmed request as typed.
std::string artist_query_for_request(std::string_view request);

// Music for a short free-text request, or for none. A genre phrase (or no
// request): a radio station of that genre ("music" without a request), else
// the genre's (or all) Audius trending tracks, else an Audius search for the
// genre. A blank request: all trending tracks. Anything else: catalogue
// streaming of the artist or song it names. Answers the engine's reply or an
// error text that the caller logs before its own fallback.
base::Result<audio_engine::VoiceContext> stream_genre_request(const CatalogueClient& client,
                                                              const audio_engine::EngineHandle& engine,
                                                              std::optional<std::string_view> request,
                                                              const StreamingOptions& options = {});

// ---- internet radio for a genre ----

inline constexpr std::size_t kStationProbeLimit = 10;
inline constexpr std::uint32_t kStationMinimumBitrate = 64;

// The directory tag of a label: cut before its first ",", trimmed, lower-cased.
std::string station_tag(std::string_view label);

// A station worth probing: the directory's last check passed, the codec is
// "mp3" (any ASCII case, nothing more), at least 64 kbit/s, and a stream
// address that is not blank.
bool is_healthy_mp3_station(const RadioStation& station);

// Searches both directory mirrors at once for stations tagged with the
// label's tag, takes the first answer that holds healthy MP3 stations,
// probes up to ten of them (from the clock's rotation on) at once, and plays
// the first that answers as the track "<name>" by "Радио" in the label's
// genre. Fails with "radio catalogue unavailable: …" or "no <label> radio
// station started: …".
base::Result<audio_engine::VoiceContext> start_genre_station(const CatalogueClient& client,
                                                             const audio_engine::EngineHandle& engine,
                                                             std::string_view label,
                                                             const StreamingOptions& options = {});

}  // namespace desktop
