#pragma once
// The recordings of a MusicBrainz recording search (/ws/2/recording, JSON),
// the rule that turns one recording into a usable length for a track, and
// the search text the service is asked with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace desktop {

struct MusicBrainzArtist {
  std::string name;
  friend bool operator==(const MusicBrainzArtist&, const MusicBrainzArtist&) = default;
};

struct MusicBrainzRecording {
  std::string title;
  std::vector<MusicBrainzArtist> artist_credit;  // "artist-credit", in answer order
  std::optional<std::uint64_t> length;           // milliseconds
  friend bool operator==(const MusicBrainzRecording&, const MusicBrainzRecording&) = default;
};

// The whole answer of a recording search.
struct MusicBrainzResponse {
  std::vector<MusicBrainzRecording> recordings;
};

inline constexpr std::string_view kMusicBrainzHost = "musicbrainz.org";
inline constexpr std::string_view kMusicBrainzRecordingPath = "/ws/2/recording";
// The service asks every client to name a way to reach its makers.
inline constexpr std::string_view kMusicBrainzContact = "https://tavilune.app/source";
inline constexpr std::string_view kMusicBrainzUserAgentFormat = "Tavilune/0.1.6 ({})";

// Every character that is no letter or digit becomes one blank, so no
// quote or operator of the search syntax survives; nothing is trimmed.
std::string musicbrainz_query_text(std::string_view text);

// A recording accepted for a wanted track.
struct MusicBrainzMatch {
  std::string artist;
  std::string title;
  std::uint64_t duration_secs = 0;
  friend bool operator==(const MusicBrainzMatch&, const MusicBrainzMatch&) = default;
};

// The recording's first credited artist and its title, as an identity key
// (artist first), must equal `wanted_key`, and it must carry a length; the
// match then has the recording's own texts and the length in whole seconds.
std::optional<MusicBrainzMatch> match_musicbrainz_recording(std::string_view wanted_key,
                                                            MusicBrainzRecording recording);

}  // namespace desktop

template <>
struct base::json::Record<desktop::MusicBrainzArtist> {
  using T = desktop::MusicBrainzArtist;
  static constexpr std::string_view name = "MusicBrainzArtist";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
  };
};

template <>
struct base::json::Record<desktop::MusicBrainzRecording> {
  using T = desktop::MusicBrainzRecording;
  static constexpr std::string_view name = "MusicBrainzRecording";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{
      field("title", &T::title),
      field("artist-credit", &T::artist_credit),
      field("length", &T::length),
  };
};

template <>
struct base::json::Record<desktop::MusicBrainzResponse> {
  using T = desktop::MusicBrainzResponse;
  static constexpr std::string_view name = "MusicBrainzResponse";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{
      field("recordings", &T::recordings),
  };
};
