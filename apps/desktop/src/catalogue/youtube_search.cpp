/*
 * Runs yt-dlp searches for YouTube and SoundCloud, turns the JSON answer into hits, caches hit
 * lists, and picks the hit that is the wanted track. Each usable entry becomes one hit, with
 * artist and title worked out by rules that differ between the two sources. Picking compares
 * reduced titles and artist keys, so the wanted track and the hit must pass through the same
 * reduction.
 */
#include "desktop/catalogue/youtube_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "desktop/core/ytdlp_runner.hpp"
#include "platform/url.hpp"

namespace desktop {

namespace text = base::text;

// ---- the yt-dlp answer ----

namespace {

constexpr std::string_view kYoutubeWatchBase = "https://www.youtube.com/watch?v=";
constexpr std::string_view kYoutubePictureBase = "https://i.ytimg.com/vi/";
constexpr std::string_view kTopicSuffix = " - Topic";

// Present and not blank.
const std::string* with_content(const std::optional<std::string>& s) {
  return s && !text::trim(*s).empty() ? &*s : nullptr;
}

// Casting a double that does not fit the integer is undefined behaviour, so NaN becomes 0 and
// values beyond either end are clamped before the cast. Fractions are cut: 215.9 gives 215.
std::int64_t whole_seconds(double secs) {
  constexpr double kMax = 9223372036854775807.0;  // rounds up to 2^63
  if (std::isnan(secs)) return 0;
  if (secs >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (secs <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(secs);
}

// The two sides of a separator, as views into the text that was split; that text must outlive
// them.
struct Split {
  std::string_view before;
  std::string_view after;
};

std::optional<Split> split_first(std::string_view s, std::string_view sep) {
  auto at = s.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  return Split{s.substr(0, at), s.substr(at + sep.size())};
}

std::optional<Split> split_last(std::string_view s, std::string_view sep) {
  auto at = s.rfind(sep);
  if (at == std::string_view::npos) return std::nullopt;
  return Split{s.substr(0, at), s.substr(at + sep.size())};
}

bool has_content(std::string_view s) { return !text::trim(s).empty(); }

// Reads "artist - title" at the first dash, so "A - B - C" gives artist "A" and title "B - C". If
// there is no dash, or one side is blank, the title stays whole and the artist is the first
// non-blank field of artist, channel and uploader.
void youtube_artist_and_title(const YtEntry& entry, const std::string& t, YoutubeHit& hit) {
  if (auto parts = split_first(t, " - "); parts && has_content(parts->before) && has_content(parts->after)) {
    hit.artist = text::trim(parts->before);
    hit.title = text::trim(parts->after);
    return;
  }
  const std::string* field = with_content(entry.artist);
  if (!field) field = with_content(entry.channel);
  if (!field) field = with_content(entry.uploader);
  if (field) {
    // YouTube's generated artist channels are called "Name - Topic"; the mark is not part of the
    // name.
    std::string_view a = *field;
    while (a.ends_with(kTopicSuffix)) a.remove_suffix(kTopicSuffix.size());
    hit.artist = text::trim(a);
  } else {
    hit.artist = "Unknown";
  }
  hit.title = t;
}

// The form in which a SoundCloud title part is compared with the artist.
std::string comparison_form(std::string_view s) {
  // Without spaces, "Daft Punk" and "DaftPunk" compare equal.
  std::string out = normalize_search_text(s);
  std::erase(out, ' ');
  return out;
}

// A dash alone does not split a title here: a side is removed only when it equals the artist. For
// the artist "Moby", both "Moby - Porcelain" and "Porcelain - Moby" give "Porcelain", while
// "Porcelain - Live" stays whole.
void soundcloud_artist_and_title(const YtEntry& entry, const std::string& t, YoutubeHit& hit) {
  const std::string* field = with_content(entry.artist);
  if (!field && !entry.artists.empty() && has_content(entry.artists.front())) field = &entry.artists.front();
  if (!field) field = with_content(entry.uploader);
  hit.artist = field ? std::string(text::trim(*field)) : std::string("Unknown");

  const std::string artist = comparison_form(hit.artist);
  std::string_view title = t;
  if (auto first = split_first(t, " - "); first && comparison_form(first->before) == artist &&
                                          has_content(first->after)) {
    title = first->after;
  } else if (auto last = split_last(t, " - "); last && comparison_form(last->after) == artist &&
                                                 has_content(last->before)) {
    title = last->before;
  }
  hit.title = text::trim(title);
}

}  // namespace

std::string youtube_hit_url(std::string_view id) {
  return std::string(kYoutubeWatchBase) + platform::percent_encode(id, platform::EncodeSet::Component);
}

std::string youtube_hit_thumbnail(std::string_view id) {
  return std::string(kYoutubePictureBase) + platform::percent_encode_path_segment(id) + "/hqdefault.jpg";
}

// Gives nothing for other sources, for an entry without an id, and for a SoundCloud entry without
// a page address, since only a YouTube address is built from the id.
std::optional<YoutubeHit> make_youtube_hit(const YtEntry& entry, CatalogueSource kind) {
  if (kind != CatalogueSource::Youtube && kind != CatalogueSource::Soundcloud) return std::nullopt;
  if (entry.id.empty()) return std::nullopt;
  const bool youtube = kind == CatalogueSource::Youtube;

  YoutubeHit hit;
  if (youtube) {
    hit.id = entry.id;
    hit.url = youtube_hit_url(entry.id);
  } else {
    if (!entry.webpage_url || entry.webpage_url->empty()) return std::nullopt;
    hit.id = "sc-" + entry.id;
    hit.url = *entry.webpage_url;
  }

  const std::string* t = with_content(entry.title);
  if (!t) t = with_content(entry.track);
  const std::string title = t ? *t : std::string("Unknown");
  if (youtube) youtube_artist_and_title(entry, title, hit);
  else soundcloud_artist_and_title(entry, title, hit);

  hit.duration_secs = entry.duration ? whole_seconds(*entry.duration) : 0;
  hit.duration = entry.duration_string && !entry.duration_string->empty() ? *entry.duration_string
                                                                          : duration_text(hit.duration_secs);
  // yt-dlp lists thumbnails from worst to best, so the search for a non-empty address starts at
  // the end.
  for (auto it = entry.thumbnails.rbegin(); it != entry.thumbnails.rend(); ++it) {
    if (!it->url.empty()) {
      hit.thumbnail = it->url;
      break;
    }
  }
  if (hit.thumbnail.empty() && youtube) hit.thumbnail = youtube_hit_thumbnail(entry.id);
  hit.views = entry.view_count.value_or(0);
  return hit;
}

// Blank output and a bare "null" count as a search without hits, not as a failure. Invalid UTF-8
// is replaced first, so one broken title does not lose the whole answer; null entries and those
// that make no hit are skipped.
base::Result<std::vector<YoutubeHit>> parse_ytdlp_response(std::string_view output, CatalogueSource kind) {
  const std::string decoded = text::from_utf8_lossy(output);
  const std::string_view body = text::trim(decoded);
  if (body.empty() || body == "null") return std::vector<YoutubeHit>{};
  auto response = base::json::from_str<YtResponse>(body);
  if (!response) return base::fail(std::string(kYtdlpParseError) + response.error());
  std::vector<YoutubeHit> hits;
  hits.reserve(response->entries.size());
  for (const auto& entry : response->entries) {
    if (!entry) continue;
    if (auto hit = make_youtube_hit(*entry, kind)) hits.push_back(std::move(*hit));
  }
  return hits;
}

// ---- searching through yt-dlp ----

std::vector<std::string> ytdlp_search_args(std::string_view query, std::string_view prefix) {
  // The flat listing does not resolve each video, so entries may lack fields. The count also goes
  // into the search term: with the prefix "ytsearch", a count of 5 and the query "abba" it reads
  // "ytsearch5:abba". What follows "--" is not read as an option.
  return {"--flat-playlist", "--dump-single-json", "--simulate", "--no-warnings", "--playlist-end",
          std::to_string(kYtdlpSearchCount), "--", fmt::format("{}{}:{}", prefix, kYtdlpSearchCount, query)};
}

std::expected<std::vector<YoutubeHit>, YtdlpSearchError> run_ytdlp_search(std::string_view query,
                                                                           CatalogueSource kind,
                                                                           std::string_view prefix) {
  auto output = run_ytdlp(ytdlp_search_args(query, prefix), kYtdlpSearchDeadline);
  if (!output) {
    // The flag is true only for an error of kind Run; other yt-dlp errors and the parse failure
    // below carry false.
    return std::unexpected(
        YtdlpSearchError{std::move(output.error().text), output.error().kind == YtdlpError::Kind::Run});
  }
  auto hits = parse_ytdlp_response(*output, kind);
  if (!hits) return std::unexpected(YtdlpSearchError{std::move(hits.error()), false});
  return std::move(*hits);
}

// ---- the search cache ----

std::uint64_t SearchCache::age_secs(const Entry& entry) const {
  // Reads the entry without locking: get and put already hold the mutex. An entry that seems to
  // come from the future has age 0, as a negative gap would turn into a huge unsigned age.
  const auto now = clock_.monotonic();
  if (now < entry.stored_at) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - entry.stored_at).count());
}

// An entry whose age equals the limit is already too old. It is not erased here, only by a later
// put. The caller gets a copy of the hits, which stays valid after the lock is released.
std::optional<std::vector<YoutubeHit>> SearchCache::get(std::string_view key, std::uint64_t max_age_secs) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end() || age_secs(it->second) >= max_age_secs) return std::nullopt;
  return it->second.hits;
}

// Expired entries go first; if the cache is still full, the one stored longest ago makes room.
// Reading an entry does not renew it, so this is the order of storing, not of use.
void SearchCache::put(std::string key, std::vector<YoutubeHit> hits, std::uint64_t max_age_secs) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& item) { return age_secs(item.second) >= max_age_secs; });
  if (entries_.size() >= kMaxEntries) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.stored_at < b.second.stored_at;
    });
    entries_.erase(oldest);
  }
  entries_.insert_or_assign(std::move(key), Entry{clock_.monotonic(), std::move(hits)});
}

std::size_t SearchCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

SearchCache& search_cache() {
  // Built on the first call, which C++ makes thread-safe, and shared by all callers from then on.
  static SearchCache cache;
  return cache;
}

// ---- title matching ----

namespace {

// Left out of a core title. Words are lower-cased before the lookup, so entries of this list and
// the next must be lower case and single words.
constexpr std::array<std::string_view, 18> kNoiseWords = {
    "hd",    "4k",      "ft",       "clip",     "feat",       "video", "audio",    "lyric",     "music",
    "lyrics", "version", "official", "remaster", "remastered", "клип",  "текст",    "премьера",  "официальный"};

constexpr std::array<std::string_view, 15> kVariantWords = {
    "8d",        "live",         "remix", "cover", "slowed", "reverb", "mashup", "karaoke",
    "reaction", "nightcore", "instrumental", "кавер", "минус",  "ремикс", "караоке"};

// Two words cannot match a single-word list, so these are looked up as substrings of the
// lower-cased title.
constexpr std::array<std::string_view, 2> kVariantPhrases = {"sped up", "speed up"};

constexpr std::array<std::string_view, 4> kTitleSeparators = {" - ", " \u2014 ", " \u2013 ", " | "};

template <std::size_t N>
bool is_listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Calls `on_word` for each word of the lower-cased text.
template <class OnWord>
void for_each_title_word(std::string_view input, OnWord on_word) {
  // The views handed to `on_word` point into this local string, so a callback that keeps a word
  // must copy it.
  const std::string lowered = text::to_lowercase(input);
  std::size_t start = std::string::npos;
  const auto points = text::code_points(lowered);
  for (auto it = points.begin(); it != points.end(); ++it) {
    if (text::is_alphanumeric(*it)) {
      if (start == std::string::npos) start = it.offset();
    } else if (start != std::string::npos) {
      on_word(std::string_view(lowered).substr(start, it.offset() - start));
      start = std::string::npos;
    }
  }
  // A word that runs to the end of the text has no separator after it to report it.
  if (start != std::string::npos) on_word(std::string_view(lowered).substr(start));
}

// An artist's match key without the channel marks.
std::string channel_free_key(std::string_view artist) {
  // The marks are cut wherever they stand, so both artists of a comparison must pass through here.
  // The key can end up empty, which callers have to check.
  return text::replace_all(text::replace_all(normalize_match_key(artist), "vevo", ""), "topic", "");
}

}  // namespace

std::vector<std::string> title_words(std::string_view text) {
  std::vector<std::string> words;
  for_each_title_word(text, [&](std::string_view w) { words.emplace_back(w); });
  return words;
}

// Reduces a title to its joined significant words: "Song (Official Video) [HD] - Live" loses its
// brackets, then everything from " - " on, and gives "song". Comparing bytes is enough, as an
// ASCII bracket does not occur inside a multi-byte UTF-8 character.
std::string clean_core_title(std::string_view input) {
  // One depth for all three bracket kinds: nested and mixed brackets go whole.
  std::string outside;
  outside.reserve(input.size());
  int depth = 0;
  for (char c : input) {
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      // The floor of 0 keeps a stray closing bracket from upsetting the depth. An opening bracket
      // that is not closed hides the rest of the title.
      depth = std::max(depth - 1, 0);
    } else if (depth == 0) {
      outside += c;
    }
  }
  std::string_view kept = outside;
  if (auto parts = split_first(kept, " - ")) kept = parts->before;
  std::string core;
  for_each_title_word(kept, [&](std::string_view w) {
    // Words are joined without spaces, so "Blue Bird" equals "Bluebird". A title made only of
    // noise words gives an empty core.
    if (!is_listed(kNoiseWords, w)) core += w;
  });
  return core;
}

// Removes a leading artist before cleaning, because clean_core_title keeps what stands before " -
// " and would return the artist instead of the song. The part before the separator must equal the
// artist's key, so "Queen - Innuendo" by "Queen" gives "innuendo", and other titles are cleaned
// whole.
std::string extract_core_title(std::string_view title, std::string_view artist) {
  const std::string artist_key = channel_free_key(artist);
  if (!artist_key.empty()) {
    for (std::string_view sep : kTitleSeparators) {
      auto parts = split_first(title, sep);
      if (parts && normalize_match_key(parts->before) == artist_key) return clean_core_title(parts->after);
    }
  }
  return clean_core_title(title);
}

// Listed words must match whole, so "Discover" does not count as "cover".
bool detect_title_variant(std::string_view title) {
  bool variant = false;
  for_each_title_word(title, [&](std::string_view w) { variant = variant || is_listed(kVariantWords, w); });
  if (variant) return true;
  const std::string lowered = text::to_lowercase(title);
  return std::any_of(kVariantPhrases.begin(), kVariantPhrases.end(),
                     [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
}

namespace {

// Bounds in seconds, both inclusive. A hit of unknown length has 0 seconds and so falls below the
// lower one.
constexpr std::int64_t kShortestMatch = 60;
constexpr std::int64_t kLongestMatch = 600;

// A tenth of the wanted length but at least 15 seconds: 100 allows 15 and 240 allows 24.
std::uint64_t duration_tolerance(std::uint64_t wanted) { return std::max<std::uint64_t>(wanted / 10, 15); }

// The wanted artist is compared by its first name only: "A, B & C" as "a".
std::string wanted_artist_key(std::string_view artist) {
  return channel_free_key(artist.substr(0, artist.find_first_of(",&")));
}

}  // namespace

std::optional<YoutubeHit> find_matching_candidate(const OnlineTrack& wanted) {
  const std::string query = wanted.artist + " " + wanted.title;
  // A duration of 0 means unknown and is passed on as no expectation.
  const ExpectedDuration expected = wanted.duration ? ExpectedDuration(wanted.duration) : std::nullopt;
  auto hits = search_catalogue_unblocked(CatalogueSource::Youtube, query, expected);
  if (!hits) return std::nullopt;
  return choose_matching_candidate(wanted, *hits);
}

// Returns the first hit that passes every test, not the closest one, so the order of `hits`
// decides between several good candidates.
std::optional<YoutubeHit> choose_matching_candidate(const OnlineTrack& wanted, std::span<const YoutubeHit> hits) {
  const std::string core = extract_core_title(wanted.title, wanted.artist);
  const std::string artist = wanted_artist_key(wanted.artist);
  const std::uint64_t tolerance = duration_tolerance(wanted.duration);
  for (const YoutubeHit& hit : hits) {
    const std::string hit_core = extract_core_title(hit.title, hit.artist);
    if (hit_core.empty() || hit_core != core) continue;
    const std::string hit_artist = channel_free_key(hit.artist);
    // An empty string is found in any string, so without this test an empty key would match every
    // artist.
    if (artist.empty() || hit_artist.empty()) continue;
    // Either key may contain the other, which lets a channel name with extra words still match its
    // artist.
    if (hit_artist.find(artist) == std::string::npos && artist.find(hit_artist) == std::string::npos) continue;
    if (hit.match_kind == MatchKind::Variant || detect_title_variant(hit.title)) continue;
    if (hit.duration_secs < kShortestMatch || hit.duration_secs > kLongestMatch) continue;
    if (wanted.duration != 0) {
      const auto secs = static_cast<std::uint64_t>(hit.duration_secs);
      // The smaller value is taken from the larger because an unsigned difference below zero would
      // wrap round.
      const std::uint64_t off = secs > wanted.duration ? secs - wanted.duration : wanted.duration - secs;
      if (off > tolerance) continue;
    }
    // The copy keeps the hit's id, address and length, while the texts, and the artwork if there
    // is one, come from the wanted track.
    YoutubeHit chosen = hit;
    chosen.title = wanted.title;
    chosen.artist = wanted.artist;
    if (wanted.artwork_url) chosen.thumbnail = *wanted.artwork_url;
    return chosen;
  }
  return std::nullopt;
}

}  // namespace desktop
