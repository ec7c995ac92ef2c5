// The clip memory files and the fan-edit clip finder of edit_video.hpp.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "desktop/online/edit_video.hpp"
#include "desktop/core/ytdlp_runner.hpp"

namespace desktop {

namespace fs = std::filesystem;

// ---- the memory files ----

namespace {

// Without a data folder there is no path: loading then gives an empty map and saving does nothing.
std::optional<fs::path> data_file(const AppDirs& app, std::string_view name) {
  auto dir = app.data_dir();
  if (!dir) return std::nullopt;
  return *dir / name;
}

template <class Map>
Map load_edit_file(const std::optional<fs::path>& path) {
  if (!path) return {};
  // A few hundred remembered clips at most.
  constexpr std::uint64_t kMaxEditFileBytes = 4 << 20;
  // The limit is 4 MiB. A file that can't be read within it counts as no memory, like a missing
  // one.
  auto text = base::read_own_file(*path, kMaxEditFileBytes, "[edits] ");
  if (!text || !base::text::is_valid_utf8(*text)) return {};
  // Anything but one object of the right values is no memory at all.
  auto map = base::json::from_str<Map>(*text);
  if (!map) return {};
  return std::move(*map);
}

template <class Map>
void save_edit_file(const std::optional<fs::path>& path, const Map& map) {
  if (!path) return;
  (void)base::create_dirs(path->parent_path());
  std::string text;
  // Only the written copy is cut, to the first entries in the map's own order; the map in memory
  // keeps them all.
  if (map.size() > kEditFileMaxSongs) {
    text = base::json::to_string(Map(map.begin(), std::next(map.begin(), kEditFileMaxSongs)));
  } else {
    text = base::json::to_string(map);
  }
  (void)base::write_file_atomic(*path, text, {.flush = base::Flush::Yes});
}

}  // namespace

std::optional<fs::path> edit_seen_path(const AppDirs& app) { return data_file(app, kEditSeenFile); }
std::optional<fs::path> edit_mismatch_path(const AppDirs& app) { return data_file(app, kEditMismatchFile); }

EditSeen load_edit_seen(const AppDirs& app) { return load_edit_file<EditSeen>(edit_seen_path(app)); }
EditMismatches load_edit_mismatch(const AppDirs& app) {
  return load_edit_file<EditMismatches>(edit_mismatch_path(app));
}

void save_edit_seen(const AppDirs& app, const EditSeen& seen) { save_edit_file(edit_seen_path(app), seen); }
void save_edit_mismatch(const AppDirs& app, const EditMismatches& mismatches) {
  save_edit_file(edit_mismatch_path(app), mismatches);
}

// ---- the clip state ----

base::Mutex<EditSeen>& EditClips::last_shown(const AppDirs& app) {
  // The file is read on the first call only. From then on the map in memory is the truth and the
  // file is just written, so a change made to the file while the program runs is not seen.
  std::call_once(last_shown_loaded_, [&] { *last_shown_.lock_ignoring_poison() = load_edit_seen(app); });
  return last_shown_;
}

base::Mutex<EditMismatches>& EditClips::mismatched(const AppDirs& app) {
  std::call_once(mismatched_loaded_, [&] { *mismatched_.lock_ignoring_poison() = load_edit_mismatch(app); });
  return mismatched_;
}

EditClips& edit_clips() {
  static EditClips clips;
  return clips;
}

// Called when a clip's sound does not fit the song; find_edit_clip then leaves the clip out for
// that song. The lock is held through the save, so two threads can't write the file in the wrong
// order.
void record_edit_mismatch(EditClips& clips, const AppDirs& app, std::string_view song_key,
                          std::string_view clip_id) {
  auto& map = clips.mismatched(app);
  auto guard = map.lock();
  if (!guard) return;
  auto& list = (**guard)[std::string(song_key)];
  // A known clip changes nothing, so the file is not written again.
  if (std::find(list.begin(), list.end(), clip_id) != list.end()) return;
  // The first fifty stay for good; a later one is dropped at once.
  list.emplace_back(clip_id);
  if (list.size() > kEditMismatchesPerSong) list.resize(kEditMismatchesPerSong);
  save_edit_mismatch(app, **guard);
}

// ---- the finder ----

namespace {

// A hit whose words hold one of these is a game video, not an edit.
constexpr std::array<std::string_view, 44> kGamingWords = {
    "game",      "games",   "gameplay", "gaming",   "gamer",    "montage",  "fortnite", "minecraft", "roblox",
    "gta",       "cs2",     "csgo",     "valorant", "dota",     "pubg",     "standoff", "warzone",   "apex",
    "overwatch", "genshin", "brawl",    "freefire", "fifa",     "fc24",     "fc25",     "tanks",     "wot",
    "clutch",    "frag",    "frags",    "highlights", "speedrun", "игра",   "игры",     "геймплей",  "игровой",
    "фортнайт",  "майнкрафт", "роблокс", "гта",     "танки",    "фраги",    "клатч",    "нарезка",
};

constexpr std::array<std::string_view, 20> kAnimeWords = {
    "anime", "аниме", "amv",   "manga", "naruto", "наруто", "jjk",     "jujutsu", "кайсен",   "bleach",
    "блич",  "tokyo", "ghoul", "гуль",  "berserk", "берсерк", "onepiece", "luffy",  "cartoon", "мультфильм",
};

// The word must match a whole word of the hit, and its points count once however often it occurs.
struct WordScore {
  std::string_view word;
  int points;
};

constexpr std::array<WordScore, 26> kWordScores = {{
    {"edit", 4},    {"эдит", 4},     {"edits", 3},    {"shorts", 3},  {"tiktok", 1},   {"fyp", 1},    {"клип", 5},
    {"clip", 5},    {"mv", 5},       {"video", 3},    {"official", 3}, {"видео", 3},   {"music", 1},  {"scene", 2},
    {"movie", 2},   {"film", 2},     {"фильм", 2},    {"кино", 2},    {"lyrics", -5},  {"lyric", -5}, {"audio", -5},
    {"cover", -5},  {"karaoke", -5}, {"reaction", -5}, {"slowed", -5}, {"reverb", -5},
}};
// Taken off for each anime word found: "naruto amv" costs 10 points.
constexpr int kAnimePoints = -5;

// Tried in this order; the search stops early once it has enough good candidates.
constexpr std::array<std::string_view, 3> kQuerySuffixes = {" edit #shorts", " клип edit shorts", " shorts"};

constexpr std::int64_t kShortestClipSecs = 6;
constexpr std::int64_t kLongestClipSecs = 180;
constexpr int kBaseWordScore = 6;
constexpr int kArtistPoints = 2;
// Three candidates this good make the later queries unnecessary.
constexpr std::size_t kEnoughCandidates = 3;
// The best word score must be above this, not equal to it. Base 6, artist 2 and "edit" 4 make 12,
// which is not enough; "shorts" adds 3 and makes 15, which is.
constexpr int kGoodWordScore = 13;
constexpr double kViewWeight = 1.2;
// Reached at about 100,000 views: 1.2 * log10(100000) = 6. Beyond that, popularity no longer helps
// a hit against the words in its title.
constexpr double kViewCap = 6.0;
constexpr std::size_t kCandidatesKept = 8;
constexpr std::size_t kCandidateSongs = 500;
constexpr std::uint64_t kClipSearchMaxAge = 900;

// The returned views point into text, which must outlive them. Runs of spaces give no empty words:
// "a  b" yields "a" and "b".
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at <= text.size();) {
    auto space = text.find(' ', at);
    if (space == std::string_view::npos) space = text.size();
    if (space > at) words.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  return words;
}

bool has_word(const std::vector<std::string_view>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Matches inside longer words too, unlike has_word.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// What the finder needs of a song while it looks at hits.
struct WantedSong {
  std::string key;
  std::string clean_title;
  // Views into clean_title: fill them once the struct is in its final place, and don't copy, move
  // or change clean_title afterwards.
  std::vector<std::string_view> clean_words;
  std::string artist_first_word;
};

// The word score of a hit, or none when the hit is no edit of the song.
std::optional<int> score_hit_words(const WantedSong& song, const YoutubeHit& hit) {
  // Title and artist are read as one text, so a word in either can add points or rule the hit out.
  const std::string text = split_title_words(hit.title + " " + hit.artist);
  const auto words = split_words(text);
  for (auto gaming : kGamingWords) {
    if (has_word(words, gaming)) return std::nullopt;
  }
  // An empty title would be found in every text and let any hit through.
  if (song.clean_title.empty()) return std::nullopt;
  const bool names_song =
      contains(text, song.clean_title) ||
      (song.clean_words.size() >= 2 &&
       std::all_of(song.clean_words.begin(), song.clean_words.end(), [&](auto w) { return has_word(words, w); }));
  // The title counts as named when it stands in the text as a whole or, for two words or more,
  // when all its words occur in any order: "lights blinding edit" names "blinding lights".
  if (!names_song) return std::nullopt;

  int score = kBaseWordScore;
  if (!song.artist_first_word.empty() && contains(text, song.artist_first_word)) score += kArtistPoints;
  for (const auto& [word, points] : kWordScores) {
    if (has_word(words, word)) score += points;
  }
  for (auto anime : kAnimeWords) {
    if (has_word(words, anime)) score += kAnimePoints;
  }
  // Penalties must be made up for by good words. "lyrics" and "edit" give 6 - 5 + 4 = 5 and the
  // hit is dropped; with the artist named it is 7 and stays.
  if (score < kBaseWordScore) return std::nullopt;
  return score;
}

// Keeps one clip from serving two songs. A clip not yet picked for any song passes, and so does
// any clip when the lock can't be had.
bool shown_for_other_song(EditClips& clips, const std::string& id, const std::string& song_key) {
  auto map = clips.clip_song.lock();
  if (!map) return false;
  auto found = (*map)->find(id);
  return found != (*map)->end() && found->second != song_key;
}

// The song's candidates from up to three searches, best first, at most 8.
std::expected<std::vector<EditCandidate>, EditFailure> search_edit_candidates(EditClips& clips,
                                                                              const WantedSong& song,
                                                                              std::string_view artist) {
  std::vector<EditCandidate> found;
  int best = INT_MIN;
  for (std::size_t q = 0; q < kQuerySuffixes.size(); ++q) {
    // Trimming removes the leading space that an empty artist leaves.
    const std::string query(base::text::trim(fmt::format("{} {}{}", artist, song.clean_title, kQuerySuffixes[q])));
    // The cache holds the hits as they came from the search. The filters below run on every use,
    // so a changed blacklist also applies to cached hits.
    const std::string key = "raw|" + normalize_search_text(query);
    auto hits = search_cache_get(clips.deps.search_cache, key, kClipSearchMaxAge);
    if (!hits) {
      auto searched = run_ytdlp_search(query, CatalogueSource::Youtube, kYoutubeSearchPrefix);
      if (!searched) {
        // Only the first query must succeed; later ones add what they can.
        if (q > 0) break;
        auto& error = searched.error();
        return std::unexpected(EditFailure{error.text, error.from_tool && is_ytdlp_rate_limited(error.text)});
      }
      // Store before the move below, which empties the result.
      search_cache_put(clips.deps.search_cache, key, *searched, kClipSearchMaxAge);
      hits = std::move(*searched);
    }
    for (const auto& hit : *hits) {
      if (is_blacklisted("yt-" + hit.id, hit.title, hit.artist, clips.deps.blacklist)) continue;
      // The three queries overlap, so the same clip can come back; its first appearance is kept.
      if (std::any_of(found.begin(), found.end(), [&](const auto& c) { return c.id == hit.id; })) continue;
      if (shown_for_other_song(clips, hit.id, song.key)) continue;
      // Both limits are inclusive: 6 and 180 seconds pass.
      if (hit.duration_secs < kShortestClipSecs || hit.duration_secs > kLongestClipSecs) continue;
      auto words = score_hit_words(song, hit);
      if (!words) continue;
      best = std::max(best, *words);
      // Adding 1 keeps the logarithm defined for a hit without views, which gets 0. With 999 views
      // it is 1.2 * 3 = 3.6.
      const double views = std::min(kViewWeight * std::log10(static_cast<double>(hit.views) + 1.0), kViewCap);
      found.push_back(EditCandidate{views + *words, hit.id, hit.title});
    }
    // best holds word points alone, so many views can't end the search early.
    if (found.size() >= kEnoughCandidates && best > kGoodWordScore) break;
  }
  // A stable sort leaves equal scores in the order the searches returned them.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (found.size() > kCandidatesKept) found.resize(kCandidatesKept);
  return found;
}

// Returns a copy, so the caller works on it without holding the lock. A failed lock reads as an
// empty entry.
template <class Map>
typename Map::mapped_type entry_or_empty(base::Mutex<Map>& map, const std::string& key) {
  auto guard = map.lock();
  if (!guard) return {};
  auto found = (*guard)->find(key);
  return found == (*guard)->end() ? typename Map::mapped_type{} : found->second;
}

}  // namespace

// Every per-song map uses this key. It takes the whole title, while the search text leaves out
// what stands in brackets.
std::string edit_song_key(std::string_view artist, std::string_view title) {
  return split_title_words(artist) + "|" + split_title_words(title);
}

std::string title_words_outside_brackets(std::string_view title) {
  // Bytes suffice: no byte of a multi-byte UTF-8 character is a bracket.
  std::string kept;
  // Both kinds of bracket share one depth. "Song (feat. X) [Live]" keeps only "Song"; a bracket
  // that is never closed drops the rest of the title.
  int depth = 0;
  for (char c : title) {
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      // A stray closing bracket must not push the depth below 0, or the text after it would be
      // lost.
      if (depth > 0) --depth;
    } else if (depth == 0) {
      kept += c;
    }
  }
  return split_title_words(kept);
}

// Draws one clip at random, better scores more often. The clip in exclude is left out only when
// there is a choice, so a song with a single clip keeps getting it.
std::optional<Clip> pick_weighted_clip(std::vector<EditCandidate> candidates, const std::optional<std::string>& exclude,
                                       base::Random& random) {
  if (candidates.size() >= 2) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    if (exclude) std::erase_if(candidates, [&](const auto& c) { return c.id == *exclude; });
  }
  if (candidates.empty()) return std::nullopt;
  double lowest = candidates.front().score;
  for (const auto& c : candidates) lowest = std::min(lowest, c.score);
  double total = 0.0;
  // The weakest clip weighs 1 and the others 1 plus their lead, so each has a chance. Scores 15,
  // 12 and 10 weigh 6, 3 and 1, in total 10. With u = 0.7, r is 7: the first clip takes off 6, and
  // the second wins as 3 > 1.
  for (const auto& c : candidates) total += c.score - lowest + 1.0;
  // The top 53 bits fill a double exactly and give a value from 0 up to but not including 1.
  const double u = static_cast<double>(random.next_u64() >> 11) * 0x1.0p-53;
  double r = u * total;
  for (const auto& c : candidates) {
    const double weight = c.score - lowest + 1.0;
    if (weight > r) return Clip{c.id, c.title};
    r -= weight;
  }
  // Only rounding in the subtractions can lead here.
  return Clip{candidates.front().id, candidates.front().title};
}

// Takes the song's candidates from memory or a search, drops mismatched clips, prefers those not
// yet shown and records the pick. No value with no error means that no clip fits; an error means
// that the search failed.
std::expected<std::optional<Clip>, EditFailure> find_edit_clip(EditClips& clips, const AppDirs& app,
                                                               std::string_view artist, std::string_view title) {
  WantedSong song{edit_song_key(artist, title), title_words_outside_brackets(title), {}, {}};
  // Filled only now because the words point into song.clean_title.
  song.clean_words = split_words(song.clean_title);
  const std::string artist_words = split_title_words(artist);
  if (auto first = split_words(artist_words); !first.empty()) song.artist_first_word = std::string(first.front());

  std::optional<std::vector<EditCandidate>> candidates;
  // An empty list is remembered too, so a song without clips is not searched again while its entry
  // lasts.
  if (auto map = clips.candidates.lock()) {
    if (auto known = (*map)->find(song.key); known != (*map)->end()) candidates = known->second;
  }
  if (!candidates) {
    auto searched = search_edit_candidates(clips, song, artist);
    if (!searched) return std::unexpected(std::move(searched.error()));
    candidates = std::move(*searched);
    if (auto map = clips.candidates.lock()) {
      // Tested before the insert, so the map grows to 501 songs; the next new song empties it and
      // starts over.
      if ((*map)->size() > kCandidateSongs) (*map)->clear();
      (**map)[song.key] = *candidates;
    }
  }
  if (candidates->empty()) return std::nullopt;

  const auto mismatched = entry_or_empty(clips.mismatched(app), song.key);
  const auto shown = entry_or_empty(clips.shown, song.key);
  std::optional<std::string> last;
  if (auto map = clips.last_shown(app).lock()) {
    if (auto found = (*map)->find(song.key); found != (*map)->end()) last = found->second;
  }

  std::vector<EditCandidate> fresh, unseen;
  // fresh holds every clip that isn't mismatched, unseen only those not shown in this round. If
  // all are mismatched both stay empty and no clip is picked.
  for (const auto& c : *candidates) {
    if (std::find(mismatched.begin(), mismatched.end(), c.id) != mismatched.end()) continue;
    fresh.push_back(c);
    if (std::find(shown.begin(), shown.end(), c.id) == shown.end()) unseen.push_back(c);
  }
  // Once every clip has been shown, the round starts again.
  const bool restart = unseen.empty();
  // On a restart all fresh clips are open again; leaving out the last one keeps it from being
  // shown twice in a row when there are others.
  auto pick = pick_weighted_clip(restart ? std::move(fresh) : std::move(unseen), last, clips.deps.random);
  if (!pick) return std::nullopt;

  // From now on searches for other songs pass over this clip.
  if (auto map = clips.clip_song.lock()) (**map)[pick->id] = song.key;
  if (auto map = clips.shown.lock()) {
    auto& list = (**map)[song.key];
    // The new round must start with this pick alone, or unseen would be empty again next time.
    if (restart) list.clear();
    list.push_back(pick->id);
  }
  if (auto map = clips.last_shown(app).lock()) {
    (**map)[song.key] = pick->id;
    // Saved under the lock, so the file can't fall behind a later pick. Only the last pick per
    // song is written here, not the round in shown.
    save_edit_seen(app, **map);
  }
  return pick;
}

}  // namespace desktop
