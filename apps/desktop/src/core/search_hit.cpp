/*
 * Fills catalogue hits, whose duration is kept both as seconds and as text, and reads a track's
 * catalogue from the prefix of its key.
 */
#include "desktop/core/search_hit.hpp"

#include <fmt/format.h>

namespace desktop {

std::string duration_text(std::int64_t secs) {
  // An unknown or zero length gives an empty text, not "0:00".
  if (secs <= 0) return {};
  if (secs < 3600) return fmt::format("{}:{:02}", secs / 60, secs % 60);
  // 3725 seconds give "1:02:05": 3725 / 60 is 62 minutes, of which % 60 leaves 2.
  return fmt::format("{}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
}

YoutubeHit make_catalogue_hit(std::string id, std::string title, std::string artist, std::int64_t duration_secs,
                              std::string thumbnail, std::string url) {
  YoutubeHit hit;
  hit.id = std::move(id);
  hit.title = std::move(title);
  hit.artist = std::move(artist);
  hit.duration = duration_text(duration_secs);
  hit.duration_secs = duration_secs;
  hit.thumbnail = std::move(thumbnail);
  hit.url = std::move(url);
  return hit;
}

CatalogueSource source_kind_from_key(std::string_view key) {
  const auto dash = key.find('-');
  // Only a first dash right after two characters marks a prefix: "sc-5" is Soundcloud, while
  // "abc-5" or a key with no dash falls back to Youtube.
  if (dash != 2) return CatalogueSource::Youtube;
  const std::string_view prefix = key.substr(0, 2);
  if (prefix == "sc") return CatalogueSource::Soundcloud;
  if (prefix == "ia") return CatalogueSource::Archive;
  if (prefix == "jm") return CatalogueSource::Jamendo;
  if (prefix == "wc") return CatalogueSource::Commons;
  if (prefix == "fw") return CatalogueSource::Funkwhale;
  return CatalogueSource::Youtube;
}

}  // namespace desktop
