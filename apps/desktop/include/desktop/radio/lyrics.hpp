#pragma once
// The lyrics of one track from the LRCLIB service: time-stamped lines where
// it has them, else plain text, else the mark of an instrumental track, or
// nothing. What was found is kept for the rest of the run, what was not for
// ten minutes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "platform/http.hpp"

namespace desktop {

inline constexpr std::string_view kLrclibBase = "https://lrclib.net/api";
inline constexpr std::string_view kLyricsUserAgent = "Tavilune/0.1";
inline constexpr std::chrono::seconds kLyricsTimeout{6};
inline constexpr std::chrono::seconds kLyricsMissLifetime{600};
// Reaching this many entries empties the cache before the next is stored.
inline constexpr std::size_t kLyricsCacheBound = 200;
inline constexpr std::size_t kLyricsBodyLimit = std::size_t{4} << 20;

inline constexpr std::string_view kLrclibRequestFailed = "LRCLIB request failed: ";
inline constexpr std::string_view kLrclibBadShape = "LRCLIB response was not the expected shape: ";

struct LyricLine {
  std::uint64_t start_ms = 0;
  std::string text;  // trimmed, may be empty
  friend bool operator==(const LyricLine&, const LyricLine&) = default;
};

struct SyncedLyrics {
  std::vector<LyricLine> lines;  // in the order of the text
  friend bool operator==(const SyncedLyrics&, const SyncedLyrics&) = default;
};
struct PlainLyrics {
  std::string text;  // as received
  friend bool operator==(const PlainLyrics&, const PlainLyrics&) = default;
};
struct InstrumentalLyrics {
  friend bool operator==(const InstrumentalLyrics&, const InstrumentalLyrics&) = default;
};

// What is shown; "nothing found" is an empty optional beside it.
using Lyrics = std::variant<SyncedLyrics, PlainLyrics, InstrumentalLyrics>;

// One record of the service.
struct LrclibEntry {
  std::optional<std::string> synced_lyrics;  // LRC text
  std::optional<std::string> plain_lyrics;
  bool instrumental = false;
  std::optional<double> duration;  // read, never used
};

struct LyricsCacheEntry {
  std::chrono::steady_clock::time_point stored_at;
  std::optional<Lyrics> lyrics;  // none: a miss
};
// Keyed by lyrics_cache_key.
using LyricsCache = base::Mutex<std::unordered_map<std::string, LyricsCacheEntry>>;
LyricsCache& lyrics_cache();

// The title and the artist each trimmed and fully lower-cased, joined by "|".
std::string lyrics_cache_key(std::string_view title, std::string_view artist);

// What a lookup works on: by default the process-wide cache, the system clock
// and the public service.
struct LyricsContext {
  LyricsCache& cache = lyrics_cache();
  const base::Clock& clock = base::system_clock();
  std::string base = std::string(kLrclibBase);
  platform::http::Duration timeout = kLyricsTimeout;
};

// The lines of LRC text whose "[m:s.ff]" or "[m:s.fff]" tag reads; every
// other line is skipped.
std::vector<LyricLine> parse_synced_lyrics(std::string_view text);

// Instrumental when so marked; else the synced lines, else the plain text;
// a record with neither counts as instrumental.
Lyrics lyrics_from_entry(const LrclibEntry& entry);

// The cached answer, else the exact lookup ("/get", only with a duration),
// else the first record of the search ("/search"). Title and artist go to
// the service as given.
base::Result<std::optional<Lyrics>> fetch_lyrics(const platform::http::Client& client, std::string_view title,
                                                 std::string_view artist, std::optional<std::uint64_t> duration_secs,
                                                 const LyricsContext& context = {});

// fetch_lyrics with a new client of its own.
base::Result<std::optional<Lyrics>> lyrics_task(std::string_view title, std::string_view artist,
                                                std::optional<std::uint64_t> duration_secs,
                                                const LyricsContext& context = {});

}  // namespace desktop

template <>
struct base::json::Record<desktop::LyricLine> {
  static constexpr std::string_view name = "LyricLine";
  static constexpr auto fields =
      std::tuple{field("start_ms", &desktop::LyricLine::start_ms), field("text", &desktop::LyricLine::text)};
};

template <>
struct base::json::Record<desktop::SyncedLyrics> {
  static constexpr std::string_view name = "Synced";
  static constexpr auto fields = std::tuple{field("lines", &desktop::SyncedLyrics::lines)};
};

template <>
struct base::json::Record<desktop::PlainLyrics> {
  static constexpr std::string_view name = "Plain";
  static constexpr auto fields = std::tuple{field("text", &desktop::PlainLyrics::text)};
};

// {"kind":"Synced","lines":[…]}, {"kind":"Plain","text":…}, {"kind":"Instrumental"}
template <>
struct base::json::Union<desktop::Lyrics> {
  static constexpr std::string_view name = "Lyrics";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants =
      std::tuple{record<desktop::SyncedLyrics>("Synced"), record<desktop::PlainLyrics>("Plain"),
                 unit<desktop::InstrumentalLyrics>("Instrumental")};
};

template <>
struct base::json::Record<desktop::LrclibEntry> {
  using T = desktop::LrclibEntry;
  static constexpr std::string_view name = "LrclibEntry";
  static constexpr auto fields = std::tuple{
      field("syncedLyrics", &T::synced_lyrics),
      field("plainLyrics", &T::plain_lyrics),
      field("instrumental", &T::instrumental),
      field("duration", &T::duration),
  };
};
