#pragma once
// Country, world and genre charts from the public most-played chart feed:
// the feed request with its host fallback, the chart lists kept in memory
// (900 s) and in charts_cache.json (the last good list of every chart, for
// when the feed cannot be reached), their conversion into online tracks, and
// the top songs of several countries for the home cards.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_records.hpp"
#include "platform/http.hpp"

namespace desktop {

// The feed's two public hosts, always asked in this order.
inline constexpr std::array<std::string_view, 2> kChartFeedBases = {
    "https://rss.marketingtools.apple.com",
    "https://rss.applemarketingtools.com",
};
inline constexpr std::string_view kChartsUserAgent = "Tavilune/0.1";
// For the answer's head, and again for its body.
inline constexpr std::chrono::seconds kChartTimeout{20};
inline constexpr std::chrono::milliseconds kChartRetryPause{600};
// A chart answer is a few hundred songs at most.
inline constexpr std::size_t kChartBodyLimit = std::size_t{4} << 20;
inline constexpr std::chrono::seconds kChartFreshFor{900};

inline constexpr std::uint32_t kCountryChartSongs = 50;
inline constexpr std::uint32_t kWorldChartSongs = 100;
inline constexpr std::uint32_t kPreviewSongs = 3;
inline constexpr std::size_t kCountryChartTracks = 50;
inline constexpr std::size_t kPreviewBatch = 8;
// A genre list of this many tracks or fewer is too small to play.
inline constexpr std::size_t kFewestGenreTracks = 5;
inline constexpr std::size_t kPlayChartLimit = 50;
inline constexpr std::size_t kTrendingChartLimit = 30;

inline constexpr std::string_view kChartsCacheFile = "charts_cache.json";
inline constexpr std::string_view kWorldChartKey = "world";

inline constexpr std::string_view kNoCountryChart = "для этой страны нет чарта";
inline constexpr std::string_view kNoGenreChart = "для этого жанра нет чарта";
inline constexpr std::string_view kFewGenreTracks = "в чарте мало треков этого жанра";
inline constexpr std::string_view kChartsUnavailable = "чарты недоступны: ";
inline constexpr std::string_view kChartCacheBusy = "кэш чартов занят";
inline constexpr std::string_view kChartWorkerFailed = "поток чарта упал";

// The countries that have a chart, matched byte for byte.
inline constexpr std::array<std::string_view, 68> kChartCountries = {
    "ru", "ua", "by", "kz", "uz", "ge", "az", "am", "md", "kg", "gb", "de", "fr", "it", "es", "pt", "nl",
    "be", "at", "ch", "se", "no", "dk", "fi", "ie", "pl", "cz", "sk", "hu", "ro", "bg", "gr", "hr", "rs",
    "si", "lt", "lv", "ee", "us", "ca", "mx", "br", "ar", "cl", "co", "pe", "jp", "kr", "in", "id", "th",
    "vn", "ph", "my", "sg", "tw", "hk", "tr", "il", "sa", "ae", "eg", "za", "ke", "ng", "ma", "au", "nz",
};
// Merged into the world chart; the order is that of the merge and of the
// joined error texts.
inline constexpr std::array<std::string_view, 4> kWorldChartCountries = {"us", "gb", "de", "fr"};

bool is_chart_country(std::string_view code);

// ---- the feed's answer ----

struct FeedGenre {
  std::string name;
  friend bool operator==(const FeedGenre&, const FeedGenre&) = default;
};

struct FeedSong {
  std::string id;
  std::string name;
  std::string artist_name;
  std::optional<std::string> artwork_url100;  // the 100-pixel form
  std::vector<FeedGenre> genres;              // "Music" included
  friend bool operator==(const FeedSong&, const FeedSong&) = default;
};

struct FeedBody {
  std::vector<FeedSong> results;
};

struct Feed {
  FeedBody feed;
};

// ---- chart lists ----

struct ChartSong {
  std::string id;
  std::string title;
  std::string artist;
  std::optional<std::string> artwork;
  std::vector<std::string> genres;
  double score = 0;  // larger comes first
  friend bool operator==(const ChartSong&, const ChartSong&) = default;
};

struct CachedChart {
  std::chrono::steady_clock::time_point fetched_at;
  std::vector<ChartSong> songs;
};

// Chart key ("country:<cc>", "world") → its last good list.
using ChartMap = std::map<std::string, std::vector<ChartSong>>;

// What the memory caches and the file are kept in: one process-wide set,
// tests make their own.
struct ChartCaches {
  base::Mutex<std::map<std::string, CachedChart>> country;  // by bare code
  base::Mutex<std::optional<CachedChart>> world;
  base::SetOnce<std::filesystem::path> path;
  // Held around the read, change and write of the file, so that two stores
  // never lose each other's charts.
  std::mutex file;
};
ChartCaches& chart_caches();

// A pause between two attempts at one host.
using ChartPause = std::function<void(std::chrono::milliseconds)>;
void sleep_for_pause(std::chrono::milliseconds pause);

struct ChartFeedOptions {
  std::vector<std::string> bases = {std::string(kChartFeedBases[0]), std::string(kChartFeedBases[1])};
  ChartPause pause = sleep_for_pause;
};

// GET "{base}/api/v2/{country}/music/most-played/{count}/songs.json": two
// attempts at each base in order, 600 ms apart at one base. The songs of the
// first answer that reads, as sent (not cut, possibly empty), or
// "<country>: <the last attempt's failure and its causes>".
base::Result<std::vector<FeedSong>> fetch_chart_feed(const platform::http::Client& client, std::string_view country,
                                                     std::uint32_t count, const ChartFeedOptions& options = {});

using ChartFeedFetch = std::function<base::Result<std::vector<FeedSong>>(
    const platform::http::Client& client, std::string_view country, std::uint32_t count)>;

// What the chart operations work on: by default the process-wide caches and
// blacklist, the system clock and the real feed.
struct ChartContext {
  ChartCaches& caches = chart_caches();
  const base::Clock& clock = base::system_clock();
  BlacklistSlot& blacklist = blacklist_slot();
  platform::http::Timeouts timeouts = {.head = kChartTimeout, .body = kChartTimeout};
  ChartFeedFetch fetch = [](const platform::http::Client& client, std::string_view country, std::uint32_t count) {
    return fetch_chart_feed(client, country, count);
  };

  // A new client for one operation, with the user agent and time-outs.
  platform::http::Client client() const;
};

// ---- the caches ----

// Less than 900 s old, or stored "after" now.
bool is_fresh(const CachedChart& chart, const base::Clock& clock);

// A copy of the country's entry, none, or kChartCacheBusy when a thread
// failed while holding the lock.
base::Result<std::optional<CachedChart>> lookup_country_chart(std::string_view code, ChartCaches& caches = chart_caches());
// Replaces the entry with {now, songs}; nothing while the lock is poisoned.
void remember_country_chart(std::string_view code, const std::vector<ChartSong>& songs,
                            ChartCaches& caches = chart_caches(), const base::Clock& clock = base::system_clock());

// The first call wins; later ones leave it. False when it was set already.
bool set_charts_cache_path(std::filesystem::path path, ChartCaches& caches = chart_caches());
// The whole file; empty when the path is unset or the file is missing or not
// exactly one object of chart lists.
ChartMap read_charts_cache(ChartCaches& caches = chart_caches());
// One chart's stored list of any age; none when absent or empty.
std::optional<std::vector<ChartSong>> load_cached_chart(std::string_view key, ChartCaches& caches = chart_caches());
// Puts the list under the key and rewrites the file whole (a file that does
// not read starts from nothing). A failed write is dropped.
void store_cached_chart(std::string_view key, const std::vector<ChartSong>& songs,
                        ChartCaches& caches = chart_caches());
std::string country_chart_key(std::string_view code);

// ---- conversion ----

// The feed's order, the song at position i scoring 1/(i+1).
std::vector<ChartSong> chart_songs_from_feed(const std::vector<FeedSong>& feed);
// "am-<id>", the first genre that is not "Music" (else "Pop"), 400-pixel
// artwork, length 0, to be matched by artist and title.
OnlineTrack chart_song_to_online_track(const ChartSong& song);
std::vector<OnlineTrack> online_tracks_from_chart(const std::vector<ChartSong>& songs, std::size_t limit);

// ---- charts ----

// At most 50 tracks of a supported country's chart, in chart order, blocked
// songs left out: from memory when fetched less than 900 s ago, else from the
// feed, else from the stored list.
base::Result<std::vector<OnlineTrack>> fetch_country_chart(std::string_view country, const ChartContext& context = {});

// The charts of the four world countries merged by rank (1/(i+3) for each
// country listing a song), highest first, ties by title. Falls back to the
// last merge in memory, then to the stored list, then fails with
// "чарты недоступны: <the four errors joined by " | ">".
base::Result<std::vector<ChartSong>> fetch_world_chart(const ChartContext& context = {});

// The world chart's songs of one genre label (none, "" or "All": all songs),
// in rank order, blocked songs left out, at most `limit`. A label outside the
// table is kNoGenreChart; a genre list of 5 or fewer, kFewGenreTracks.
base::Result<std::vector<OnlineTrack>> play_chart_genre(const std::optional<std::string>& genre, std::size_t limit,
                                                        const ChartContext& context = {});

// ---- country previews ----

struct Preview {
  std::string title;
  std::string artist;
  std::optional<std::string> artwork_url;  // the 400-pixel form
  friend bool operator==(const Preview&, const Preview&) = default;
};

using PreviewMap = std::map<std::string, std::vector<Preview>>;

// The first three songs of each supported country, from a kept list of any
// age where there is one, else from the feed, eight countries at a time.
// Countries that have nothing are left out; it never fails.
PreviewMap fetch_country_previews(const std::vector<std::string>& countries, const ChartContext& context = {});
// Every song the feed answers when asked for three; none when it fails.
std::optional<std::vector<Preview>> fetch_country_preview(const platform::http::Client& client, std::string_view code,
                                                          const ChartContext& context = {});

}  // namespace desktop

template <>
struct base::json::Record<desktop::FeedGenre> {
  static constexpr std::string_view name = "FeedGenre";
  static constexpr auto fields = std::tuple{field("name", &desktop::FeedGenre::name)};
};

template <>
struct base::json::Record<desktop::FeedSong> {
  using T = desktop::FeedSong;
  static constexpr std::string_view name = "FeedSong";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("artistName", &T::artist_name),
      field("artworkUrl100", &T::artwork_url100),
      field("genres", &T::genres).or_default(),
  };
};

template <>
struct base::json::Record<desktop::FeedBody> {
  static constexpr std::string_view name = "FeedBody";
  static constexpr auto fields = std::tuple{field("results", &desktop::FeedBody::results)};
};

template <>
struct base::json::Record<desktop::Feed> {
  static constexpr std::string_view name = "Feed";
  static constexpr auto fields = std::tuple{field("feed", &desktop::Feed::feed)};
};

template <>
struct base::json::Record<desktop::ChartSong> {
  using T = desktop::ChartSong;
  static constexpr std::string_view name = "ChartSong";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),         field("title", &T::title),   field("artist", &T::artist),
      field("artwork", &T::artwork), field("genres", &T::genres), field("score", &T::score),
  };
};

template <>
struct base::json::Record<desktop::Preview> {
  using T = desktop::Preview;
  static constexpr std::string_view name = "Preview";
  static constexpr auto fields = std::tuple{
      field("title", &T::title),
      field("artist", &T::artist),
      field("artwork_url", &T::artwork_url),
  };
};
