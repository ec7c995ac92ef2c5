/*
 * Decides whether two tracks are the same by comparing letters and digits only, ignoring case;
 * find_same_track takes either an equal key or an equal artist-title identity.
 */
#include "desktop/online/youtube_search.hpp"

#include "base/text.hpp"

namespace desktop {

std::string normalize_match_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : base::text::code_points(text)) {
    if (base::text::is_alphanumeric(c)) out += base::text::char_to_lowercase(c);
  }
  return out;
}

// "A-B" with "Song (Live)" gives "ab|songlive"; normalizing strips '|', so the separator stays
// unambiguous.
std::string make_track_key(std::string_view title, std::string_view artist) {
  std::string key = normalize_match_key(artist);
  key += '|';
  key += normalize_match_key(title);
  return key;
}

// The result points into `blocked`; null means no match.
const Blocked* find_same_track(std::span<const Blocked> blocked, const std::optional<std::string>& key,
                               std::string_view title, std::string_view artist) {
  const std::string identity = make_track_key(title, artist);
  for (const Blocked& entry : blocked) {
    if (key && entry.key && *key == *entry.key) return &entry;
    if (make_track_key(entry.title, entry.artist) == identity) return &entry;
  }
  return nullptr;
}

}  // namespace desktop
