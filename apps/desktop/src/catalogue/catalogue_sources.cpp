/*
 * Searches one outside music source at a time and turns its answer into a ranked list of hits. A
 * search first looks in the cache and in the shared memory of searches that found nothing; if
 * neither answers, search_source hands it to the request function of the chosen source. Archive,
 * Jamendo and Commons send theirs through CatalogueHttp, whose errors are fixed texts or a status
 * line, while YouTube and SoundCloud go through the yt-dlp runner. Ranked hits are cached before
 * the blacklist is applied. The last part decides which addresses a download may start from and
 * which redirects it may follow.
 */
#include "desktop/catalogue/catalogue_sources.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_set>

#include "base/text.hpp"
#include "catalogue/catalogue_answers.hpp"
#include "desktop/catalogue/audius.hpp"
#include "desktop/catalogue/multi_source.hpp"

namespace desktop {

namespace http = platform::http;

// The label is also the first part of the cache key. Two sources must not share one, and after a
// change, entries stored under the old label are no longer found.
std::string_view catalogue_source_label(CatalogueSource source) {
  switch (source) {
    case CatalogueSource::Youtube: return "YouTube";
    case CatalogueSource::Soundcloud: return "SoundCloud";
    case CatalogueSource::Archive: return "Internet Archive";
    case CatalogueSource::Jamendo: return "Jamendo";
    case CatalogueSource::Commons: return "Wikimedia Commons";
    case CatalogueSource::Funkwhale: return "Funkwhale";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can still
  // warn when a new source lacks a case.
  return "YouTube";
}

// ---- the catalogue's HTTP client ----

namespace {

// What a header value may hold: visible ASCII, space, tab and bytes from 0x80.
bool sendable_header_value(std::string_view value) {
  // Plain char may be signed. Without the cast, bytes from 0x80 would be negative, fall below 0x20
  // and be refused as control characters.
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

}  // namespace

// With the phrase "Not Found", 404 gives "HTTP status client error (404 Not Found)". From 500 up
// the word is "server"; send() passes in only 400 to 599.
std::string http_status_error_text(int status) {
  const std::string_view phrase = http::reason_phrase(status);
  return fmt::format("HTTP status {} error ({} {})", status < 500 ? "client" : "server", status,
                     phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// The head and the body each get the whole limit, so one request may last nearly twice as long as
// time_limit.
CatalogueHttp::CatalogueHttp(std::chrono::milliseconds time_limit)
    : client_(http::ClientOptions{.user_agent = std::string(kCatalogueUserAgent),
                                  .timeouts = {.head = time_limit, .body = time_limit}}) {}

// With check_status off, the body of an error answer comes back as an ordinary value, and the
// caller has to tell it apart.
base::Result<std::string> CatalogueHttp::get(const platform::Url& url, http::Headers headers,
                                             bool check_status) const {
  http::Request request;
  request.url = url.href();
  request.headers = std::move(headers);
  return send(std::move(request), check_status);
}

base::Result<std::string> CatalogueHttp::send(http::Request request, bool check_status) const {
  // The headers are checked before a connection is opened. A value with a line break in it fails
  // here and is never sent.
  for (const auto& field : request.headers.fields()) {
    if (!sendable_header_value(field.value)) return base::fail(std::string(kBuilderError));
  }
  // The layer's own texts may name the address; the catalogue's never do.
  auto stream = client_.open_stream(request);
  if (!stream) return base::fail(std::string(kSendError));
  const int status = stream->head().status;
  if (check_status && status >= 400 && status <= 599) return base::fail(http_status_error_text(status));
  auto body = stream->read_to_end(kCatalogueReplyLimit);
  if (!body) {
    // A body that does not arrive within the limit cannot be decoded; one
    // that breaks off is a body error.
    const bool late = body.error().starts_with("response body not complete within");
    // The late case is known only by the opening words of the HTTP layer's error. If that wording
    // changes, late answers are reported as body errors.
    return base::fail(std::string(late ? kDecodeError : kBodyError));
  }
  return std::move(*body);
}

// Each call makes a new client. A search that needs several requests, as the Archive one does,
// should make one and pass it on.
CatalogueHttp build_catalogue_client() { return CatalogueHttp(kCatalogueTimeLimit); }

// ---- one source ----

std::string catalogue_cache_key(CatalogueSource source, std::string_view trimmed_query, ExpectedDuration expected) {
  // The expected duration is in the key because it affects the ranking, so one query with two
  // durations is stored twice. For YouTube with 215 the key ends in "|215". A missing duration is
  // written as 0 and shares its entry with a real 0.
  return fmt::format("{}|{}|{}", catalogue_source_label(source), normalize_search_text(trimmed_query),
                     expected.value_or(0));
}

// Whole seconds, rounded down, so 59.9 s counts as 59. A time ahead of the clock gives 0, because
// a negative difference would become a huge unsigned age and make the entry look expired.
std::uint64_t EmptySearches::age_secs(std::chrono::steady_clock::time_point at) const {
  const auto now = clock_.monotonic();
  if (now < at) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - at).count());
}

// Old entries are only skipped here and are removed in remember(). When the lock cannot be had the
// answer is false, which costs no more than another real search.
bool EmptySearches::recent(std::string_view key) {
  auto entries = entries_.lock();
  if (!entries) return false;
  auto it = std::find_if((*entries)->begin(), (*entries)->end(), [&](const auto& e) { return e.first == key; });
  return it != (*entries)->end() && age_secs(it->second) < kMemorySecs;
}

void EmptySearches::remember(std::string key) {
  auto entries = entries_.lock();
  if (!entries) return;
  auto& list = **entries;
  // Expired entries go first, so that a live one is given up only when the list is still full. The
  // test is the exact opposite of the one in recent().
  std::erase_if(list, [&](const auto& e) { return age_secs(e.second) >= kMemorySecs; });
  if (list.size() >= kMaxEntries) {
    // Drops the entry that was remembered longest ago. This needs kMaxEntries above zero, since
    // erase() cannot take the end iterator of an empty list.
    list.erase(std::min_element(list.begin(), list.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  const auto now = clock_.monotonic();
  // A known key gets a new time instead of a second entry. recent() stops at the first entry with
  // the key and would otherwise read the old time.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == key; });
  if (it != list.end()) it->second = now;
  else list.emplace_back(std::move(key), now);
}

// One memory for the whole process, built at the first call, which the language makes thread-safe.
// Later access is guarded by the lock around the entries.
EmptySearches& recent_empty_searches() {
  static EmptySearches searches;
  return searches;
}

namespace {

// The letter-or-digit runs of a text, at most `limit`.
std::vector<std::string_view> letter_runs(std::string_view text, std::size_t limit) {
  // The runs are views into the text, so they must not outlive it. "AC/DC live" gives "AC", "DC"
  // and "live".
  std::vector<std::string_view> runs;
  std::size_t start = std::string_view::npos;
  // The walk goes by code point, so a letter of several bytes is tested as a whole, while the
  // offsets count bytes and fit substr().
  const auto points = base::text::code_points(text);
  for (auto it = points.begin(); it != points.end() && runs.size() < limit; ++it) {
    if (base::text::is_alphanumeric(*it)) {
      // start holds the first byte of the open run; npos means that no run is open.
      if (start == std::string_view::npos) start = it.offset();
    } else if (start != std::string_view::npos) {
      runs.push_back(text.substr(start, it.offset() - start));
      start = std::string_view::npos;
    }
  }
  // A run that reaches the end of the text has no character after it to close it, so it is added
  // here.
  if (start != std::string_view::npos && runs.size() < limit) runs.push_back(text.substr(start));
  return runs;
}

constexpr std::size_t kMaxSearchTerms = 16;

}  // namespace

// The quotes make each run a literal term. Runs hold only letters and digits, so a quote or
// bracket in the request cannot change the search expression around them. A request of nothing but
// punctuation gives an empty list, which search_archive checks for.
std::vector<std::string> archive_search_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (std::string_view run : letter_runs(query, kMaxSearchTerms)) terms.push_back(fmt::format("\"{}\"", run));
  return terms;
}

// Bare words without punctuation. A colon in the request is dropped and cannot form another search
// filter beside the "filetype:audio" that search_commons puts in front.
std::string commons_search_text(std::string_view query) {
  return fmt::format("{}", fmt::join(letter_runs(query, kMaxSearchTerms), " "));
}

// ---- the requests of the sources ----

namespace {

// Fifteen minutes, used both when a result is stored and when it is read back.
constexpr std::uint64_t kCacheSecs = 900;
// Lowest confidence at which search_catalogue_unblocked keeps a Commons hit: 39 is dropped, 40
// stays.
constexpr std::uint64_t kCommonsFloor = 40;

// The parse result is used unchecked, so host and path must be fixed text that forms a valid
// address. Text from the request goes in only as query values.
platform::Url service_url(std::string_view host, std::string_view path,
                          std::initializer_list<std::pair<std::string_view, std::string>> query) {
  auto url = *platform::Url::parse(fmt::format("https://{}{}", host, path));
  for (const auto& [name, value] : query) url.append_query_pair(name, value);
  return url;
}

base::Result<std::vector<YoutubeHit>> search_with_ytdlp(std::string_view query, CatalogueSource kind,
                                                        std::string_view prefix) {
  auto hits = run_ytdlp_search(query, kind, prefix);
  if (!hits) return base::fail(std::move(hits.error().text));
  return std::move(*hits);
}

base::Result<std::vector<YoutubeHit>> search_archive(std::string_view query) {
  const auto terms = archive_search_terms(query);
  // Without terms the expression would end in an empty pair of brackets, so no request is sent.
  if (terms.empty()) return std::vector<YoutubeHit>{};
  const CatalogueHttp client = build_catalogue_client();
  // For "blue train" the query ends in ("blue" AND "train"), so both words must match. Only
  // identifiers are asked for; follow_archive_hits makes hits of them with the same client, and
  // the five rows bound that further work.
  auto body = client.get(service_url(kArchiveHost, "/advancedsearch.php",
                                     {{"q", fmt::format("mediatype:audio AND collection:netlabels AND ({})",
                                                        fmt::join(terms, " AND "))},
                                      {"fl[]", "identifier"},
                                      {"rows", "5"},
                                      {"output", "json"}}));
  if (!body) return base::fail(body.error());
  auto found = decode_catalogue_answer<ArchiveSearch>(*body);
  if (!found) return base::fail(found.error());
  return follow_archive_hits(*found, client);
}

std::optional<std::string> jamendo_client_id() {
  const char* value = std::getenv("TAVILUNE_JAMENDO_CLIENT_ID");
  // A variable that is unset, is not valid UTF-8 or holds only white space counts as no id. The id
  // is returned as a copy because the view points into the environment's own memory.
  if (!value || !base::text::is_valid_utf8(value)) return std::nullopt;
  const std::string_view id = base::text::trim(value);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

base::Result<std::vector<YoutubeHit>> search_jamendo(std::string_view query) {
  auto id = jamendo_client_id();
  // Without an id this source answers with an empty list instead of an error, and search_catalogue
  // reports that nothing was found.
  if (!id) return std::vector<YoutubeHit>{};
  const CatalogueHttp client = build_catalogue_client();
  auto body = client.get(service_url(kJamendoApiHost, "/v3.0/tracks/",
                                     {{"client_id", *id},
                                      {"search", std::string(query)},
                                      {"limit", "8"},
                                      {"format", "json"},
                                      {"audiodlformat", "mp32"}}));
  if (!body) return base::fail(body.error());
  return parse_jamendo_response(*body);
}

base::Result<std::vector<YoutubeHit>> search_commons(std::string_view query) {
  const CatalogueHttp client = build_catalogue_client();
  // Namespace 6 is MediaWiki's File namespace. Using the search as a generator brings the address,
  // type, size, artist and licence of the files in the same answer. maxlag asks the server to
  // refuse the request when its database copies lag by more than 5 seconds.
  auto body = client.get(service_url(kCommonsApiHost, "/w/api.php",
                                     {{"action", "query"},
                                      {"format", "json"},
                                      {"formatversion", "2"},
                                      {"generator", "search"},
                                      {"gsrnamespace", "6"},
                                      {"gsrlimit", "12"},
                                      {"gsrsearch", "filetype:audio " + commons_search_text(query)},
                                      {"prop", "imageinfo"},
                                      {"iiprop", "url|mime|size|extmetadata"},
                                      {"iiextmetadatafilter", "Artist|LicenseShortName"},
                                      {"maxlag", "5"}}),
                         {{"User-Agent", std::string(kCommonsUserAgent)}});
  if (!body) return base::fail(body.error());
  return parse_commons_response(*body);
}

base::Result<std::vector<YoutubeHit>> search_source(CatalogueSource source, std::string_view query) {
  switch (source) {
    case CatalogueSource::Youtube: return search_with_ytdlp(query, source, kYoutubeSearchPrefix);
    case CatalogueSource::Soundcloud: return search_with_ytdlp(query, source, kSoundcloudSearchPrefix);
    case CatalogueSource::Archive: return search_archive(query);
    case CatalogueSource::Jamendo: return search_jamendo(query);
    case CatalogueSource::Commons: return search_commons(query);
    case CatalogueSource::Funkwhale: return search_funkwhale_source(query);
  }
  return std::vector<YoutubeHit>{};
}

}  // namespace

base::Result<std::vector<YoutubeHit>> search_catalogue(CatalogueSource source, std::string_view query,
                                                       ExpectedDuration expected, const CatalogueContext& context) {
  const std::string_view trimmed = base::text::trim(query);
  if (trimmed.empty()) return base::fail(std::string(kEmptyQuery));
  // The key is made from the whole trimmed request. Hits found later with fewer words are stored
  // under it too, so the same request finds them at once next time.
  const std::string key = catalogue_cache_key(source, trimmed, expected);
  if (auto cached = search_cache_get(context.cache, key, kCacheSecs)) return std::move(*cached);
  if (context.empty.recent(key)) return base::fail(std::string(kNothingFound));

  // The tool's sources try again with the last word dropped, down to two words.
  const bool with_tool = source == CatalogueSource::Youtube || source == CatalogueSource::Soundcloud;
  // "a b c d" is tried as "a b c d", "a b c" and "a b". Five words stop at three, because the
  // attempts run out first. A request of one or two words is tried once.
  int attempts_left = with_tool ? 3 : 1;
  std::string current(trimmed);
  std::vector<YoutubeHit> found;
  while (attempts_left-- > 0) {
    auto hits = search_source(source, current);
    // A failed search ends the loop without a shorter try. It is not remembered as empty either,
    // so a network failure does not block the next attempt.
    if (!hits) return base::fail(std::move(hits.error()));
    if (!hits->empty()) {
      found = std::move(*hits);
      break;
    }
    const auto words = base::text::split_whitespace(current);
    if (words.size() < 3) break;
    current = fmt::format("{}", fmt::join(words.begin(), words.end() - 1, " "));
  }
  if (found.empty()) {
    context.empty.remember(key);
    return base::fail(std::string(kNothingFound));
  }
  // Ranking uses the request as given and not the shortened text, so a hit found with fewer words
  // is still measured against all of them.
  auto ranked = rank_catalogue_hits(std::move(found), query, expected);
  search_cache_put(context.cache, key, ranked, kCacheSecs);
  return ranked;
}

base::Result<std::vector<YoutubeHit>> search_catalogue_unblocked(CatalogueSource source, std::string_view query,
                                                                 ExpectedDuration expected,
                                                                 const CatalogueContext& context) {
  auto hits = search_catalogue(source, query, expected, context);
  if (!hits) return hits;
  // The filter runs on each call, after the cache, so a change to the blacklist also affects
  // cached results. The list may end up empty and is still returned as a success.
  std::erase_if(*hits, [&](const YoutubeHit& hit) {
    return is_blacklisted("yt-" + hit.id, hit.title, hit.artist, context.blacklist) ||
           (source == CatalogueSource::Commons && hit.confidence < kCommonsFloor);
  });
  return hits;
}

// ---- all sources ----

std::vector<YoutubeHit> keep_one_per_song(std::vector<YoutubeHit> hits) {
  constexpr std::size_t kMaxSongs = 10;
  // The first hit of a song wins, so the order of the input decides which source's copy is kept.
  // The key joins artist and title: "Blue" with "Sky Run" and "Blue Sky" with "Run" count as one
  // song.
  std::unordered_set<std::string> seen;
  std::vector<YoutubeHit> kept;
  for (YoutubeHit& hit : hits) {
    if (kept.size() == kMaxSongs) break;
    if (seen.insert(normalize_search_text(hit.artist + " " + hit.title)).second) kept.push_back(std::move(hit));
  }
  return kept;
}

base::Result<std::vector<YoutubeHit>> search_all_sources_dedup(std::string_view query, ExpectedDuration expected) {
  auto hits = search_all_sources(query, expected);
  if (!hits) return base::fail(std::move(hits.error()));
  return keep_one_per_song(std::move(*hits));
}

// ---- download addresses ----

bool is_trusted_download_url(std::string_view source_key, std::string_view url) {
  // Decides by source whether a download may start at this address. Text that does not parse,
  // another scheme than https and sources without a case below are all refused.
  auto parsed = platform::Url::parse(url);
  if (!parsed || parsed->scheme() != "https") return false;
  const std::string_view host = parsed->host().value_or("");
  const std::string& path = parsed->path();
  switch (source_kind_from_key(source_key)) {
    case CatalogueSource::Commons: return host == kCommonsFileHost && path.starts_with("/wikipedia/commons/");
    // The dot belongs to the test: a subdomain passes, while the bare domain and a longer name
    // that merely ends in the same letters do not.
    case CatalogueSource::Jamendo: return host.ends_with(fmt::format(".{}", kJamendoDomain));
    case CatalogueSource::Archive: return host == kArchiveHost && path.starts_with("/download/");
    default: return false;
  }
}

// Returns the test for redirect targets of the audio behind a cache key. For an unknown prefix or
// source the returned function is empty, and calling an empty std::function throws, so the caller
// must check it first.
std::function<bool(const platform::Url&)> audio_redirect_rule(std::string_view cache_key) {
  if (cache_key.starts_with("au-")) return is_public_https;
  if (!cache_key.starts_with("yt-")) return nullptr;
  // The rule keeps only a view of the domain, so the text must outlive it, as the constants passed
  // below do. It accepts the domain itself and its subdomains, which is wider than the check of
  // the starting address: an Archive download starts at the main host but may be sent on to a
  // subdomain.
  auto on_domain = [](std::string_view domain) {
    return [domain](const platform::Url& target) {
      const std::string_view host = target.host().value_or("");
      return target.scheme() == "https" && (host == domain || host.ends_with(fmt::format(".{}", domain)));
    };
  };
  switch (source_kind_from_key(cache_key.substr(3))) {
    case CatalogueSource::Commons:
      return [](const platform::Url& target) {
        return target.scheme() == "https" && target.host() == kCommonsFileHost;
      };
    case CatalogueSource::Jamendo: return on_domain(kJamendoDomain);
    case CatalogueSource::Archive: return on_domain(kArchiveHost);
    default: return nullptr;
  }
}

}  // namespace desktop
