// Wikimedia Commons and Jamendo: the freely licensed audio files their
// searches list, kept only where the file comes from the source's own host.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "catalogue/catalogue_answers.hpp"

namespace desktop {

namespace {

// Written in lower case and without the dot, the form the extension has when it is compared with
// them.
constexpr std::array<std::string_view, 6> kCommonsExtensions = {"ogg", "oga", "wav", "mp3", "opus", "flac"};
constexpr std::string_view kFilePrefix = "File:";

// Halves round away from zero, so 2.5 gives 3. The limit is 2^63 as a double: casting a value that
// large to int64 is undefined, so it is cut to the largest int64 instead. NaN passes the
// comparison, so the caller must rule it out first.
std::int64_t rounded_seconds(double secs) {
  const double r = std::round(secs);
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(r);
}

}  // namespace

// One flag follows whether the scan is between angle brackets, and characters there are dropped. A
// closing bracket is dropped even without an opening one, and an opening bracket that is not
// closed drops the rest of the text.
std::string clean_html_text(std::string text) {
  std::string plain;
  plain.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) plain += c;
  }
  // Runs after the tags are gone, so decoded text is not scanned for brackets. Only these two
  // entities are decoded; others stay as written.
  plain = base::text::replace_all(base::text::replace_all(plain, "&amp;", "&"), "&nbsp;", " ");
  // Splitting and joining also trims the ends and turns each run of whitespace into one space.
  return fmt::format("{}", fmt::join(base::text::split_whitespace(plain), " "));
}

// A null result means that the page is left out of the list; it is not an error for the whole
// answer. Only the first imageinfo entry is considered.
std::optional<YoutubeHit> commons_page_result(CommonsPage page) {
  if (page.imageinfo.empty()) return std::nullopt;
  CommonsAudio& audio = page.imageinfo.front();
  auto file = platform::Url::parse(audio.url);
  if (!file) return std::nullopt;
  // The query goes before the address is checked and stored, so the address that passes the check
  // below is the very one the hit carries.
  file->set_query(std::nullopt);
  const std::string& path = file->path();
  // The last dot of the whole path is taken. If it lies in a directory name, the extension
  // contains a slash and fails the list below.
  const auto dot = path.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string extension = base::text::to_ascii_lowercase(std::string_view(path).substr(dot + 1));
  // The type and the extension must both pass. Ogg files may be reported under application/ogg,
  // outside the audio/ group, hence the extra case.
  if (!audio.mime.starts_with("audio/") && audio.mime != "application/ogg") return std::nullopt;
  if (std::find(kCommonsExtensions.begin(), kCommonsExtensions.end(), extension) == kCommonsExtensions.end())
    return std::nullopt;
  if (!page.pageid) return std::nullopt;
  // The download check and the hit must use the same key; page 123 gives wc-123.
  const std::string key = fmt::format("wc-{}", *page.pageid);
  auto description = platform::Url::parse(audio.descriptionurl);
  if (!description) return std::nullopt;
  if (!is_trusted_download_url(key, file->href())) return std::nullopt;
  if (description->scheme() != "https" || description->host() != kCommonsApiHost) return std::nullopt;
  const auto& license = audio.extmetadata.license_short_name;
  // A licence name is required because it goes into the credit, and one of only whitespace counts
  // as missing. The artist is optional and may end up empty.
  if (!license || base::text::trim(license->value).empty()) return std::nullopt;
  const auto& credited = audio.extmetadata.artist;
  std::string artist = credited ? clean_html_text(credited->value) : std::string();
  // The limit applies before rounding, so 0.9 is refused although it would round to 1. The finite
  // check also keeps NaN out of rounded_seconds.
  if (!audio.duration || !std::isfinite(*audio.duration) || *audio.duration < 1.0) return std::nullopt;
  if (!page.title.starts_with(kFilePrefix)) return std::nullopt;
  // This view points into page.title, which has to stay unchanged until the title is copied out.
  // File:My_song.ogg ends as the title My song.
  const std::string_view name = std::string_view(page.title).substr(kFilePrefix.size());
  const auto stem_end = name.rfind('.');
  if (stem_end == std::string_view::npos) return std::nullopt;
  std::string title(name.substr(0, stem_end));
  std::replace(title.begin(), title.end(), '_', ' ');

  // The artist is copied here because the credit on the next line takes the string itself by move.
  YoutubeHit hit = make_catalogue_hit(key, std::move(title), artist, rounded_seconds(*audio.duration), "", file->href());
  hit.source_credit = SourceCredit{std::move(artist), license->value, description->href()};
  return hit;
}

base::Result<std::vector<YoutubeHit>> parse_commons_response(std::string_view body) {
  auto answer = decode_catalogue_answer<CommonsResponse>(body);
  if (!answer) return base::fail(answer.error());
  if (answer->error) return base::fail(fmt::format("Wikimedia Commons: {}", answer->error->code));
  // An answer without a query part gives an empty list, not a failure.
  std::vector<CommonsPage> pages = answer->query ? std::move(answer->query->pages) : std::vector<CommonsPage>{};
  // The service's own ranking; pages without a place come last.
  std::stable_sort(pages.begin(), pages.end(), [](const CommonsPage& a, const CommonsPage& b) {
    return a.index.value_or(std::numeric_limits<std::uint32_t>::max()) <
           b.index.value_or(std::numeric_limits<std::uint32_t>::max());
  });
  std::vector<YoutubeHit> hits;
  for (CommonsPage& page : pages) {
    // Pages are taken in sorted order and refused ones skipped, so the hits keep the ranking
    // without gaps.
    if (auto hit = commons_page_result(std::move(page))) hits.push_back(std::move(*hit));
  }
  return hits;
}

// Both the source's own permission flag and the address check must pass. The key joins jm- and the
// track id, and the check and the hit share it.
std::optional<YoutubeHit> jamendo_track_result(const JamendoTrack& track) {
  const std::string key = "jm-" + track.id;
  if (!track.audiodownload_allowed) return std::nullopt;
  if (!is_trusted_download_url(key, track.audiodownload)) return std::nullopt;
  return make_catalogue_hit(key, track.name, track.artist_name, track.duration, track.image, track.audiodownload);
}

base::Result<std::vector<YoutubeHit>> parse_jamendo_response(std::string_view body) {
  auto answer = decode_catalogue_answer<JamendoResponse>(body);
  if (!answer) return base::fail(answer.error());
  // A nonzero code fails the whole answer, even if it also carries results.
  if (answer->headers.code != 0) return base::fail(fmt::format("Jamendo вернул ошибку {}", answer->headers.code));
  std::vector<YoutubeHit> hits;
  for (const JamendoTrack& track : answer->results) {
    if (auto hit = jamendo_track_result(track)) hits.push_back(std::move(*hit));
  }
  return hits;
}

}  // namespace desktop
