/*
 * Fetches a song's lyrics from a web service and turns its records into synced, plain or
 * instrumental lyrics. A request goes first to the shared cache, then to an exact lookup if the
 * duration is known, then to a search. Lyrics found and misses are both remembered, but errors are
 * not, so a failed request is tried again next time. An empty optional means that no lyrics were
 * found, while a failed result means that the search itself went wrong.
 */
#include "desktop/radio/lyrics.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <utility>

#include "audio_engine/backend/http_errors.hpp"
#include "base/text.hpp"
#include "platform/url.hpp"

namespace desktop {

namespace http = platform::http;
namespace http_errors = audio_engine::http_errors;

LyricsCache& lyrics_cache() {
  static LyricsCache cache;
  return cache;
}

// Case and outer spaces don't matter: " Blue Sky" by "Nova" gives "blue sky|nova".
std::string lyrics_cache_key(std::string_view title, std::string_view artist) {
  return base::text::to_lowercase(base::text::trim(title)) + "|" + base::text::to_lowercase(base::text::trim(artist));
}

// ---- LRC text ----

namespace {

// Digits with at most one leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The check leaves digits only, so a second sign such as "++5" is refused.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // All characters are digits by now, so the error caught here is a number too large for 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "[01:02.34] Hello" gives 60000 + 2000 + 340 = 62340 ms and the text "Hello". Anything that
// doesn't fit this form yields nothing, and the caller skips the line.
std::optional<LyricLine> parse_lrc_line(std::string_view line) {
  if (!line.starts_with('[')) return std::nullopt;
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view tag = line.substr(1, close - 1);
  const auto colon = tag.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = tag.substr(colon + 1);
  const auto dot = rest.find('.');
  // The fraction is required, so "[00:12]" is refused, as is a tag like "[ar:Name]".
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view fraction = rest.substr(dot + 1);
  auto minutes = parse_unsigned(tag.substr(0, colon));
  auto seconds = parse_unsigned(rest.substr(0, dot));
  auto parts = parse_unsigned(fraction);
  if (!minutes || !seconds || !parts) return std::nullopt;
  std::uint64_t ms = 0;
  // The number of digits sets the unit: "345" is 345 ms and "34" is 340 ms. Other lengths are
  // refused.
  if (fraction.size() == 3) {
    ms = *parts;
  } else if (fraction.size() == 2) {
    ms = *parts * 10;
  } else {
    return std::nullopt;
  }
  // A time past what 64 bits of milliseconds hold is no time: skipped.
  std::uint64_t start = 0;
  if (__builtin_mul_overflow(*minutes, std::uint64_t{60000}, &start)) return std::nullopt;
  std::uint64_t second_ms = 0;
  if (__builtin_mul_overflow(*seconds, std::uint64_t{1000}, &second_ms)) return std::nullopt;
  if (__builtin_add_overflow(start, second_ms, &start) || __builtin_add_overflow(start, ms, &start))
    return std::nullopt;
  return LyricLine{start, std::string(base::text::trim(line.substr(close + 1)))};
}

bool is_blank(const std::optional<std::string>& text) { return !text || base::text::trim(*text).empty(); }

}  // namespace

// Lines keep the order of the text and are not sorted by time. Those without a valid time tag are
// left out, so the result can be empty even for a text that isn't.
std::vector<LyricLine> parse_synced_lyrics(std::string_view text) {
  std::vector<LyricLine> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      // The last line has no newline after it; emptying the text is what ends the loop.
      text = {};
    } else {
      text.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (auto parsed = parse_lrc_line(line)) lines.push_back(std::move(*parsed));
  }
  return lines;
}

// The instrumental flag outranks any text. Synced text is preferred, but if none of its lines
// parse, the plain text is used. A record with no usable text counts as instrumental, not as a
// miss.
Lyrics lyrics_from_entry(const LrclibEntry& entry) {
  if (entry.instrumental) return InstrumentalLyrics{};
  if (!is_blank(entry.synced_lyrics)) {
    auto lines = parse_synced_lyrics(*entry.synced_lyrics);
    if (!lines.empty()) return SyncedLyrics{std::move(lines)};
  }
  if (!is_blank(entry.plain_lyrics)) return PlainLyrics{*entry.plain_lyrics};
  return InstrumentalLyrics{};
}

// ---- the service ----

namespace {

// One GET: the failure to send it, or its head with the body still to come.
base::Result<http::Stream> open_get(const http::Client& client, const std::string& url,
                                    const LyricsContext& context) {
  http::Request request;
  request.url = url;
  request.timeouts = http::Timeouts{.total = context.timeout};
  auto stream = client.open_stream(request);
  if (!stream) return base::fail(http_errors::request_error(url, stream.error()).message());
  return stream;
}

// The body read whole as T, or the decoding failure's text.
template <class T>
base::Result<T> read_body(http::Stream& stream) {
  // The read is given a size limit; a failed read and malformed JSON are both reported as decoding
  // errors.
  auto body = stream.read_to_end(kLyricsBodyLimit);
  if (!body) return base::fail(http_errors::decode_error(body.error()).message());
  auto value = base::json::from_str<T>(*body);
  if (!value) return base::fail(http_errors::decode_error(value.error()).message());
  return value;
}

// The exact lookup's record, or nothing for any failure: the search follows.
std::optional<LrclibEntry> exact_lookup(const http::Client& client, std::string_view title, std::string_view artist,
                                        std::uint64_t duration, const LyricsContext& context) {
  const std::string url = fmt::format("{}/get?{}", context.base,
                                      platform::form_urlencoded_serialize({{"track_name", std::string(title)},
                                                                           {"artist_name", std::string(artist)},
                                                                           {"duration", std::to_string(duration)}}));
  auto stream = open_get(client, url, context);
  if (!stream || !stream->head().is_success()) return std::nullopt;
  auto entry = read_body<LrclibEntry>(*stream);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

// A request that can't be sent or a body that can't be decoded is an error. An error status or an
// empty list is a miss, which fetch_lyrics then caches.
base::Result<std::optional<Lyrics>> search(const http::Client& client, std::string_view title,
                                           std::string_view artist, const LyricsContext& context) {
  const std::string url = fmt::format("{}/search?{}", context.base,
                                      platform::form_urlencoded_serialize({{"track_name", std::string(title)},
                                                                           {"artist_name", std::string(artist)}}));
  auto stream = open_get(client, url, context);
  if (!stream) return base::fail(fmt::format("{}{}", kLrclibRequestFailed, stream.error()));
  if (!stream->head().is_success()) return std::optional<Lyrics>();
  auto entries = read_body<std::vector<LrclibEntry>>(*stream);
  if (!entries) return base::fail(fmt::format("{}{}", kLrclibBadShape, entries.error()));
  if (entries->empty()) return std::optional<Lyrics>();
  // Only the first result is used, and its title and artist are not compared with the request.
  return std::optional<Lyrics>(lyrics_from_entry(entries->front()));
}

// Cached Lyrics stay for good; a miss only while it is young.
std::optional<std::optional<Lyrics>> cached(const std::string& key, const LyricsContext& context) {
  std::optional<LyricsCacheEntry> entry;
  {
    auto held = context.cache.lock();
    if (!held) return std::nullopt;
    auto found = (*held)->find(key);
    if (found == (*held)->end()) return std::nullopt;
    // Copied out so that the lock is released before the entry's age is judged.
    entry = found->second;
  }
  if (entry->lyrics) return std::move(entry->lyrics);
  const auto now = context.clock.monotonic();
  // A store time later than now counts as young; the test comes first, so the subtraction never
  // goes negative.
  if (entry->stored_at > now || now - entry->stored_at < kLyricsMissLifetime) return std::optional<Lyrics>();
  return std::nullopt;
}

void remember(const std::string& key, const std::optional<Lyrics>& result, const LyricsContext& context) {
  auto held = context.cache.lock();
  if (!held) return;
  // A full cache is emptied whole instead of dropping single entries, so it never grows past the
  // bound. A cache that can't be locked simply isn't updated.
  if ((*held)->size() >= kLyricsCacheBound) (*held)->clear();
  (**held)[key] = LyricsCacheEntry{context.clock.monotonic(), result};
}

}  // namespace

base::Result<std::optional<Lyrics>> fetch_lyrics(const http::Client& client, std::string_view title,
                                                 std::string_view artist, std::optional<std::uint64_t> duration_secs,
                                                 const LyricsContext& context) {
  const std::string key = lyrics_cache_key(title, artist);
  if (auto hit = cached(key, context)) return std::move(*hit);

  std::optional<Lyrics> result;
  std::optional<LrclibEntry> exact;
  // The exact lookup needs a duration. Without one, or when it fails in any way, the search
  // decides the outcome.
  if (duration_secs) exact = exact_lookup(client, title, artist, *duration_secs, context);
  if (exact) {
    result = lyrics_from_entry(*exact);
  } else {
    auto found = search(client, title, artist, context);
    // Returns before remember, so an error is never stored as a miss.
    if (!found) return base::fail(std::move(found.error()));
    result = std::move(*found);
  }
  remember(key, result, context);
  return result;
}

// Builds a client for this one call and blocks until the lyrics are found or the attempt ends. The
// timeout applies to each request, so an exact lookup followed by a search can take up to twice as
// long.
base::Result<std::optional<Lyrics>> lyrics_task(std::string_view title, std::string_view artist,
                                                std::optional<std::uint64_t> duration_secs,
                                                const LyricsContext& context) {
  const http::Client client(http::ClientOptions{.user_agent = std::string(kLyricsUserAgent),
                                                .timeouts = {.total = context.timeout}});
  return fetch_lyrics(client, title, artist, duration_secs, context);
}

}  // namespace desktop
