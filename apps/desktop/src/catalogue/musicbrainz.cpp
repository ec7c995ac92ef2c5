/*
 * Accepts a MusicBrainz recording as a match only when its title and first credited artist give
 * exactly the wanted track key, and reduces free text to plain words for a query.
 */
#include "desktop/catalogue/musicbrainz.hpp"

#include "base/text.hpp"
#include "desktop/core/track_keys.hpp"

namespace desktop {

std::optional<MusicBrainzMatch> match_musicbrainz_recording(std::string_view wanted_key,
                                                            MusicBrainzRecording recording) {
  if (recording.artist_credit.empty()) return std::nullopt;
  std::string& artist = recording.artist_credit.front().name;
  // The identity key of (artist, title) is the track key of (title, artist).
  if (make_track_key(recording.title, artist) != wanted_key) return std::nullopt;
  if (!recording.length) return std::nullopt;
  return MusicBrainzMatch{std::move(artist), std::move(recording.title), *recording.length / 1000};
}

std::string musicbrainz_query_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : base::text::code_points(text)) {
    // Punctuation could act as query syntax, so each such code point becomes one space: "AC/DC"
    // gives "AC DC".
    if (base::text::is_alphanumeric(c)) {
      base::text::append_utf8(out, c);
    } else {
      out += ' ';
    }
  }
  return out;
}

}  // namespace desktop
