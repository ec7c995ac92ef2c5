#pragma once
// The recordings of a MusicBrainz recording search (/ws/2/recording, JSON),
// and the rule that turns one recording into a usable length for a track.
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

// A recording accepted for a wanted track.
struct MusicBrainzMatch {
  std::string artist;
  std::string title;
  std::uint64_t length_secs = 0;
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
