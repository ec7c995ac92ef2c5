// The configured Funkwhale server: its base address, its credential, its
// listen addresses, and the search of its tracks.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <unordered_set>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "catalogue/catalogue_answers.hpp"
#include "catalogue/parallel.hpp"

namespace desktop {

namespace http = platform::http;

namespace {

constexpr std::string_view kListenPrefix = "/api/v2/listen/";
// Each track kept costs one more request to the server, so this bounds the requests that follow a
// search.
constexpr std::size_t kMaxTracks = 5;
constexpr std::array<std::string_view, 7> kPlayableExtensions = {"opus", "flac", "ogg", "oga", "wav", "mp3", "m4a"};

// Text that is unset or not valid UTF-8 gives null, while a variable set to nothing gives an empty
// string. The value is copied because the getenv buffer belongs to the environment and may change
// later.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool is_uuid(std::string_view text) { return base::Uuid::parse(text).has_value(); }

}  // namespace

// Only a bare https origin is accepted: no path beyond the slash, and no user, password, query or
// fragment. The relative addresses joined to it later therefore resolve from the server's root.
// The variable is read again at each call.
std::optional<platform::Url> funkwhale_base_url() {
  auto value = env_text("TAVILUNE_FUNKWHALE_URL");
  if (!value) return std::nullopt;
  auto url = platform::Url::parse(*value);
  if (!url) return std::nullopt;
  if (url->scheme() != "https" || !url->host() || url->path() != "/" || !url->username().empty() ||
      !url->password().empty() || url->query() || url->fragment())
    return std::nullopt;
  return std::move(*url);
}

// The redirect rule keeps its own copy of the origin, since it is consulted while the request is
// sent and must not depend on the address argument still existing then.
http::Request funkwhale_request(const platform::Url& address) {
  http::Request request;
  request.url = address.href();
  // The server's addresses were checked to be its own; so are those it
  // sends a request on to.
  request.redirect_allowed = [origin = address.origin()](const platform::Url& target) {
    return target.origin().same_origin(origin);
  };
  // Read for each request, so a changed token applies from the next one. A token of only
  // whitespace counts as none, and the request goes out without the header.
  if (auto token = env_text("TAVILUNE_FUNKWHALE_TOKEN")) {
    const std::string_view trimmed = base::text::trim(*token);
    // curl sends a field of our own naming the credential to the first
    // origin only: a redirect to another scheme, host or port goes without it.
    if (!trimmed.empty()) request.headers.add("Authorization", fmt::format("Bearer {}", trimmed));
  }
  return request;
}

// Stricter than an origin comparison: the address must also have the exact shape of a listen
// address, which is the prefix, a UUID, a closing slash and one upload parameter.
bool is_same_origin(const platform::Url& base, const platform::Url& candidate) {
  if (!base.origin().same_origin(candidate.origin())) return false;
  if (!candidate.username().empty() || !candidate.password().empty()) return false;
  const std::string& path = candidate.path();
  // The prefix has 15 characters and ends in a slash itself, so alone it would pass the other two
  // tests. Requiring 16 keeps the length computed below, size - 15 - 1, from wrapping under zero.
  if (path.size() < 16 || !path.starts_with(kListenPrefix) || !path.ends_with('/')) return false;
  if (!is_uuid(std::string_view(path).substr(kListenPrefix.size(), path.size() - kListenPrefix.size() - 1)))
    return false;
  // A missing query parses as an empty one and fails the count. Exactly one pair is allowed, so
  // neither a second upload nor an additional parameter gets through.
  const auto pairs = platform::form_urlencoded_parse(candidate.query().value_or(""));
  return pairs.size() == 1 && pairs[0].first == "upload" && is_uuid(pairs[0].second);
}

// A failed request or an undecodable body is an error, while a search that finds nothing is an
// empty list. The caller relies on the difference: only the empty list leads to a second try with
// halves.
base::Result<std::vector<std::uint64_t>> search_funkwhale(const CatalogueHttp& client, const platform::Url& search,
                                                          std::string_view query) {
  platform::Url address = search;
  address.append_query_pair("query", query);
  // The server's status is not consulted: the body decides.
  auto body = client.send(funkwhale_request(address), false);
  if (!body) return base::fail(body.error());
  auto matches = decode_catalogue_answer<FunkwhaleMatches>(*body);
  if (!matches) return base::fail(matches.error());
  std::vector<std::uint64_t> ids;
  ids.reserve(matches->tracks.size());
  for (const FunkwhaleHit& hit : matches->tracks) ids.push_back(hit.id);
  return ids;
}

// An error in one half counts as no ids, so the other half can still give results. The job refers
// to this function's locals, so it has to be finished before the function returns.
std::vector<std::uint64_t> search_funkwhale_halves(const CatalogueHttp& client, const platform::Url& search,
                                                   std::string_view first, std::string_view second) {
  auto search_half = [&](std::string_view half) {
    return search_funkwhale(client, search, half).value_or(std::vector<std::uint64_t>{});
  };
  // The first half on a thread while the second runs here.
  std::vector<std::function<std::vector<std::uint64_t>()>> jobs;
  jobs.push_back([&] { return search_half(first); });
  std::optional<std::vector<std::uint64_t>> ids_second;
  auto ids_first = run_in_parallel("catalogue-fw", std::move(jobs), [&] { ids_second = search_half(second); });

  std::vector<std::uint64_t> merged;
  std::unordered_set<std::uint64_t> seen;
  // The second half's ids go first, which matters because the caller keeps only the leading ones.
  // With 7, 8 from the second half and 8, 3 from the first, the result is 7, 8, 3.
  for (const auto* half : {&ids_second, &ids_first[0]}) {
    if (!*half) continue;
    for (std::uint64_t id : **half) {
      if (seen.insert(id).second) merged.push_back(id);
    }
  }
  return merged;
}

// Each failure on the way, from the request to the address check, gives null and costs only this
// track.
std::optional<YoutubeHit> fetch_funkwhale_track(const platform::Url& base, const CatalogueHttp& client,
                                                std::uint64_t id) {
  auto address = base.join(fmt::format("api/v2/tracks/{}/", id));
  if (!address) return std::nullopt;
  auto body = client.send(funkwhale_request(*address), false);
  if (!body) return std::nullopt;
  auto track = decode_catalogue_answer<FunkwhaleTrack>(*body);
  if (!track || !track->is_playable) return std::nullopt;
  // Takes the first suitable upload in the server's order. The extension is compared as sent, so
  // upper case does not match. The positive duration test also proves that duration has a value,
  // which the dereference in the final return relies on.
  auto upload = std::find_if(track->uploads.begin(), track->uploads.end(), [](const FunkwhaleUpload& u) {
    return u.is_local && u.duration.value_or(0) > 0 && u.extension &&
           std::find(kPlayableExtensions.begin(), kPlayableExtensions.end(), *u.extension) != kPlayableExtensions.end();
  });
  if (upload == track->uploads.end()) return std::nullopt;
  // listen_url may be absolute, and joining would then replace the server's host. For that reason
  // the check is made on the joined address and not on the raw text.
  auto stream = base.join(upload->listen_url);
  if (!stream || !is_same_origin(base, *stream)) return std::nullopt;
  std::string artist;
  // The join phrases carry the separators: A with the phrase " feat. " followed by B with an empty
  // one gives A feat. B.
  for (const FunkwhaleCredit& credit : track->artist_credit) {
    artist += credit.credit;
    artist += credit.joinphrase;
  }
  // The key is derived from the stream address, so the same address gives the same key in each
  // search.
  return make_catalogue_hit("fw-" + base::hex_lower(base::sha256(stream->href())), std::move(track->title),
                            std::move(artist), *upload->duration, "", stream->href());
}

base::Result<std::vector<YoutubeHit>> search_funkwhale_source(std::string_view query) {
  auto base = funkwhale_base_url();
  // Without a usable configured server this source has no results, and that is not reported as an
  // error.
  if (!base) return std::vector<YoutubeHit>{};
  const CatalogueHttp client = build_catalogue_client();
  auto search = base->join("api/v2/search");
  if (!search) return base::fail(search.error());
  auto ids = search_funkwhale(client, *search, query);
  if (!ids) return base::fail(ids.error());
  // A full query that found nothing is tried again as two halves, but only from three words up.
  if (ids->empty()) {
    const auto words = base::text::split_whitespace(query);
    if (words.size() >= 3) {
      // The first half takes the odd word: five words are cut into 3 and 2, three words into 2 and
      // 1.
      const std::size_t cut = words.size() - words.size() / 2;
      const std::string first = fmt::format("{}", fmt::join(words.begin(), words.begin() + cut, " "));
      const std::string second = fmt::format("{}", fmt::join(words.begin() + cut, words.end(), " "));
      *ids = search_funkwhale_halves(client, *search, first, second);
    }
  }
  // The cut comes before the jobs are made, so dropped ids cost no request.
  if (ids->size() > kMaxTracks) ids->resize(kMaxTracks);
  std::vector<std::function<std::optional<YoutubeHit>()>> jobs;
  // The id is captured by value because the loop variable changes with each round; base and client
  // live until the jobs are done.
  for (std::uint64_t id : *ids) jobs.push_back([&, id] { return fetch_funkwhale_track(*base, client, id); });
  std::vector<YoutubeHit> hits;
  // Two layers of optional: the outer one is empty when the job gave no result, the inner one when
  // the track was refused.
  for (auto& track : run_in_parallel("catalogue-fw", std::move(jobs))) {
    if (track && *track) hits.push_back(std::move(**track));
  }
  return hits;
}

}  // namespace desktop
