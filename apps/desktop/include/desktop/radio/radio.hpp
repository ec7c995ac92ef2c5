#pragma once
// Internet radio from the public station directory: the search of one
// directory mirror for the stations that carry a tag, run as the body of a
// worker thread that answers once on a channel; the station lists of the
// radio shelf by country, with their cache; and the play of one station.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_engine/channel.hpp"
#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "platform/http.hpp"

namespace desktop {

// Two regional servers of the directory, searched at the same time by tag.
inline constexpr std::array<std::string_view, 2> kRadioTagMirrors = {
    "https://de1.api.radio-browser.info",
    "https://nl1.api.radio-browser.info",
};
inline constexpr std::chrono::milliseconds kRadioTagSearchTimeout{3000};

// One station as the directory lists it. A station without one of the four
// texts makes the whole answer unreadable.
struct RadioStation {
  std::string stationuuid;
  std::string name;
  std::string url_resolved;  // the stream address
  std::string codec;
  std::uint32_t bitrate = 0;     // kbit/s
  std::uint8_t lastcheckok = 0;  // 1: the directory's last health test passed
  friend bool operator==(const RadioStation&, const RadioStation&) = default;
};

// The one message of a search: every station listed, in the directory's
// order and unfiltered, or "<base>: <the HTTP client's description>".
using RadioSearchMessage = base::Result<std::vector<RadioStation>>;

// GET "{base}/json/stations/search" with tag, hidebroken "true", order
// "votes", reverse "true" and limit "24", all within `limit` (body
// included). Sends its one message; a receiver that is gone drops it.
void search_radio_by_tag(platform::http::Client client, std::string base, std::string tag,
                         audio_engine::mpsc::Sender<RadioSearchMessage> sender,
                         std::chrono::milliseconds limit = kRadioTagSearchTimeout);

// ---- the station lists ----

// The directory's pooled name (any of its servers answers it) first, then
// two of its servers.
inline constexpr std::array<std::string_view, 3> kRadioDirectoryHosts = {
    "all.api.radio-browser.info",
    "de1.api.radio-browser.info",
    "nl1.api.radio-browser.info",
};
inline constexpr std::string_view kRadioUserAgent = "Tavilune/0.1";
inline constexpr std::chrono::milliseconds kRadioDirectoryTimeout{10000};
inline constexpr std::string_view kRadioDirectoryUnavailable = "каталог радио недоступен";
inline constexpr std::string_view kBadCountry = "некорректная страна";
inline constexpr std::string_view kBadStationUrl = "некорректный адрес станции";
inline constexpr std::size_t kStationsShown = 30;
inline constexpr std::size_t kFewStations = 7;
inline constexpr std::chrono::hours kStationsFreshFor{6};

// One station as the directory lists it; every key may be missing.
struct RawStation {
  std::string stationuuid;
  std::string name;
  std::string url_resolved;
  std::string favicon;
  std::string tags;  // comma-separated
  std::string codec;
  std::int32_t hls = 0;
  std::string countrycode;
};

// One station as the radio shelf shows it.
struct Station {
  std::string id;
  std::string name;  // trimmed
  std::string url;   // begins with "http"
  std::optional<std::string> logo;
  std::vector<std::string> tags;  // at most 3
  std::string country;
  friend bool operator==(const Station&, const Station&) = default;
};

struct RadioDirectory {
  // Tried in order until one answers a readable list.
  std::vector<std::string> hosts = {kRadioDirectoryHosts.begin(), kRadioDirectoryHosts.end()};
  // For the head of each answer, and again for its body.
  std::chrono::milliseconds timeout = kRadioDirectoryTimeout;
};

// GET "https://{host}/json/{path}" on each mirror in turn: the first
// readable list (also an empty one), else the last mirror's failure.
base::Result<std::vector<RawStation>> fetch_radio_directory(std::string_view path,
                                                            const RadioDirectory& directory = {});

// Plain MP3 streams over http(s) with a name, one per name key (the name's
// lower-cased letters and digits), in the directory's order.
std::vector<Station> filter_radio_stations(std::vector<RawStation> raw);

// Country code -> when its list was stored (monotonic) and the list.
using StationCache = base::Mutex<std::map<std::string, std::pair<std::chrono::steady_clock::time_point,
                                                                 std::vector<Station>>>>;
StationCache& station_cache();

struct StationLookup {
  StationCache& cache = station_cache();
  const base::Clock& clock = base::system_clock();
  RadioDirectory directory = {};
};

// The most clicked MP3 stations of a two-letter country (at most 30),
// filled up from the world's list when it has 7 or fewer; a list is served
// again for 6 hours. A failed request caches nothing.
base::Result<std::vector<Station>> radio_stations(std::string_view country, const StationLookup& lookup = {});

// The "http://" or "https://" address a station may be played from.
bool is_station_url(std::string_view url);

// The station played live now as "<name>" by "Радио", its first tag as the
// genre. The engine's reply or its error text.
base::Result<audio_engine::VoiceContext> play_station(const audio_engine::EngineHandle& engine, std::string url,
                                                      std::string name, std::optional<std::string> logo,
                                                      std::vector<std::string> tags);

}  // namespace desktop

template <>
struct base::json::Record<desktop::RadioStation> {
  using T = desktop::RadioStation;
  static constexpr std::string_view name = "RadioStation";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{
      field("stationuuid", &T::stationuuid),   field("name", &T::name),
      field("url_resolved", &T::url_resolved), field("codec", &T::codec),
      field("bitrate", &T::bitrate).or_default(), field("lastcheckok", &T::lastcheckok).or_default(),
  };
};

template <>
struct base::json::Record<desktop::RawStation> {
  using T = desktop::RawStation;
  static constexpr std::string_view name = "Raw";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{
      field("stationuuid", &T::stationuuid).or_default(), field("name", &T::name).or_default(),
      field("url_resolved", &T::url_resolved).or_default(), field("favicon", &T::favicon).or_default(),
      field("tags", &T::tags).or_default(),               field("codec", &T::codec).or_default(),
      field("hls", &T::hls).or_default(),                 field("countrycode", &T::countrycode).or_default(),
  };
};

template <>
struct base::json::Record<desktop::Station> {
  using T = desktop::Station;
  static constexpr std::string_view name = "Station";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),     field("name", &T::name), field("url", &T::url),
      field("logo", &T::logo), field("tags", &T::tags), field("country", &T::country),
  };
};
