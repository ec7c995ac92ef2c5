#pragma once
// The iTunes search and lookup service, and the title and artist normaliser
// with which catalogue answers are matched to what the listener asked for.
//
// The normaliser's functions are pure and may run on any number of threads.
// The client's calls block for the network and keep one process-wide state
// (cache, request budget, pause after an overload answer).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "platform/http.hpp"

namespace desktop {

// ---- records of the service ----

// One result. `country` is never read from the answer: the request sets it.
struct ItunesSong {
  std::uint64_t artistId = 0;
  std::string artistName;
  std::string trackName;
  std::optional<std::string> previewUrl;
  std::optional<std::string> primaryGenreName;
  std::optional<std::string> artworkUrl100;
  std::string wrapperType;
  std::string country;
  friend bool operator==(const ItunesSong&, const ItunesSong&) = default;
};

struct ItunesResponse {
  std::vector<ItunesSong> results;
};

// ---- the normaliser ----

// Tried in this order; each holds its spaces, so "A&B" stays one artist.
inline constexpr std::array<std::string_view, 8> kArtistSeparators = {
    " & ", ", ", " feat. ", " feat ", " ft. ", " x ", " и ", " and ",
};

// The single artists of a credit, lower-cased and trimmed, in order; never
// empty (an empty credit gives one empty part), parts may be empty.
std::vector<std::string> split_artist_credit(std::string_view credit);

// The matching key of a name or title: lower-cased, Russian letters
// transliterated, only letters and digits kept, then English letter groups
// that sound alike merged ("Квест" and "Quest" both give "kvest"). Key raw
// texts only: keying a key again may change it.
std::string phonetic_key(std::string_view text);

// The part of the credit that sounds most like the wanted artist, as
// split_artist_credit gives it; ties go to the later part.
std::string closest_artist_part(std::string_view wanted_artist, std::string_view credit);

// Shared character bigrams, 2 × shared / (bigrams of both), in 0..1, times 0.6
// when the first characters differ. Texts shorter than two characters score
// 1 only when equal and not empty.
float bigram_similarity(std::string_view first, std::string_view second);

// The title cut before its first " (", " [" or " - ", trimmed.
std::string strip_title_suffix(std::string_view title);

// True when the title names a remix, live take, cover or other variant
// (plain substring search, so "Alive" counts).
bool is_alternate_version(std::string_view title);

// The first candidate with the same stripped and keyed `trackName` that is
// no alternate version, else `wanted` itself.
const ItunesSong& find_same_title(const ItunesSong& wanted, std::span<const ItunesSong> candidates);

// Lower-cased letters and digits only, nothing transliterated.
std::string compact_text_key(std::string_view text);

// ---- the client ----

inline constexpr std::string_view kItunesSearchUrl = "https://itunes.apple.com/search";
inline constexpr std::string_view kItunesLookupUrl = "https://itunes.apple.com/lookup";

inline constexpr std::chrono::hours kItunesCacheLifetime{12};
inline constexpr std::size_t kItunesRequestBudget = 18;
inline constexpr std::chrono::seconds kItunesBudgetWindow{60};
inline constexpr std::chrono::seconds kItunesOverloadPause{60};
inline constexpr std::chrono::milliseconds kItunesRetryPause{300};
inline constexpr std::chrono::seconds kItunesRequestTimeout{5};

inline constexpr std::string_view kItunesBudgetUsedUp = "iTunes request budget for this minute is used up";
inline constexpr std::string_view kItunesOverloaded = "iTunes rate limit (429)";

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The client's memory, one per process (tests make their own with a manual
// clock, and may give its requests a longer limit). One lock, never held
// across a request.
class ItunesClientState {
 public:
  explicit ItunesClientState(const base::Clock& clock = base::system_clock(),
                             std::chrono::milliseconds request_limit = kItunesRequestTimeout)
      : clock_(clock), request_limit_(request_limit) {}

  struct CacheEntry {
    std::chrono::steady_clock::time_point stored;
    std::vector<ItunesSong> songs;
  };
  struct Memory {
    // One instant per request that reached the network in about the last
    // minute, oldest first.
    std::deque<std::chrono::steady_clock::time_point> recent_requests;
    std::optional<std::chrono::steady_clock::time_point> blocked_until;
    // Swept of stale entries and kept within kAnswerMemoryEntries at every
    // store.
    std::map<std::string, CacheEntry> cache;
  };

  const base::Clock& clock() const { return clock_; }
  // The limit of each request's head, and again of its body.
  std::chrono::milliseconds request_limit() const { return request_limit_; }
  base::Mutex<Memory>& memory() { return memory_; }

 private:
  const base::Clock& clock_;
  const std::chrono::milliseconds request_limit_;
  base::Mutex<Memory> memory_;
};

ItunesClientState& itunes_client_state();

// One GET of /search or /lookup with ("country", country) appended to the
// parameters, served from the 12 h cache when it can be, refused at once
// while paused after a 429 or when 18 requests went out in the last 60 s,
// retried once after 300 ms when no answer head arrived. Every song comes
// back with `country` set.
base::Result<std::vector<ItunesSong>> itunes_request(const platform::http::Client& client, std::string_view url,
                                                     const QueryPairs& parameters, std::string_view country,
                                                     ItunesClientState& state = itunes_client_state());

// itunes_request, keeping only playable songs: `wrapperType` empty or
// "track", and a `previewUrl` that is not empty.
base::Result<std::vector<ItunesSong>> itunes_tracks(const platform::http::Client& client, std::string_view url,
                                                    const QueryPairs& parameters, std::string_view country,
                                                    ItunesClientState& state = itunes_client_state());

// The playable songs of one artist (up to 200), without songs that another
// artist id is credited with.
base::Result<std::vector<ItunesSong>> itunes_lookup_artist_songs(const platform::http::Client& client,
                                                                 std::uint64_t artist_id, std::string_view country,
                                                                 ItunesClientState& state = itunes_client_state());

// ---- match choice ----

// One searched wording and the songs found for it, in answer order.
struct ItunesQueryResults {
  std::string query;
  std::vector<ItunesSong> songs;
};

struct ItunesMatch {
  ItunesSong song;
  float score = 0;
  // The artist score was the strongest of the song's three scores.
  bool artist_led = false;
};

// The pick of the first entry from `position` on that yields one; `position`
// is left just after that entry (at the end when none does), so repeated
// calls give one pick per entry that has one.
std::optional<ItunesMatch> pick_itunes_match(std::span<const ItunesQueryResults> entries, std::size_t& position);

}  // namespace desktop

template <>
struct base::json::Record<desktop::ItunesSong> {
  using T = desktop::ItunesSong;
  static constexpr std::string_view name = "ItunesSong";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{
      field("artistId", &T::artistId).or_default(),
      field("artistName", &T::artistName),
      field("trackName", &T::trackName).or_default(),
      field("previewUrl", &T::previewUrl),
      field("primaryGenreName", &T::primaryGenreName),
      field("artworkUrl100", &T::artworkUrl100),
      field("wrapperType", &T::wrapperType).or_default(),
  };
};

template <>
struct base::json::Record<desktop::ItunesResponse> {
  using T = desktop::ItunesResponse;
  static constexpr std::string_view name = "ItunesResponse";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{
      field("results", &T::results),
  };
};
