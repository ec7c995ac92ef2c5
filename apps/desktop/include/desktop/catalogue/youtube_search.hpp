#pragma once
// Video search: the yt-dlp search of the video site and SoundCloud with its
// JSON answer and its cache, and title matching. The result record is
// core/search_hit.hpp, the text keys core/track_keys.hpp.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop/core/search_hit.hpp"
#include "desktop/core/track_keys.hpp"
#include "desktop/core/track_ref.hpp"

namespace desktop {

// ---- the yt-dlp answer of a flat search ----

struct YtThumb {
  std::string url;
};

struct YtEntry {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> track;
  std::optional<std::string> artist;
  std::vector<std::string> artists;
  std::optional<std::string> uploader;
  std::optional<std::string> channel;
  std::optional<double> duration;
  std::optional<std::string> duration_string;
  std::optional<std::uint64_t> view_count;
  std::optional<std::string> webpage_url;
  std::vector<YtThumb> thumbnails;
};

struct YtResponse {
  std::vector<std::optional<YtEntry>> entries;
};

inline constexpr std::string_view kYtdlpParseError = "разбор ответа yt-dlp: ";

// The hits of yt-dlp's single JSON answer, in entry order; an empty, blank or
// "null" answer gives none. `kind` is youtube or soundcloud.
base::Result<std::vector<YoutubeHit>> parse_ytdlp_response(std::string_view output, CatalogueSource kind);

// One entry as a hit, or nothing when it cannot be used (no id, or a
// SoundCloud entry without its page address).
std::optional<YoutubeHit> make_youtube_hit(const YtEntry& entry, CatalogueSource kind);

// The video site's watch page and standard picture of a video.
std::string youtube_hit_url(std::string_view id);
std::string youtube_hit_thumbnail(std::string_view id);

// ---- searching through yt-dlp ----

inline constexpr std::string_view kYoutubeSearchPrefix = "ytsearch";
inline constexpr std::string_view kSoundcloudSearchPrefix = "scsearch";
inline constexpr int kYtdlpSearchCount = 10;
inline constexpr std::chrono::seconds kYtdlpSearchDeadline{40};

// The argument list of one search: the flat single-JSON dump of the first ten
// results, the target after "--" so that no query is read as an option.
std::vector<std::string> ytdlp_search_args(std::string_view query, std::string_view prefix);

// A failed search. Only a text that yt-dlp itself reported (`from_tool`) can
// show the site's rate-limit reply: the runner's and the answer reader's own
// texts may hold numbers of their own (a column, a path).
struct YtdlpSearchError {
  std::string text;
  bool from_tool = false;
};

// The first ten results of `query` on the video site ("ytsearch", youtube) or
// SoundCloud ("scsearch", soundcloud). Blocks up to 40 s; no cache here.
std::expected<std::vector<YoutubeHit>, YtdlpSearchError> run_ytdlp_search(std::string_view query,
                                                                           CatalogueSource kind,
                                                                           std::string_view prefix);


// ---- the search cache ----

// Result lists kept in memory under a text key, at most 64 after a store.
// Every lookup and store names the maximum age of an entry. Lookups hand out
// copies; no lock is held while a caller works on a list.
class SearchCache {
 public:
  explicit SearchCache(const base::Clock& clock = base::system_clock()) : clock_(clock) {}
  SearchCache(const SearchCache&) = delete;
  SearchCache& operator=(const SearchCache&) = delete;

  static constexpr std::size_t kMaxEntries = 64;

  // A copy of the list stored under `key` while it is younger than
  // `max_age_secs`; a stale entry stays until a store sweeps it.
  std::optional<std::vector<YoutubeHit>> get(std::string_view key, std::uint64_t max_age_secs) const;
  // Sweeps entries at least `max_age_secs` old, removes the oldest one when
  // 64 remain (also when `key` is among them), then stores under `key`.
  void put(std::string key, std::vector<YoutubeHit> hits, std::uint64_t max_age_secs);
  std::size_t size() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point stored_at;
    std::vector<YoutubeHit> hits;
  };
  std::uint64_t age_secs(const Entry& entry) const;

  const base::Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process-wide cache of the clip finder and the catalogue search.
SearchCache& search_cache();

inline std::optional<std::vector<YoutubeHit>> search_cache_get(const SearchCache& cache, std::string_view key,
                                                               std::uint64_t max_age_secs) {
  return cache.get(key, max_age_secs);
}
inline void search_cache_put(SearchCache& cache, std::string key, std::vector<YoutubeHit> hits,
                             std::uint64_t max_age_secs) {
  cache.put(std::move(key), std::move(hits), max_age_secs);
}

// ---- title matching ----

// The lower-case words of a title, in order, repeats kept: "Don't Stop
// (Live)" gives don, t, stop, live.
std::vector<std::string> title_words(std::string_view text);

// The song title of an upload without brackets, the part after " - ", noise
// words ("official", "video", "feat" ...) and spaces: "Song Title (Official
// Video) [4K] - Remastered 2011" gives "songtitle".
std::string clean_core_title(std::string_view text);

// The core title with an artist prefix ("Artist - Song", also after an em or
// en dash or "|") taken off when the prefix is the artist, channel marks
// ("VEVO", "Topic") ignored.
std::string extract_core_title(std::string_view title, std::string_view artist);

// Whether a title announces another version: remix, cover, live, sped up ...
bool detect_title_variant(std::string_view title);

// The plain comparable form of a title: split_title_words.
inline std::string normalize_title_text(std::string_view text) { return split_title_words(text); }

// The video-site result that is the wanted song, from one catalogue search
// of "artist title" with the wanted duration; nothing when the search fails
// or no result fits. Blocks for the search.
std::optional<YoutubeHit> find_matching_candidate(const OnlineTrack& wanted);

// The result among `hits` (best first) that is the wanted song: the first
// whose core title, artist, kind and duration fit, carrying the wanted title
// and artist (and artwork when the wanted track has one).
std::optional<YoutubeHit> choose_matching_candidate(const OnlineTrack& wanted, std::span<const YoutubeHit> hits);

}  // namespace desktop

// ---- JSON forms ----

// yt-dlp's records: every key may be missing, and each record may also come
// as an array of its fields in this order.
template <>
struct base::json::Record<desktop::YtThumb> {
  static constexpr std::string_view name = "YtThumb";
  static constexpr auto fields = std::tuple{field("url", &desktop::YtThumb::url).or_default()};
};

template <>
struct base::json::Record<desktop::YtEntry> {
  static constexpr std::string_view name = "YtEntry";
  static constexpr auto fields = std::tuple{
      field("id", &desktop::YtEntry::id).or_default(),
      field("title", &desktop::YtEntry::title).or_default(),
      field("track", &desktop::YtEntry::track).or_default(),
      field("artist", &desktop::YtEntry::artist).or_default(),
      field("artists", &desktop::YtEntry::artists).or_default(),
      field("uploader", &desktop::YtEntry::uploader).or_default(),
      field("channel", &desktop::YtEntry::channel).or_default(),
      field("duration", &desktop::YtEntry::duration).or_default(),
      field("duration_string", &desktop::YtEntry::duration_string).or_default(),
      field("view_count", &desktop::YtEntry::view_count).or_default(),
      field("webpage_url", &desktop::YtEntry::webpage_url).or_default(),
      field("thumbnails", &desktop::YtEntry::thumbnails).or_default(),
  };
};

template <>
struct base::json::Record<desktop::YtResponse> {
  static constexpr std::string_view name = "YtResponse";
  static constexpr auto fields = std::tuple{field("entries", &desktop::YtResponse::entries).or_default()};
};
