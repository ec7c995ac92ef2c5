/*
 * Fetches internet radio station lists over HTTP and starts a chosen station as a live stream. A
 * tag search asks one mirror and sends its single answer through a channel. A country lookup
 * checks the shared cache first, then tries directory hosts in turn, filters what comes back, tops
 * up a short list from the worldwide one and stores the result. Both ways decode replies through
 * the same helper, which turns each kind of failure into text. The cache lock is not held while a
 * request is running.
 */
#include "desktop/radio/radio.hpp"

#include <fmt/format.h>

#include <cctype>
#include <unordered_set>

#include "audio_engine/backend/http_errors.hpp"
#include "base/text.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "desktop/core/track_keys.hpp"
#include "desktop/taste/library_runs.hpp"
#include "platform/url.hpp"

namespace desktop {

namespace http = platform::http;
namespace http_errors = audio_engine::http_errors;

namespace {

// One mirror's station list, or the HTTP client's description of what went
// wrong: no answer, an error status, or a body that is not such a list.
template <class T>
base::Result<std::vector<T>> station_list(const http::Client& client, const http::Request& request) {
  auto failed = [](const http_errors::RequestError& error) {
    return base::Result<std::vector<T>>(base::fail(error.message()));
  };
  auto response = client.send(request);
  if (!response) return failed(http_errors::request_error(request.url, response.error()));
  // Other statuses are not refused here; such a reply stands or falls by whether its body decodes.
  if (response->status >= 400 && response->status <= 599)
    return failed(http_errors::status_error(response->status, response->url));
  auto stations = base::json::from_str<std::vector<T>>(response->body);
  if (!stations) return failed(http_errors::decode_error(stations.error()));
  return std::move(*stations);
}

RadioSearchMessage search_one_mirror(const http::Client& client, const std::string& base, const std::string& tag,
                                     std::chrono::milliseconds limit) {
  http::Request request;
  // The serializer escapes the tag, so one like "r&b" stays a single parameter instead of starting
  // a new one at the ampersand.
  request.url = fmt::format("{}/json/stations/search?{}", base,
                            platform::form_urlencoded_serialize({{"tag", tag},
                                                                 {"hidebroken", "true"},
                                                                 {"order", "votes"},
                                                                 {"reverse", "true"},
                                                                 {"limit", "24"}}));
  // The request's own limit replaces the client's.
  request.timeouts = http::Timeouts{.total = limit};
  request.max_body_size = kCatalogueReplyLimit;
  auto stations = station_list<RadioStation>(client, request);
  // The mirror's address goes in front of the error, so that a caller asking several mirrors can
  // tell which one failed.
  if (!stations) return base::fail(fmt::format("{}: {}", base, stations.error()));
  return stations;
}

}  // namespace

// Takes its arguments by value, so it can run on a thread that outlives the caller. Success and
// failure both go out as one message, and a failed send is ignored because there is nobody else to
// tell.
void search_radio_by_tag(http::Client client, std::string base, std::string tag,
                         audio_engine::mpsc::Sender<RadioSearchMessage> sender, std::chrono::milliseconds limit) {
  (void)sender.send(search_one_mirror(client, base, tag, limit));
}

// ---- the station lists ----

base::Result<std::vector<RawStation>> fetch_radio_directory(std::string_view path, const RadioDirectory& directory) {
  // One client serves all hosts. The timeout is set separately for the head and the body, and
  // applies anew to each host.
  const http::Client client(http::ClientOptions{
      .user_agent = std::string(kRadioUserAgent),
      .timeouts = {.head = directory.timeout, .body = directory.timeout},
  });
  // Returned as it is only when the host list is empty; otherwise the last host's error replaces
  // it.
  std::string failure(kRadioDirectoryUnavailable);
  for (const auto& host : directory.hosts) {
    http::Request request;
    request.url = fmt::format("https://{}/json/{}", host, path);
    request.max_body_size = kCatalogueReplyLimit;
    auto stations = station_list<RawStation>(client, request);
    // An empty list counts as an answer too, and ends the walk through the hosts.
    if (stations) return stations;
    failure = std::move(stations.error());
  }
  return base::fail(std::move(failure));
}

namespace {

constexpr std::size_t kStationTags = 3;

// An empty text fails this test, which drops stations without a stream address and leaves blank
// logos unset.
bool begins_with_http(std::string_view text) { return text.starts_with("http"); }

bool is_mp3(std::string_view codec) {
  // The casts matter: tolower is undefined for negative char values, which non-ASCII bytes can
  // have.
  return codec.size() == 3 && std::tolower(static_cast<unsigned char>(codec[0])) == 'm' &&
         std::tolower(static_cast<unsigned char>(codec[1])) == 'p' && codec[2] == '3';
}

// Blank pieces are skipped and do not use up a place: "pop,, rock ,jazz,news" gives pop, rock and
// jazz.
std::vector<std::string> station_tags(std::string_view tags) {
  std::vector<std::string> out;
  while (out.size() < kStationTags) {
    const std::size_t comma = tags.find(',');
    const std::string_view piece = base::text::trim(tags.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    tags.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

// Keeps the incoming order, and the first of several stations with the same name wins. As the
// directory is asked for the most clicked first, that is the more popular one.
std::vector<Station> filter_radio_stations(std::vector<RawStation> raw) {
  std::unordered_set<std::string> names;
  std::vector<Station> out;
  for (auto& station : raw) {
    if (!is_mp3(station.codec) || station.hls != 0 || !begins_with_http(station.url_resolved)) continue;
    const std::string_view name = base::text::trim(station.name);
    if (name.empty()) continue;
    std::string key = normalize_match_key(base::text::to_lowercase(name));
    // The name is recorded only after the other tests, so an unplayable entry does not block a
    // later playable one with the same name.
    if (key.empty() || !names.insert(std::move(key)).second) continue;
    std::optional<std::string> logo;
    if (begins_with_http(station.favicon)) logo = std::move(station.favicon);
    out.push_back(Station{.id = std::move(station.stationuuid),
                          .name = std::string(name),
                          .url = std::move(station.url_resolved),
                          .logo = std::move(logo),
                          .tags = station_tags(station.tags),
                          .country = std::move(station.countrycode)});
  }
  return out;
}

// Built on first use and shared by the whole process; initialisation of a local static is
// thread-safe.
StationCache& station_cache() {
  static StationCache cache;
  return cache;
}

namespace {

// The two upper-case ASCII letters of a country code, or none.
std::optional<std::string> country_code(std::string_view country) {
  const std::string_view trimmed = base::text::trim(country);
  if (trimmed.size() != 2) return std::nullopt;
  std::string code;
  // Works on bytes: "de" becomes "DE", while a single Cyrillic letter, also two bytes in UTF-8, is
  // refused by the range check.
  for (char c : trimmed) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
    code += c;
  }
  return code;
}

}  // namespace

// Failures are returned without being cached, so the next call asks the directory again.
base::Result<std::vector<Station>> radio_stations(std::string_view country, const StationLookup& lookup) {
  auto code = country_code(country);
  if (!code) return base::fail(std::string(kBadCountry));
  const auto now = lookup.clock.monotonic();
  // A slot a failed thread left behind is passed by, never trusted.
  if (auto held = lookup.cache.lock()) {
    if (auto hit = (*held)->find(*code); hit != (*held)->end()) {
      const auto& [stored, list] = hit->second;
      // The clock was read before the lock was taken, so another thread may have stored an entry
      // with a later time. That entry is fresh, and the first test keeps it from being subtracted
      // the wrong way round.
      if (stored > now || now - stored < kStationsFreshFor) return list;
    }
  }

  // The code is exactly two letters A to Z by now, so it can go into the query without escaping.
  auto country_list = fetch_radio_directory(fmt::format(
      "stations/search?countrycode={}&order=clickcount&reverse=true&limit=80&hidebroken=true&codec=MP3", *code),
      lookup.directory);
  if (!country_list) return base::fail(std::move(country_list.error()));
  std::vector<Station> stations = filter_radio_stations(std::move(*country_list));
  if (stations.size() > kStationsShown) stations.resize(kStationsShown);
  // A short country list is filled up from the worldwide one, with the country's own stations
  // staying in front. If this second request fails, the whole call fails.
  if (stations.size() <= kFewStations) {
    auto world = fetch_radio_directory("stations/search?order=clickcount&reverse=true&limit=60&hidebroken=true&codec=MP3",
                                       lookup.directory);
    if (!world) return base::fail(std::move(world.error()));
    std::unordered_set<std::string> ids;
    for (const auto& station : stations) ids.insert(station.id);
    for (auto& station : filter_radio_stations(std::move(*world))) {
      if (stations.size() >= kStationsShown) break;
      if (!ids.contains(station.id)) stations.push_back(std::move(station));
    }
  }

  // The clock is read again so that the age counts from the end of the requests. Two callers may
  // fetch the same country at once; the later one simply overwrites the entry.
  if (auto held = lookup.cache.lock()) (**held)[*code] = {lookup.clock.monotonic(), stations};
  return stations;
}

bool is_station_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

base::Result<audio_engine::VoiceContext> play_station(const audio_engine::EngineHandle& engine, std::string url,
                                                      std::string name, std::optional<std::string> logo,
                                                      std::vector<std::string> tags) {
  // The command checks this before its blocking work; a caller that did
  // not still gets no other scheme played.
  if (!is_station_url(url)) return base::fail(std::string(kBadStationUrl));
  // The first tag serves as the genre, and the general word for radio stands in when there are no
  // tags.
  std::string genre = tags.empty() ? std::string("Радио") : std::move(tags.front());
  audio_engine::Track track = new_engine_track(std::move(name), "Радио", std::move(genre), std::move(logo));
  return audio_engine::request_play_entry(engine, std::move(track),
                                          audio_engine::PlaybackSource{audio_engine::PlaybackSource::Live{std::move(url)}});
}

}  // namespace desktop
