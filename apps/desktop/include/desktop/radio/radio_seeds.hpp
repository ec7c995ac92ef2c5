#pragma once
// What the radio plays from: the memory of tracks the listener already has
// (so that only new music is offered), the seed videos of a run, the video
// site's mix of one video, and the merge of several mixes into one scored,
// fresh and varied list of candidates.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/catalogue/youtube_search.hpp"

namespace desktop {

// ---- known tracks ----

// The tracks the listener has, by source key, by identity key and by core
// title (each core title with the match keys of the artists seen with it,
// one entry per track added, repeats and empty keys kept). Owned by one
// thread at a time: built, then moved or copied.
struct KnownTracks {
  std::unordered_set<std::string> keys;
  std::unordered_set<std::string> match_keys;
  std::unordered_map<std::string, std::vector<std::string>> core_titles;
};

KnownTracks new_known_tracks();

// Records a track by title and artist: its identity key always, its core
// title only when that has 3 characters or more.
void add_known_track(KnownTracks& known, std::string_view title, std::string_view artist);

// The offline copies (with their keys), likes, play statistics and listens of
// 20 s or more (with their keys). A source that cannot be read adds nothing.
KnownTracks collect_known_tracks(const AppDirs& app, const Library& library = {});

// The same without the listening log: the offline copies, likes and play
// statistics alone.
KnownTracks collect_kept_tracks(const AppDirs& app, const Library& library = {});

// The listens of 20 s or more, each by title and artist and with its key.
void add_known_listens(KnownTracks& known, std::span<const Record> listens);

// The listening log's share of the known tracks for a caller that asks
// again and again (the explore re-checks): the log is read again only once
// its revision has moved, so a listen stored meanwhile still counts.
class KnownListens {
 public:
  const KnownTracks& current(ListenLogSlot& log);

 private:
  std::uint64_t revision_ = 0;  // of the read `known_` holds; 0: read again
  KnownTracks known_;
};

// Whether the candidate may be offered as new music: 60 to 600 s long, an
// artist other than "Unknown", no version words in the title, not known by
// "yt-" key, identity key or core title, and not blacklisted.
bool is_fresh_candidate(const MatchCandidate& candidate, const KnownTracks& known,
                        BlacklistSlot& blacklist = blacklist_slot());

// ---- the radio's random numbers ----

// The 64-bit xorshift generator (13 left, 7 right, 17 left) every radio
// draw uses, one per call or run, shared with nobody.
class RadioRandom {
 public:
  explicit RadioRandom(std::uint64_t state) : state_(state) {}
  // Seeded with the clock's nanoseconds since 1970 plus one (wrapping), or
  // with 1 before 1970.
  static RadioRandom from_clock(const base::Clock& clock);

  std::uint64_t next();
  // The top 24 bits of the next state as a number in [0, 1).
  float next_unit();

 private:
  std::uint64_t state_;
};

// ---- seeds and mixes ----

// The text's lower-case words joined by single spaces: what seed matching
// compares, so that "AC/DC" and "ac dc" meet.
std::string joined_lowercase_words(std::string_view text);

struct RadioSeed {
  std::string video_id;
  float weight = 1.0f;
  friend bool operator==(const RadioSeed&, const RadioSeed&) = default;
};

inline constexpr int kMixLength = 40;
inline constexpr std::uint64_t kMixMaxAgeSecs = 21600;
inline constexpr std::chrono::seconds kMixDeadline{40};

// The process-wide cache of mixes, apart from the search cache.
SearchCache& mix_cache();

// The video-site results for an artist's name that could seed a radio: not
// "variant", 60 to 600 s, no version words, and an artist whose words hold
// the name's words. A failed search gives none.
std::vector<MatchCandidate> find_seed_candidates(std::string_view artist, const CatalogueContext& context = {});

// The video site's mix of a video (40 entries asked, flat), without the video
// itself; served from `cache` for 6 hours. A failure, or an id that is not
// the site's (only ASCII letters, digits, "-" and "_" are), gives none and
// is not cached.
std::vector<MatchCandidate> youtube_mix(const std::string& video_id, SearchCache& cache = mix_cache());

// Video id -> summed score and the first candidate seen with that id.
using MixScores = std::unordered_map<std::string, std::pair<float, MatchCandidate>>;

// Each mix (parallel to `seeds`) scores its entry at position i of n with
// weight x (1 + 0.5 x (1 - i / n)); each extra candidate adds 2.0.
MixScores score_mix_candidates(std::span<const RadioSeed> seeds, std::span<const std::vector<MatchCandidate>> mixes,
                               std::vector<MatchCandidate> extra);

// At most two entries per artist (lower-cased) in order, the rest after them
// in order.
std::vector<MatchCandidate> spread_artists(std::vector<MatchCandidate> sorted);

struct MixGathering {
  SearchCache& cache = mix_cache();
  BlacklistSlot& blacklist = blacklist_slot();
  const base::Clock& clock = base::system_clock();  // seeds the jitter
};

// The seeds' mixes (fetched at once, one thread per seed) and the extra
// candidates, scored, without `exclude` and what is not fresh, jittered by
// up to 0.6, best first, with the artists spread.
std::vector<MatchCandidate> gather_mix_candidates(std::span<const RadioSeed> seeds, std::vector<MatchCandidate> extra,
                                                  const KnownTracks& known,
                                                  const std::unordered_set<std::string>& exclude,
                                                  const MixGathering& gathering = {});

}  // namespace desktop
