#pragma once
// The catalogue search: one source at a time (the video site and SoundCloud
// through yt-dlp, the Internet Archive, Jamendo, Wikimedia Commons and a
// configured Funkwhale server), scored against the query and an expected
// duration, ranked, cut to eight and cached; the check of the free sources'
// download addresses; and the search over all sources with one result per song.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/catalogue/youtube_search.hpp"
#include "platform/http.hpp"
#include "platform/url.hpp"

namespace desktop {

// The most a catalogue or directory service's JSON answer may hold: one
// search reads many at once, and none of them is near this long.
inline constexpr std::size_t kCatalogueReplyLimit = std::size_t{4} << 20;

// The most entries a memory of answers keeps, as the search cache does.
inline constexpr std::size_t kAnswerMemoryEntries = 256;

// Stores `value` under `key` in a memory of answers that expire after
// `lifetime`: the expired ones go first, then the oldest while the memory is
// full, so that it never outgrows kAnswerMemoryEntries.
template <class Map, class Value, class StoredAt>
void remember_bounded(Map& memory, const std::string& key, Value value, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::duration lifetime, StoredAt stored_at) {
  std::erase_if(memory, [&](const auto& entry) { return now - stored_at(entry.second) >= lifetime; });
  while (memory.size() >= kAnswerMemoryEntries && !memory.contains(key)) {
    auto oldest = std::min_element(memory.begin(), memory.end(), [&](const auto& a, const auto& b) {
      return stored_at(a.second) < stored_at(b.second);
    });
    memory.erase(oldest);
  }
  memory.insert_or_assign(key, std::move(value));
}

inline constexpr std::string_view kEmptyQuery = "Пустой запрос";
inline constexpr std::string_view kNothingFound = "Ничего не найдено";

// "YouTube", "SoundCloud", "Internet Archive", "Jamendo", "Wikimedia Commons",
// "Funkwhale": the first part of a catalogue cache key.
std::string_view catalogue_source_label(CatalogueSource source);

// The expected duration of the wanted track; none and 0 mean the same.
using ExpectedDuration = std::optional<std::uint64_t>;

// ---- scoring ----

// The query once normalised for the scoring of a whole list.
struct CatalogueQuery {
  std::string text;                // normalize_search_text of the query
  std::vector<std::string> words;  // its words in order, repeats kept
  std::string padded;              // the text with a space at each end
};
CatalogueQuery prepare_catalogue_query(std::string_view query);

// Sets the hit's confidence (0 to 100) and match kind against the query.
void score_catalogue_hit(YoutubeHit& hit, const CatalogueQuery& query, ExpectedDuration expected);

// Drops repeated ids (the first stays), scores, sorts best first (ties keep
// the source's order) and keeps eight.
std::vector<YoutubeHit> rank_catalogue_hits(std::vector<YoutubeHit> hits, std::string_view query,
                                            ExpectedDuration expected);

// ---- the catalogue's HTTP client ----

inline constexpr std::string_view kCatalogueUserAgent = "Tavilune/0.1";
inline constexpr std::chrono::seconds kCatalogueTimeLimit{7};

// The texts a catalogue request fails with. They never hold the address.
inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kSendError = "error sending request";
inline constexpr std::string_view kBodyError = "request or response body error";
inline constexpr std::string_view kDecodeError = "error decoding response body";

// "HTTP status client error (404 Not Found)" for 400 to 499, "HTTP status
// server error (...)" from 500 on.
std::string http_status_error_text(int status);

// The blocking client of one catalogue search, shared by its worker threads:
// the user agent "Tavilune/0.1" and a time limit to the answer's head, then
// the same limit again for its body.
class CatalogueHttp {
 public:
  explicit CatalogueHttp(std::chrono::milliseconds time_limit);

  // The body of the answer. With `check_status`, a status from 400 to 599
  // fails with its text and the body is not read. A header value that cannot
  // be sent fails with "builder error" before anything is sent.
  base::Result<std::string> send(platform::http::Request request, bool check_status = true) const;
  base::Result<std::string> get(const platform::Url& url, platform::http::Headers headers = {},
                                bool check_status = true) const;

  const platform::http::ClientOptions& options() const { return client_.options(); }

 private:
  platform::http::Client client_;
};

// The client of one search, with the 7 s limit. Building it cannot fail here.
CatalogueHttp build_catalogue_client();

// Reads a whole answer body as T; a body that does not decode fails with
// "error decoding response body".
template <class T>
base::Result<T> decode_catalogue_answer(std::string_view body) {
  auto decoded = base::json::from_str<T>(body);
  if (!decoded) return base::fail(std::string(kDecodeError));
  return std::move(*decoded);
}

// ---- one source ----

// "{label}|{normalised query}|{expected seconds or 0}".
std::string catalogue_cache_key(CatalogueSource source, std::string_view trimmed_query, ExpectedDuration expected);

// The keys of searches that found nothing in the last 120 s, at most 64.
class EmptySearches {
 public:
  explicit EmptySearches(const base::Clock& clock = base::system_clock()) : clock_(clock) {}
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::uint64_t kMemorySecs = 120;

  // Whether `key` found nothing less than 120 s ago. A poisoned lock
  // answers no.
  bool recent(std::string_view key);
  // Sweeps old keys, makes room, and remembers `key` now. Nothing on a
  // poisoned lock.
  void remember(std::string key);

 private:
  std::uint64_t age_secs(std::chrono::steady_clock::time_point at) const;
  const base::Clock& clock_;
  base::Mutex<std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>>> entries_;
};

// The process-wide memory of searches that found nothing.
EmptySearches& recent_empty_searches();

// What one catalogue search works with; tests bring their own.
struct CatalogueContext {
  SearchCache& cache = search_cache();
  EmptySearches& empty = recent_empty_searches();
  BlacklistSlot& blacklist = blacklist_slot();
};

// One source: the cache, the memory of empty searches, the source's requests
// (three shortened tries for the two yt-dlp sources), the ranking. One to
// eight hits, or "Ничего не найдено" and the other failure texts.
base::Result<std::vector<YoutubeHit>> search_catalogue(CatalogueSource source, std::string_view query,
                                                       ExpectedDuration expected, const CatalogueContext& context = {});

// search_catalogue without the blacklisted hits and, for Commons, the hits
// under confidence 40. May be empty.
base::Result<std::vector<YoutubeHit>> search_catalogue_unblocked(CatalogueSource source, std::string_view query,
                                                                 ExpectedDuration expected,
                                                                 const CatalogueContext& context = {});

// ---- download addresses ----

// Whether a free source's file address may be fetched directly: https on the
// file host of the source that the key names (Commons and the Archive under
// their download paths, Jamendo on any host of its domain). Every other key
// answers no.
bool is_trusted_download_url(std::string_view source_key, std::string_view url);

// Where a redirect may send the download of a stored track's audio, by its
// cache key: an Audius stream ("au-") only to a public https host, a free
// source's file ("yt-" and a source key) only to the hosts of that source
// (the Archive's files live on its subdomains). None, so anywhere, for
// other keys.
std::function<bool(const platform::Url&)> audio_redirect_rule(std::string_view cache_key);

// ---- the Funkwhale server ----

// TAVILUNE_FUNKWHALE_URL when it is an https address of a server's root:
// no user, no query, no fragment, no path below "/". Read at every call.
std::optional<platform::Url> funkwhale_base_url();

// A GET of `address` carrying TAVILUNE_FUNKWHALE_TOKEN, trimmed, as a bearer
// credential when one is set. Its redirects stay on the address's origin.
platform::http::Request funkwhale_request(const platform::Url& address);

// Whether `candidate` is a listen address of the server at `base`: its
// origin, no user, the path "/api/v2/listen/<uuid>/" and one query pair
// "upload=<uuid>".
bool is_same_origin(const platform::Url& base, const platform::Url& candidate);

// ---- all sources ----

// One result per song: the first of each artist-and-title search key stays
// where it is; ten at most.
std::vector<YoutubeHit> keep_one_per_song(std::vector<YoutubeHit> hits);

// The search over all six sources with one result per song, ten at most: the
// online search of the front end. Its failures are the search's own.
base::Result<std::vector<YoutubeHit>> search_all_sources_dedup(std::string_view query, ExpectedDuration expected);

// The quoted search terms of the Internet Archive request (16 at most).
std::vector<std::string> archive_search_terms(std::string_view query);
// The words of the Commons request (16 at most), joined by spaces.
std::string commons_search_text(std::string_view query);

}  // namespace desktop
