#pragma once
// The search result: the one record of every search (the video site,
// SoundCloud and the free-music catalogues), which source a result or key
// comes from, and how well it fits.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "desktop/core/track_ref.hpp"

namespace desktop {

// The source of a catalogue search. The numbers are fixed: they are the
// source's small number wherever one is stored or compared.
enum class CatalogueSource : std::uint8_t {
  Youtube = 0,
  Soundcloud = 1,
  Archive = 2,
  Jamendo = 3,
  Commons = 4,
  Funkwhale = 5,
};

inline constexpr std::array kCatalogueSources = {CatalogueSource::Youtube, CatalogueSource::Soundcloud,
                                                 CatalogueSource::Archive, CatalogueSource::Jamendo,
                                                 CatalogueSource::Commons, CatalogueSource::Funkwhale};

// The source of a result id or track key from its prefix: "sc-", "ia-",
// "jm-", "wc-", "fw-"; every other key (the video site's "yt-", "au-",
// "loc-", none) is the video site.
CatalogueSource source_kind_from_key(std::string_view key);

// How well a result fits the query: "variant" marks another version of the
// song (live, remix, a reaction video ...).
enum class MatchKind : std::uint8_t { Exact, Similar, Variant };

// One playable search result. `duration` is the display text, `duration_secs`
// the length (0 when unknown), `confidence` 0 to 100 once scored.
struct YoutubeHit {
  std::string id;
  std::string title;
  std::string artist;
  std::string duration;
  std::int64_t duration_secs = 0;
  std::string thumbnail;
  std::string url;
  std::uint32_t confidence = 0;
  MatchKind match_kind = MatchKind::Similar;
  std::uint64_t views = 0;
  std::optional<SourceCredit> source_credit;
  friend bool operator==(const YoutubeHit&, const YoutubeHit&) = default;
};

// The catalogue's candidates are the same record.
using MatchCandidate = YoutubeHit;

// "3:45" below an hour, "1:02:05" from an hour on, "" for 0 or less.
std::string duration_text(std::int64_t secs);

// A free-catalogue result: the values as given, the duration text of
// `duration_secs`, unscored.
YoutubeHit make_catalogue_hit(std::string id, std::string title, std::string artist, std::int64_t duration_secs,
                              std::string thumbnail, std::string url);

}  // namespace desktop

// ---- JSON forms ----

template <>
struct base::json::Enum<desktop::CatalogueSource> {
  static constexpr std::string_view name = "CatalogueSource";
  static constexpr std::array values = {
      named("youtube", desktop::CatalogueSource::Youtube),   named("soundcloud", desktop::CatalogueSource::Soundcloud),
      named("archive", desktop::CatalogueSource::Archive),   named("jamendo", desktop::CatalogueSource::Jamendo),
      named("commons", desktop::CatalogueSource::Commons),   named("funkwhale", desktop::CatalogueSource::Funkwhale),
  };
};

template <>
struct base::json::Enum<desktop::MatchKind> {
  static constexpr std::string_view name = "MatchKind";
  static constexpr std::array values = {
      named("exact", desktop::MatchKind::Exact),
      named("similar", desktop::MatchKind::Similar),
      named("variant", desktop::MatchKind::Variant),
  };
};

// Written to the front end only; an absent credit leaves its key out.
template <>
struct base::json::Record<desktop::YoutubeHit> {
  static constexpr std::string_view name = "YoutubeHit";
  static constexpr auto fields = std::tuple{
      field("id", &desktop::YoutubeHit::id),
      field("title", &desktop::YoutubeHit::title),
      field("artist", &desktop::YoutubeHit::artist),
      field("duration", &desktop::YoutubeHit::duration),
      field("duration_secs", &desktop::YoutubeHit::duration_secs),
      field("thumbnail", &desktop::YoutubeHit::thumbnail),
      field("url", &desktop::YoutubeHit::url),
      field("confidence", &desktop::YoutubeHit::confidence),
      field("match_kind", &desktop::YoutubeHit::match_kind),
      field("views", &desktop::YoutubeHit::views),
      field("source_credit", &desktop::YoutubeHit::source_credit).or_default().skip_none(),
  };
};
