/*
 * Asks the iTunes search service for songs and picks the one a request most likely means. Requests
 * pass through itunes_request, which keeps a cache, a request budget and a blocked-until time in
 * one ItunesClientState behind a lock; the functions built on it filter its answer. Matching turns
 * names into phonetic keys, so that spellings and scripts can be compared, and scores them by
 * shared letter pairs. pick_itunes_match then walks the result lists in order, and its caller can
 * resume where it stopped.
 */
#include "desktop/catalogue/itunes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "audio_engine/backend/http_errors.hpp"
#include "base/text.hpp"
#include "desktop/catalogue/catalogue_streaming.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "platform/url.hpp"
#include "voice_core/intent.hpp"

namespace desktop {

namespace http = platform::http;
namespace http_errors = audio_engine::http_errors;
using Clock = std::chrono::steady_clock;

// ---- the normaliser ----

namespace {

// Applied in order, each to the whole result of the step before.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kPhoneticReplacements = {{
    {"sch", "sh"}, {"ph", "f"}, {"th", "t"}, {"ck", "k"}, {"qu", "kv"}, {"ee", "i"}, {"ea", "i"}, {"ie", "i"},
    {"oo", "u"},   {"ou", "u"}, {"c", "k"},  {"q", "k"},  {"w", "v"},   {"x", "ks"}, {"j", "dzh"}, {"y", "i"},
}};

// The leading space is part of each marker, so a hyphen inside a word or a bracket that opens the
// title does not cut it.
constexpr std::array<std::string_view, 3> kTitleSuffixMarkers = {" (", " [", " - "};

// "edit)" and "mix)" carry their parenthesis so that "(Radio Edit)" counts
// and "Mixtape" does not.
constexpr std::array<std::string_view, 14> kAlternateVersionWords = {
    "remix", "live",  "version", "edit)",    "instrumental", "acoustic", "cover",
    "karaoke", "sped up", "slowed", "mix)", "remaster",     "demo",     "rework",
};

// Works by code point and copies the bytes of each kept character unchanged, so the result is
// never longer than the text.
std::string keep_alphanumeric(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const base::text::CodePoints points(text);
  for (auto it = points.begin(); it != points.end(); ++it) {
    if (base::text::is_alphanumeric(*it)) out.append(text.substr(it.offset(), it.length()));
  }
  return out;
}

using Bigram = std::pair<char32_t, char32_t>;

std::vector<char32_t> characters(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (char32_t c : base::text::code_points(text)) out.push_back(c);
  return out;
}

std::vector<Bigram> bigrams(const std::vector<char32_t>& chars) {
  std::vector<Bigram> out;
  // Must come before the reserve: for an empty text size() - 1 would wrap round to a huge number.
  if (chars.size() < 2) return out;
  out.reserve(chars.size() - 1);
  for (std::size_t i = 0; i + 1 < chars.size(); ++i) out.emplace_back(chars[i], chars[i + 1]);
  return out;
}

// The same key as song_key in the streaming code, which counts on find_same_title to compare songs
// in the same way.
std::string title_key(std::string_view track_name) { return phonetic_key(strip_title_suffix(track_name)); }

}  // namespace

std::vector<std::string> split_artist_credit(std::string_view credit) {
  // Lowering the case first lets the separators match in any spelling, and it means that the
  // returned names are lower case too.
  std::vector<std::string> parts{base::text::to_lowercase(credit)};
  // Each separator splits the parts left by the one before, so when one separator contains another
  // their order in kArtistSeparators matters.
  for (std::string_view separator : kArtistSeparators) {
    std::vector<std::string> next;
    for (const std::string& part : parts) {
      std::size_t start = 0;
      while (true) {
        std::size_t found = part.find(separator, start);
        if (found == std::string::npos) break;
        next.emplace_back(part, start, found - start);
        // Moving past the separator is what ends the loop, so an empty separator must never be in
        // the list.
        start = found + separator.size();
      }
      // Adds the rest after the last separator, or the whole part when there was none. The result
      // therefore has at least one element, though it may be empty text.
      next.emplace_back(part, start);
    }
    parts = std::move(next);
  }
  for (std::string& part : parts) part = std::string(base::text::trim(part));
  return parts;
}

std::string phonetic_key(std::string_view text) {
  // Transliteration comes before the replacements, which know only Latin letters. For "Quick",
  // "ck" becomes "k" and then "qu" becomes "kv", giving "kvik"; had the single "c" gone first,
  // "kk" would remain. A text without letters or digits gives an empty key.
  std::string key = keep_alphanumeric(voice_core::transliterate_to_latin(base::text::to_lowercase(text)));
  for (const auto& [from, to] : kPhoneticReplacements) key = base::text::replace_all(key, from, to);
  return key;
}

std::string closest_artist_part(std::string_view wanted_artist, std::string_view credit) {
  const std::string wanted = phonetic_key(wanted_artist);
  std::vector<std::string> parts = split_artist_credit(credit);
  std::size_t best = 0;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const float best_score = bigram_similarity(wanted, phonetic_key(parts[best]));
    const float score = bigram_similarity(wanted, phonetic_key(parts[i]));
    // On equal scores the later name wins. The index starts at 0, which is valid because
    // split_artist_credit returns at least one part.
    if (!(best_score > score)) best = i;
  }
  return std::move(parts[best]);
}

// Twice the shared letter pairs over all pairs of both texts. "night" and "nacht" have four pairs
// each and share only "ht": 2 / 8 = 0.25. The result lies between 0 and 1.
float bigram_similarity(std::string_view first, std::string_view second) {
  const std::vector<char32_t> a = characters(first);
  const std::vector<char32_t> b = characters(second);
  const std::vector<Bigram> first_pairs = bigrams(a);
  std::vector<Bigram> second_pairs = bigrams(b);
  float result = 0.0f;
  if (!first_pairs.empty() && !second_pairs.empty()) {
    const std::size_t total = first_pairs.size() + second_pairs.size();
    // Each pair of the second text may be matched once. "aaaa" has three pairs and "aa" one, so
    // they share one and score 2 / 4 = 0.5.
    std::vector<bool> used(second_pairs.size(), false);
    std::size_t shared = 0;
    for (const Bigram& pair : first_pairs) {
      for (std::size_t j = 0; j < second_pairs.size(); ++j) {
        if (!used[j] && second_pairs[j] == pair) {
          used[j] = true;
          ++shared;
          break;
        }
      }
    }
    result = static_cast<float>(2 * shared) / static_cast<float>(total);
  } else {
    // A text of fewer than two characters has no pairs, so only equality counts: "a" with "a"
    // gives 1, and two empty texts give 0.
    result = (!a.empty() && a == b) ? 1.0f : 0.0f;
  }
  const bool same_first = (a.empty() && b.empty()) || (!a.empty() && !b.empty() && a.front() == b.front());
  // A different first letter costs 40 percent: "light" and "night" share three of four pairs, 6 /
  // 8 = 0.75, and end at 0.45.
  if (!same_first) result *= 0.6f;
  return result;
}

std::string strip_title_suffix(std::string_view title) {
  std::size_t cut = title.size();
  // The earliest marker wins whatever its place in the list: "Song - Live (2001)" becomes "Song".
  // A marker that is not found gives npos, the largest value, which min() ignores.
  for (std::string_view marker : kTitleSuffixMarkers) cut = std::min(cut, title.find(marker));
  return std::string(base::text::trim(title.substr(0, cut)));
}

bool is_alternate_version(std::string_view title) {
  // The words in the list are lower case, so the title has to be as well. They may stand anywhere:
  // "Night Live" counts just like "Night (Live)".
  const std::string lower = base::text::to_lowercase(title);
  return std::any_of(kAlternateVersionWords.begin(), kAlternateVersionWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// Returns a reference to a candidate or to wanted itself, so both must outlive its use. If the
// only equal titles are alternate versions, wanted comes back.
const ItunesSong& find_same_title(const ItunesSong& wanted, std::span<const ItunesSong> candidates) {
  const std::string key = title_key(wanted.trackName);
  for (const ItunesSong& candidate : candidates) {
    if (title_key(candidate.trackName) == key && !is_alternate_version(candidate.trackName)) return candidate;
  }
  return wanted;
}

// Unlike phonetic_key it does not transliterate: "AC/DC" becomes "acdc", but the same name in
// Cyrillic and in Latin letters stays different.
std::string compact_text_key(std::string_view text) { return keep_alphanumeric(base::text::to_lowercase(text)); }

// ---- the client ----

ItunesClientState& itunes_client_state() {
  // The process-wide state. The request functions take the state as a parameter, so a caller can
  // also pass another one with its own cache and budget.
  static ItunesClientState state;
  return state;
}

namespace {

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

std::string request_failed(std::string_view description) {
  return fmt::format("iTunes request failed: {}", description);
}

// The URL and every pair in order; form encoding escapes "&" and "=", so two
// different lists never render alike.
std::string cache_key(std::string_view url, const QueryPairs& pairs) {
  return fmt::format("{}?{}", url, platform::form_urlencoded_serialize(pairs));
}

// The head and the body each get the state's limit (5 s), in place of the
// client's own limits (its connect limit too).
http::Timeouts itunes_limits(const ItunesClientState& state) {
  return http::Timeouts{.head = state.request_limit(), .body = state.request_limit()};
}

}  // namespace

base::Result<std::vector<ItunesSong>> itunes_request(const http::Client& client, std::string_view url,
                                                     const QueryPairs& parameters, std::string_view country,
                                                     ItunesClientState& state) {
  QueryPairs pairs = parameters;
  // The country joins the pairs before the key is built, so the same term asked in "ru" and in
  // "us" is cached separately.
  pairs.emplace_back("country", std::string(country));
  const std::string key = cache_key(url, pairs);

  {
    // The lock covers only the checks and is released before the network is used, so a slow
    // request does not hold up other callers.
    auto memory = state.memory().lock();
    if (!memory) return base::fail(std::string(kPoisoned));
    const Clock::time_point now = state.clock().monotonic();
    // The cache is asked before the block and the budget, so a fresh answer is served even while
    // new requests are refused.
    if (auto hit = (*memory)->cache.find(key);
        hit != (*memory)->cache.end() && now - hit->second.stored < kItunesCacheLifetime) {
      return hit->second.songs;
    }
    if ((*memory)->blocked_until && now < *(*memory)->blocked_until) {
      // Rounded down, so the message can say 0s while a fraction of a second is still left.
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(*(*memory)->blocked_until - now);
      return base::fail(fmt::format("iTunes rate limit, retry in {}s", left.count()));
    }
    // Times are added under the lock and in order, so the oldest are at the front and removal can
    // stop at the first one still inside the window.
    auto& recent = (*memory)->recent_requests;
    while (!recent.empty() && now - recent.front() > kItunesBudgetWindow) recent.pop_front();
    if (recent.size() >= kItunesRequestBudget) return base::fail(std::string(kItunesBudgetUsedUp));
    // Counted before it is sent, so that parallel callers cannot pass the budget together. A
    // request that fails later still counts, while one refused above does not.
    recent.push_back(now);
  }

  // A URL that does not parse fails without a retry, as a request that
  // cannot be built.
  auto parsed = platform::Url::parse(url);
  if (!parsed) return base::fail(request_failed(http_errors::builder_error(parsed.error()).message()));
  // The query comes from the same pairs as the cache key, so the key describes what is really
  // sent.
  parsed->set_query(platform::form_urlencoded_serialize(pairs));

  http::Request request;
  request.url = parsed->href();
  request.timeouts = itunes_limits(state);
  request.max_body_size = kCatalogueReplyLimit;
  auto stream = client.open_stream(request);
  // Only a request that reached no answer is sent again: one whose
  // redirects could not be followed would end the same way.
  if (!stream && !stream.error().starts_with(http::kRedirectFailed)) {
    // The pause blocks the calling thread, with the lock already released. There is one retry; a
    // second failure is final.
    std::this_thread::sleep_for(kItunesRetryPause);
    stream = client.open_stream(request);
  }
  if (!stream) return base::fail(request_failed(http_errors::request_error(request.url, stream.error()).message()));

  const int status = stream->head().status;
  // The block is kept in the shared state. Until the pause is over, later calls through this state
  // fail without using the network, unless the cache can answer them.
  if (status == 429) {
    // Dropping the stream leaves the body unread.
    if (auto memory = state.memory().lock()) (*memory)->blocked_until = state.clock().monotonic() + kItunesOverloadPause;
    return base::fail(std::string(kItunesOverloaded));
  }
  if (status >= 400 && status <= 599) {
    return base::fail(request_failed(http_errors::status_error(status, stream->head().url).message()));
  }
  auto body = stream->read_to_end(request.max_body_size);
  if (!body) return base::fail(request_failed(http_errors::body_error(body.error()).message()));
  auto answer = base::json::from_str<ItunesResponse>(*body);
  if (!answer) return base::fail(request_failed(http_errors::decode_error(answer.error()).message()));

  std::vector<ItunesSong> songs = std::move(answer->results);
  // The country is noted on each song because a later lookup of the artist has to ask the same
  // national store.
  for (ItunesSong& song : songs) song.country = std::string(country);

  // If the lock cannot be had, the answer is still returned and just not cached. The time is read
  // again because the request may have taken seconds.
  if (auto memory = state.memory().lock()) {
    const auto now = state.clock().monotonic();
    remember_bounded((*memory)->cache, key, ItunesClientState::CacheEntry{now, songs}, now, kItunesCacheLifetime,
                     [](const ItunesClientState::CacheEntry& e) { return e.stored; });
  }
  return songs;
}

base::Result<std::vector<ItunesSong>> itunes_tracks(const http::Client& client, std::string_view url,
                                                    const QueryPairs& parameters, std::string_view country,
                                                    ItunesClientState& state) {
  auto songs = itunes_request(client, url, parameters, country, state);
  if (!songs) return songs;
  // An empty wrapperType passes as a track. Filtering works on the caller's own list, while the
  // cache keeps the whole answer for other uses.
  std::erase_if(*songs, [](const ItunesSong& song) {
    const bool is_track = song.wrapperType.empty() || song.wrapperType == "track";
    const bool playable = song.previewUrl && !song.previewUrl->empty();
    return !(is_track && playable);
  });
  return songs;
}

base::Result<std::vector<ItunesSong>> itunes_lookup_artist_songs(const http::Client& client, std::uint64_t artist_id,
                                                                 std::string_view country, ItunesClientState& state) {
  const std::string id = std::to_string(artist_id);
  auto songs = itunes_tracks(client, kItunesLookupUrl, {{"id", id}, {"entity", "song"}, {"limit", "200"}}, country,
                             state);
  if (!songs) return songs;
  // A lookup can bring songs credited to another artist id, and those are dropped here. The entry
  // for the artist itself is already gone, since itunes_tracks keeps only playable tracks.
  std::erase_if(*songs, [&](const ItunesSong& song) { return song.artistId != artist_id; });
  return songs;
}

// ---- match choice ----

namespace {

// Added to the artist score of a song whose artist is frequent in the list; the sum is capped by
// kScoreCeiling.
constexpr float kArtistBonus = 0.25f;
constexpr float kScoreCeiling = 1.0f;
constexpr float kBandBelowBest = 0.3f;
constexpr float kScoreFloor = 0.6f;
constexpr std::size_t kDominanceCount = 3;
constexpr std::size_t kDominanceShare = 4;  // one quarter of the list

// The scores of one song, at the same index as the song in the result list.
struct Scored {
  float score = 0;
  bool artist_led = false;
  bool frequent_artist = false;
};

std::optional<ItunesMatch> pick_from(const ItunesQueryResults& entry) {
  const std::string query_key = phonetic_key(entry.query);
  if (entry.songs.empty() || query_key.empty()) return std::nullopt;

  // How many songs of the list name each artist key at least once.
  std::unordered_map<std::string, std::size_t> artist_counts;
  for (const ItunesSong& song : entry.songs) {
    // A set, so that a name repeated within one credit counts once for that song.
    std::unordered_set<std::string> keys;
    for (const std::string& part : split_artist_credit(song.artistName)) keys.insert(phonetic_key(part));
    for (const std::string& key : keys) ++artist_counts[key];
  }

  const std::size_t total = entry.songs.size();
  std::vector<Scored> scored;
  scored.reserve(total);
  for (const ItunesSong& song : entry.songs) {
    Scored s;
    for (const std::string& part : split_artist_credit(song.artistName)) {
      const std::size_t count = artist_counts[phonetic_key(part)];
      // Both conditions must hold. In a list of 20 an artist needs 5 songs, since 5 * 4 reaches
      // 20. In a list of 8 a quarter would be 2, but the minimum of 3 applies.
      if (count >= kDominanceCount && count * kDominanceShare >= total) s.frequent_artist = true;
    }
    float artist = score_artist_match(query_key, song.artistName);
    if (s.frequent_artist) artist = std::min(artist + kArtistBonus, kScoreCeiling);
    const std::string stripped = strip_title_suffix(song.trackName);
    const float title = bigram_similarity(query_key, phonetic_key(stripped));
    const float combined = bigram_similarity(query_key, phonetic_key(song.artistName + " " + stripped));
    s.score = std::max({artist, title, combined});
    // Tells whether the request looks like an artist's name. The bonus is already in the artist
    // score. A tie with the title goes to the artist, a tie with artist and title combined to the
    // song: 0.9, 0.9 and 0.6 for artist, title and combined is artist-led.
    s.artist_led = combined < artist && !(title > artist);
    scored.push_back(s);
  }

  float best = 0;
  for (const Scored& s : scored) best = std::max(best, s.score);
  // A best score of 0.95 gives 0.65, and 0.8 gives 0.6 because of the floor. With 0.4 the
  // threshold is 0.4 itself. It never exceeds the best score, so kept has at least one entry and
  // front() is valid.
  const float threshold = std::max(best - kBandBelowBest, std::min(best, kScoreFloor));

  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < total; ++i) {
    if (scored[i].score >= threshold) kept.push_back(i);
  }
  // The first song above the threshold in the service's own order, not the one with the highest
  // score.
  std::size_t chosen = kept.front();
  // A first choice that is neither artist-led nor by a frequent artist gives way to the first kept
  // song that is both.
  if (!scored[chosen].artist_led && !scored[chosen].frequent_artist) {
    for (std::size_t i : kept) {
      if (scored[i].artist_led && scored[i].frequent_artist) {
        chosen = i;
        break;
      }
    }
  }
  return ItunesMatch{entry.songs[chosen], scored[chosen].score, scored[chosen].artist_led};
}

}  // namespace

// position is read and moved on. It is raised before a match is returned, so another call with the
// same variable continues with the next list instead of finding the same match again.
std::optional<ItunesMatch> pick_itunes_match(std::span<const ItunesQueryResults> entries, std::size_t& position) {
  while (position < entries.size()) {
    auto pick = pick_from(entries[position]);
    ++position;
    if (pick) return pick;
  }
  return std::nullopt;
}

}  // namespace desktop
