// The Internet Archive: the audio files of the items its search found.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "catalogue/catalogue_answers.hpp"
#include "catalogue/parallel.hpp"

namespace desktop {

namespace {

// Bounds the second round: each item costs one request and one job, so a long search result leads
// to at most five of each.
constexpr std::size_t kMaxItems = 5;
// In seconds, so ten minutes; a file of exactly 600 still passes.
constexpr std::int64_t kLongestTrack = 600;

// ASCII letters and digits, dot, underscore and hyphen. None of these needs escaping in a path,
// which lets fetch_archive_item format an identifier straight into an address.
bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The parse result is dereferenced unchecked, so callers must pass a path that starts with a slash
// and forms a valid address.
platform::Url archive_url(std::string_view path) {
  return *platform::Url::parse(fmt::format("https://{}{}", kArchiveHost, path));
}

// Moves at past a run of digits and tells whether there was at least one.
bool digits(std::string_view s, std::size_t& at) {
  const std::size_t from = at;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
  return at > from;
}

// A decimal number: an optional sign, digits with an optional fraction (or a
// fraction alone), an optional exponent, and nothing else.
std::optional<double> parse_decimal(std::string_view s) {
  std::size_t at = 0;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
  // Remembers where the digits begin: std::from_chars does not accept a leading plus, so the sign
  // is skipped here and a minus is applied at the end.
  const std::size_t number = at;
  const bool whole = digits(s, at);
  bool fraction = false;
  if (at < s.size() && s[at] == '.') {
    ++at;
    fraction = digits(s, at);
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, while "." and an empty text do
  // not.
  if (!whole && !fraction) return std::nullopt;
  if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
    ++at;
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
    if (!digits(s, at)) return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data() + number, s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too small to hold is zero; too large is no length at all.
    const bool tiny = s.find("e-") != std::string_view::npos || s.find("E-") != std::string_view::npos;
    // "1e-999" becomes 0 and "1e999" becomes infinity, which parse_archive_length then refuses as
    // not finite.
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  // Reading s[0] is valid because an empty text has already returned above.
  return s[0] == '-' ? -value : value;
}

// Converting a double outside the integer's range is undefined in C++, so such values are pinned
// to the ends first. kLimit rounds to 2^63 as a double, hence the test with >=.
std::int64_t truncate_saturating(double v) {
  constexpr double kLimit = 9223372036854775807.0;
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

bool is_archive_name(std::string_view name) {
  // What the address would hold: "", "." and ".." name no file of their own.
  const std::string segment = platform::percent_encode_path_segment(name);
  return !segment.empty() && segment != "." && segment != "..";
}

// Folds the pieces in base 60. "1:02:03" goes 1, then 1*60+2 = 62, then 62*60+3 = 3723; "3:45.5"
// gives 3, then 180+45 = 225, with the fraction cut off.
std::optional<std::int64_t> parse_archive_length(std::string_view text) {
  std::int64_t total = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = text.find(':', from);
    const std::string_view piece = text.substr(from, colon == std::string_view::npos ? colon : colon - from);
    auto value = parse_decimal(piece);
    // An empty piece is no number, so "3:" and ":30" give nothing.
    if (!value || !std::isfinite(*value)) return std::nullopt;
    std::int64_t next = 0;
    // Checked arithmetic, since the text comes from outside and may hold any number of pieces; an
    // overflow yields no length.
    if (__builtin_mul_overflow(total, std::int64_t{60}, &next) ||
        __builtin_add_overflow(next, truncate_saturating(*value), &next))
      return std::nullopt;
    total = next;
    if (colon == std::string_view::npos) return total;
    from = colon + 1;
  }
}

std::optional<YoutubeHit> archive_item_track(const ArchiveFile& file, std::string_view identifier) {
  if (file.private_ == "true") return std::nullopt;
  // Matches by ending and by case, so "MP3" and "VBR MP3" pass but "mp3" does not.
  if (!file.format || file.format->size() < 3 || !file.format->ends_with("MP3")) return std::nullopt;
  if (!file.length) return std::nullopt;
  const auto secs = parse_archive_length(*file.length);
  if (!secs || *secs < 1 || *secs > kLongestTrack) return std::nullopt;
  if (!file.title || base::text::trim(*file.title).empty()) return std::nullopt;
  const std::optional<std::string>& artist = file.artist ? file.artist : file.creator;
  if (!artist || base::text::trim(*artist).empty()) return std::nullopt;
  if (!is_archive_name(identifier) || !is_archive_name(file.name)) return std::nullopt;

  platform::Url download = archive_url("/download/");
  // Pushed as separate segments instead of being formatted in, because the file name has not been
  // held to the identifier's narrow character set.
  download.push_path_segment(identifier);
  download.push_path_segment(file.name);
  const std::string address = download.href();
  // The id is a hash of the download address, so the same file gets the same id in every search.
  return make_catalogue_hit("ia-" + base::hex_lower(base::sha256(address)), *file.title, *artist, *secs,
                            archive_url(fmt::format("/services/img/{}", identifier)).href(), address);
}

std::vector<YoutubeHit> fetch_archive_item(std::string_view identifier, const CatalogueHttp& client) {
  // Both tests are needed: all_of is true for an empty identifier, and "." and ".." consist of
  // allowed characters.
  if (!std::all_of(identifier.begin(), identifier.end(), is_identifier_char) || !is_archive_name(identifier))
    return {};
  // The item's status is not consulted: a document that is no item decodes to nothing.
  auto body = client.get(archive_url(fmt::format("/metadata/{}", identifier)), {}, false);
  // Failures turn into an empty list, so one bad item does not cost the hits of the others.
  if (!body) return {};
  auto item = decode_catalogue_answer<ArchiveItem>(*body);
  if (!item) return {};
  std::vector<YoutubeHit> hits;
  for (const ArchiveFile& file : item->files) {
    if (auto hit = archive_item_track(file, identifier)) hits.push_back(std::move(*hit));
  }
  return hits;
}

std::vector<YoutubeHit> follow_archive_hits(const ArchiveSearch& found, const CatalogueHttp& client) {
  std::vector<std::function<std::vector<YoutubeHit>()>> jobs;
  for (const ArchiveDoc& doc : found.response.docs) {
    if (jobs.size() == kMaxItems) break;
    // The job borrows client and doc by reference, so both must outlive it; doc belongs to the
    // caller's search answer, not to this loop.
    jobs.push_back([&client, &doc] { return fetch_archive_item(doc.identifier, client); });
  }
  std::vector<YoutubeHit> hits;
  for (auto& item : run_in_parallel("catalogue-ia", std::move(jobs))) {
    // A job that produced no value is skipped; the remaining results are still added.
    if (!item) continue;
    for (YoutubeHit& hit : *item) hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace desktop
