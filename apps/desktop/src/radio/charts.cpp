/*
 * Serves song charts per country, for the world and by genre, plus short country previews, all
 * built from one JSON feed. Country and world requests try fresh memory first, then the feed, then
 * a fallback copy when the feed fails. The memory caches and the single JSON cache file are shared
 * through ChartCaches. Charts are cached unfiltered and the blacklist is applied when tracks are
 * built, so a change to it shows without a new fetch.
 */
#include "desktop/radio/charts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <compare>
#include <thread>
#include <utility>

#include "audio_engine/backend/http_errors.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "catalogue/parallel.hpp"

namespace desktop {

namespace http = platform::http;
namespace http_errors = audio_engine::http_errors;

bool is_chart_country(std::string_view code) {
  return std::find(kChartCountries.begin(), kChartCountries.end(), code) != kChartCountries.end();
}

ChartCaches& chart_caches() {
  static ChartCaches caches;
  return caches;
}

void sleep_for_pause(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

http::Client ChartContext::client() const {
  return http::Client(http::ClientOptions{.user_agent = std::string(kChartsUserAgent), .timeouts = timeouts});
}

// ---- the feed ----

namespace {

// One request with no retry. Transport, status, body and parsing failures all come back as plain
// message text, which is what fetch_chart_feed keeps as its latest error.
base::Result<std::vector<FeedSong>> feed_attempt(const http::Client& client, const std::string& url) {
  http::Request request;
  request.url = url;
  auto failed = [](const http_errors::RequestError& error) {
    return base::Result<std::vector<FeedSong>>(base::fail(error.message()));
  };
  auto stream = client.open_stream(request);
  if (!stream) return failed(http_errors::request_error(url, stream.error()));
  const int status = stream->head().status;
  // Other statuses go on to the parser, so an unexpected body there surfaces as a decode error.
  if (status >= 400 && status <= 599) return failed(http_errors::status_error(status, stream->head().url));
  // The body has its own deadline from the head (the client's body limit).
  auto body = stream->read_to_end(kChartBodyLimit);
  if (!body) return failed(http_errors::decode_error(body.error()));
  auto feed = base::json::from_str<Feed>(*body);
  if (!feed) return failed(http_errors::decode_error(feed.error()));
  return std::move(feed->feed.results);
}

}  // namespace

// Tries the hosts in order, twice each, and returns the first success: two hosts mean at most four
// requests. Only the last error is reported, prefixed with the country; with no hosts the initial
// text is reported instead.
base::Result<std::vector<FeedSong>> fetch_chart_feed(const http::Client& client, std::string_view country,
                                                     std::uint32_t count, const ChartFeedOptions& options) {
  std::string latest = "no chart feed host";
  for (const auto& base : options.bases) {
    const std::string url = fmt::format("{}/api/v2/{}/music/most-played/{}/songs.json", base, country, count);
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The pause comes only between two attempts on one host, not when moving on to the next.
      if (attempt > 0) options.pause(kChartRetryPause);
      auto songs = feed_attempt(client, url);
      if (songs) return songs;
      latest = std::move(songs.error());
    }
  }
  return base::fail(fmt::format("{}: {}", country, latest));
}

// ---- the caches ----

bool is_fresh(const CachedChart& chart, const base::Clock& clock) {
  const auto now = clock.monotonic();
  // A stamp later than `now` counts as fresh, so the subtraction is reached only when its result
  // cannot be negative.
  return chart.fetched_at > now || now - chart.fetched_at < kChartFreshFor;
}

// Three outcomes: an error when the lock cannot be had, an empty optional when nothing is held, or
// a copy of the chart at any age. Judging freshness is left to the caller. The copy lets the
// caller work after the lock is released.
base::Result<std::optional<CachedChart>> lookup_country_chart(std::string_view code, ChartCaches& caches) {
  auto held = caches.country.lock();
  if (!held) return base::fail(std::string(kChartCacheBusy));
  auto found = (*held)->find(std::string(code));
  if (found == (*held)->end()) return std::optional<CachedChart>();
  return std::optional<CachedChart>(found->second);
}

// If the lock cannot be had, the chart is just not remembered; the caller still has its songs to
// return.
void remember_country_chart(std::string_view code, const std::vector<ChartSong>& songs, ChartCaches& caches,
                            const base::Clock& clock) {
  auto held = caches.country.lock();
  if (!held) return;
  (**held)[std::string(code)] = CachedChart{clock.monotonic(), songs};
}

bool set_charts_cache_path(std::filesystem::path path, ChartCaches& caches) { return caches.path.set(std::move(path)); }

namespace {

// Every country's and genre's list of a hundred songs is well under a MiB.
constexpr std::uint64_t kMaxChartsCacheBytes = 16 << 20;

}  // namespace

// No path set, an unreadable file and malformed JSON all give an empty map, so callers see a
// missing cache and not an error.
ChartMap read_charts_cache(ChartCaches& caches) {
  const auto* path = caches.path.get();
  if (!path) return {};
  auto text = base::read_own_file(*path, kMaxChartsCacheBytes, "[charts] ");
  if (!text) return {};
  auto charts = base::json::from_str<ChartMap>(*text);
  return charts ? std::move(*charts) : ChartMap{};
}

// An empty stored list counts as no list, so a fallback never answers with zero stored songs.
std::optional<std::vector<ChartSong>> load_cached_chart(std::string_view key, ChartCaches& caches) {
  auto charts = read_charts_cache(caches);
  auto found = charts.find(std::string(key));
  if (found == charts.end() || found->second.empty()) return std::nullopt;
  return std::move(found->second);
}

void store_cached_chart(std::string_view key, const std::vector<ChartSong>& songs, ChartCaches& caches) {
  const auto* path = caches.path.get();
  if (!path) return;
  // The lock covers the whole read, change and write. Without it, two threads storing different
  // keys could both read the old map, and the later write would drop the other's chart.
  std::lock_guard lock(caches.file);
  auto charts = read_charts_cache(caches);
  charts.insert_or_assign(std::string(key), songs);
  // Replaced, never truncated: a reader sees the old file or the new one.
  (void)base::write_file_atomic(*path, base::json::to_string(charts), {.flush = base::Flush::Yes});
}

// Country lists share one file with the world list, so their keys carry a prefix: "us" becomes
// "country:us".
std::string country_chart_key(std::string_view code) { return fmt::format("country:{}", code); }

// ---- conversion ----

namespace {

// Asks for larger artwork by rewriting the size within the address. An address without that size
// text passes through unchanged.
std::optional<std::string> large_chart_artwork(const std::optional<std::string>& artwork) {
  if (!artwork) return std::nullopt;
  return base::text::replace_all(*artwork, "100x100bb", "400x400bb");
}

}  // namespace

// Keeps the feed's order and scores by place: the first song gets 1.0, the second 0.5, the fourth
// 0.25.
std::vector<ChartSong> chart_songs_from_feed(const std::vector<FeedSong>& feed) {
  std::vector<ChartSong> songs;
  songs.reserve(feed.size());
  for (std::size_t i = 0; i < feed.size(); ++i) {
    const FeedSong& s = feed[i];
    std::vector<std::string> genres;
    for (const auto& g : s.genres) genres.push_back(g.name);
    songs.push_back(ChartSong{s.id, s.name, s.artist_name, s.artwork_url100, std::move(genres),
                              1.0 / static_cast<double>(i + 1)});
  }
  return songs;
}

// The genre is the first one that is not the catch-all "Music": {"Music", "Rock"} gives "Rock",
// while {"Music"} alone or no genre at all gives "Pop". The chart holds no duration or audio
// source, hence the zero and `needs_match`.
OnlineTrack chart_song_to_online_track(const ChartSong& song) {
  std::string genre = "Pop";
  for (const auto& g : song.genres) {
    if (g != "Music") {
      genre = g;
      break;
    }
  }
  return OnlineTrack{
      .provider_id = "am-" + song.id,
      .title = song.title,
      .artist = song.artist,
      .genre = std::move(genre),
      .duration = 0,
      .artwork_url = large_chart_artwork(song.artwork),
      .api_base = std::string(kAudiusApiBase),
      .needs_match = true,
  };
}

// Takes the first `limit` songs without consulting the blacklist.
std::vector<OnlineTrack> online_tracks_from_chart(const std::vector<ChartSong>& songs, std::size_t limit) {
  std::vector<OnlineTrack> tracks;
  for (const auto& song : songs) {
    if (tracks.size() >= limit) break;
    tracks.push_back(chart_song_to_online_track(song));
  }
  return tracks;
}

// ---- country charts ----

namespace {

// The songs the listener has not blocked, converted, at most `limit`.
std::vector<OnlineTrack> unblocked_tracks(const std::vector<ChartSong>& songs, std::size_t limit,
                                          const ChartContext& context) {
  std::vector<OnlineTrack> tracks;
  for (const auto& song : songs) {
    if (tracks.size() >= limit) break;
    // Tested before the song is added, so a blocked song takes no place and the next one moves up.
    // There is no track key at this point, so only title and artist are passed.
    if (is_blacklisted(std::nullopt, song.title, song.artist, context.blacklist)) continue;
    tracks.push_back(chart_song_to_online_track(song));
  }
  return tracks;
}

}  // namespace

// Unknown country codes fail before any cache or network work. When the feed fails, the answer
// comes from the cache file; an expired list in memory is not consulted again. The feed's error is
// returned only if the file has nothing either.
base::Result<std::vector<OnlineTrack>> fetch_country_chart(std::string_view country, const ChartContext& context) {
  if (!is_chart_country(country)) return base::fail(std::string(kNoCountryChart));
  auto held = lookup_country_chart(country, context.caches);
  if (!held) return base::fail(std::move(held.error()));
  if (*held && is_fresh(**held, context.clock)) return unblocked_tracks((*held)->songs, kCountryChartTracks, context);

  const std::string key = country_chart_key(country);
  auto feed = context.fetch(context.client(), country, kCountryChartSongs);
  if (!feed) {
    auto stored = load_cached_chart(key, context.caches);
    if (!stored) return base::fail(std::move(feed.error()));
    // A song blocked since the list was stored stays out here too.
    return unblocked_tracks(*stored, kCountryChartTracks, context);
  }
  auto songs = chart_songs_from_feed(*feed);
  // The full list is remembered, before the blacklist and the track limit are applied, so later
  // calls can filter it afresh.
  remember_country_chart(country, songs, context.caches, context.clock);
  store_cached_chart(key, songs, context.caches);
  return unblocked_tracks(songs, kCountryChartTracks, context);
}

// ---- the world chart ----

namespace {

// Adds up each song's contributions over all lists. Place i, counted from zero, gives 1/(i+3), so
// the top three give 1/3, 1/4 and 1/5. A song first in one country and second in another scores
// about 0.583, ahead of a song that tops just one list. Title, artwork and genres come from the
// first list that has the song.
std::vector<ChartSong> merge_world_chart(const std::vector<std::vector<FeedSong>>& lists) {
  std::vector<ChartSong> merged;
  std::map<std::string, std::size_t> at;  // id → position in `merged`
  for (const auto& list : lists) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const FeedSong& s = list[i];
      const double contribution = 1.0 / static_cast<double>(i + 3);
      // `merged.size()` is the index a new song is about to get. For a known id try_emplace
      // changes nothing, and `found` gives the existing position.
      auto [found, added] = at.try_emplace(s.id, merged.size());
      if (!added) {
        merged[found->second].score += contribution;
        continue;
      }
      std::vector<std::string> genres;
      for (const auto& g : s.genres) genres.push_back(g.name);
      merged.push_back(ChartSong{s.id, s.name, s.artist_name, s.artwork_url100, std::move(genres), contribution});
    }
  }
  // Highest score first, then title. The sort is stable, so songs equal in both keep the order in
  // which they were first seen.
  std::stable_sort(merged.begin(), merged.end(), [](const ChartSong& a, const ChartSong& b) {
    auto order = std::strong_order(b.score, a.score);
    if (order != 0) return order < 0;
    return a.title < b.title;
  });
  return merged;
}

}  // namespace

// Fetches every listed country in parallel and merges whatever arrives; a single successful list
// is enough for a new chart. Errors are reported only when no list arrives and neither memory nor
// the file has an older chart.
base::Result<std::vector<ChartSong>> fetch_world_chart(const ChartContext& context) {
  {
    // The enclosing block releases the lock before the network work, so other callers are not held
    // up by the fetch. Two callers finding a stale chart may therefore both fetch it.
    auto held = context.caches.world.lock();
    if (!held) return base::fail(std::string(kChartCacheBusy));
    if (**held && is_fresh(***held, context.clock)) return (**held)->songs;
  }

  const http::Client client = context.client();
  using FeedResult = base::Result<std::vector<FeedSong>>;
  std::vector<std::function<FeedResult()>> jobs;
  for (auto country : kWorldChartCountries) {
    // `country` is copied because the loop variable ends with each pass, before the job runs. The
    // client and context are captured by reference and must outlive the jobs.
    jobs.push_back([&client, &context, country] { return context.fetch(client, country, kWorldChartSongs); });
  }
  auto results = run_in_parallel<FeedResult>("world-chart", std::move(jobs));

  std::vector<std::vector<FeedSong>> lists;
  std::vector<std::string> errors;
  for (auto& result : results) {
    // The outer optional is empty when a job produced no result at all; the inner result carries
    // the feed's own error.
    if (!result) {
      errors.emplace_back(kChartWorkerFailed);
    } else if (*result) {
      lists.push_back(std::move(**result));
    } else {
      errors.push_back(std::move(result->error()));
    }
  }

  if (lists.empty()) {
    // Age is not checked here: with no list fetched, an expired chart in memory is preferred to
    // the file, and the file to an error.
    if (auto held = context.caches.world.lock(); held && **held) return (**held)->songs;
    if (auto stored = load_cached_chart(kWorldChartKey, context.caches)) return std::move(*stored);
    return base::fail(fmt::format("{}{}", kChartsUnavailable, fmt::join(errors, " | ")));
  }

  auto songs = merge_world_chart(lists);
  // A failed lock only skips the memory copy; the file is still written and the songs are still
  // returned.
  if (auto held = context.caches.world.lock()) **held = CachedChart{context.clock.monotonic(), songs};
  store_cached_chart(kWorldChartKey, songs, context.caches);
  return songs;
}

// ---- genre charts ----

namespace {

// Ties the label a caller asks for to the feed genres that count as it. Labels are compared
// exactly, case included.
struct GenreChart {
  std::string_view label;
  std::vector<std::string_view> names;  // lower-cased, as the feed spells them
};

// A feed genre may serve several labels: "dance" counts for both House and Electronic.
const std::vector<GenreChart>& genre_chart_names() {
  static const std::vector<GenreChart> table = {
      {"Pop", {"pop", "k-pop"}},
      {"Rock", {"rock", "alternative", "metal", "hard rock"}},
      {"Jazz", {"jazz"}},
      {"House", {"house", "dance", "electronic"}},
      {"Electronic", {"electronic", "dance", "house", "techno"}},
      {"Hip-Hop/Rap", {"hip-hop/rap", "rap"}},
  };
  return table;
}

// Compares whole names, ignoring case: "Hard Rock" matches the entry "hard rock", but "Indie Rock"
// does not match "rock". One matching genre is enough.
bool in_genre(const ChartSong& song, const std::vector<std::string_view>& names) {
  for (const auto& genre : song.genres) {
    const std::string lowered = base::text::to_lowercase(genre);
    if (std::find(names.begin(), names.end(), lowered) != names.end()) return true;
  }
  return false;
}

}  // namespace

// No genre, an empty one or "All" means the whole world chart. An unknown label fails, though only
// after the world chart has been obtained. Songs keep their world order.
base::Result<std::vector<OnlineTrack>> play_chart_genre(const std::optional<std::string>& genre, std::size_t limit,
                                                        const ChartContext& context) {
  auto world = fetch_world_chart(context);
  if (!world) return base::fail(std::move(world.error()));

  // Null means no genre filter. Otherwise it points into the static table, which outlives this
  // call.
  const std::vector<std::string_view>* filter = nullptr;
  if (genre && !genre->empty() && *genre != "All") {
    const auto& table = genre_chart_names();
    auto found = std::find_if(table.begin(), table.end(), [&](const GenreChart& g) { return g.label == *genre; });
    if (found == table.end()) return base::fail(std::string(kNoGenreChart));
    filter = &found->names;
  }

  std::vector<OnlineTrack> tracks;
  for (const auto& song : *world) {
    if (tracks.size() >= limit) break;
    if (filter && !in_genre(song, *filter)) continue;
    if (is_blacklisted(std::nullopt, song.title, song.artist, context.blacklist)) continue;
    tracks.push_back(chart_song_to_online_track(song));
  }
  // Counts what is left after the genre filter, the blacklist and the limit. Exactly
  // kFewestGenreTracks is still too few, so a genre request needs a `limit` above that number to
  // succeed. The unfiltered chart may be any length, even empty.
  if (filter && tracks.size() <= kFewestGenreTracks) return base::fail(std::string(kFewGenreTracks));
  return tracks;
}

// ---- country previews ----

namespace {

Preview preview_of(std::string title, std::string artist, const std::optional<std::string>& artwork) {
  return Preview{std::move(title), std::move(artist), large_chart_artwork(artwork)};
}

}  // namespace

// A failed fetch becomes nullopt and its error text is dropped; a feed without songs gives an
// empty list. The blacklist is not applied to previews.
std::optional<std::vector<Preview>> fetch_country_preview(const http::Client& client, std::string_view code,
                                                          const ChartContext& context) {
  auto feed = context.fetch(client, code, kPreviewSongs);
  if (!feed) return std::nullopt;
  std::vector<Preview> previews;
  for (const auto& song : *feed) previews.push_back(preview_of(song.name, song.artist_name, song.artwork_url100));
  return previews;
}

// Answers from memory or the file where possible and fetches the rest. Unknown codes and countries
// whose fetch yields nothing are simply absent from the map, so callers must allow for missing
// keys. Previews fetched here are not written to the chart caches.
PreviewMap fetch_country_previews(const std::vector<std::string>& countries, const ChartContext& context) {
  PreviewMap answer;
  std::vector<std::string> missing;
  for (const auto& code : countries) {
    if (!is_chart_country(code)) continue;
    // A list in memory of any age; only when there is none, the file's.
    std::vector<ChartSong> kept;
    auto held = lookup_country_chart(code, context.caches);
    // A busy memory cache is treated like a missing entry, and the file is tried next.
    if (held && *held) {
      kept = std::move((*held)->songs);
    } else if (auto stored = load_cached_chart(country_chart_key(code), context.caches)) {
      kept = std::move(*stored);
    }
    if (kept.empty()) {
      // Repeated codes are queued once, so each missing country is fetched a single time.
      if (std::find(missing.begin(), missing.end(), code) == missing.end()) missing.push_back(code);
      continue;
    }
    std::vector<Preview> previews;
    for (std::size_t i = 0; i < kept.size() && i < kPreviewSongs; ++i) {
      previews.push_back(preview_of(kept[i].title, kept[i].artist, kept[i].artwork));
    }
    answer.insert_or_assign(code, std::move(previews));
  }

  const http::Client client = context.client();
  // Batches limit how many requests run at once. With ten countries missing and a batch size of
  // four, the ranges would be 0-4, 4-8 and 8-10, the end excluded.
  for (std::size_t start = 0; start < missing.size(); start += kPreviewBatch) {
    const std::size_t end = std::min(missing.size(), start + kPreviewBatch);
    using PreviewResult = std::optional<std::vector<Preview>>;
    std::vector<std::function<PreviewResult()>> jobs;
    for (std::size_t i = start; i < end; ++i) {
      // `code` refers to an element of `missing`, so that vector must not change while the jobs
      // run.
      jobs.push_back([&client, &context, &code = missing[i]] { return fetch_country_preview(client, code, context); });
    }
    auto results = run_in_parallel<PreviewResult>("chart-preview", std::move(jobs));
    for (std::size_t i = 0; i < results.size(); ++i) {
      auto& result = results[i];
      if (!result || !*result || (*result)->empty()) continue;
      // Results are matched to countries by position: result i of this batch belongs to
      // `missing[start + i]`.
      answer.insert_or_assign(missing[start + i], std::move(**result));
    }
  }
  return answer;
}

}  // namespace desktop
