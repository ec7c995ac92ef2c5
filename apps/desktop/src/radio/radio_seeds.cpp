/*
 * Builds the radio's list of new tracks to play. One half gathers what the listener has kept or
 * heard into a KnownTracks set; the other fetches a YouTube mix for each seed, scores the entries
 * by place and seed weight, and adds extra candidates. gather_mix_candidates joins the two: it
 * fetches mixes on worker threads, drops excluded and known entries, jitters the scores, sorts,
 * and spreads artists out. The known set must be complete before that call, since freshness is
 * judged against it once. Failed lookups shrink the result and are not reported.
 */
#include "desktop/radio/radio_seeds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/text.hpp"
#include "base/thread.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/library/play_stats.hpp"
#include "desktop/library/playlists.hpp"
#include "desktop/core/ytdlp_runner.hpp"
#include "desktop/online/ytdlp_download.hpp"
#include "desktop/taste/taste_core.hpp"

namespace desktop {

namespace text = base::text;

// ---- known tracks ----

namespace {

// Counts code points, not bytes, so the title limits below mean the same in every script: "дом" is
// 3 here but 6 by size().
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for ([[maybe_unused]] char32_t c : text::code_points(s)) ++n;
  return n;
}

constexpr std::uint64_t kKnownListenMs = 20000;
constexpr std::int64_t kShortestFresh = 60;
constexpr std::int64_t kLongestFresh = 600;
constexpr std::size_t kShortestCoreTitle = 3;
constexpr std::size_t kDistinctiveCoreTitle = 12;
constexpr std::size_t kArtistContainment = 3;

bool plausible_length(std::int64_t secs) { return secs >= kShortestFresh && secs <= kLongestFresh; }

// The same artist under another spelling of its name, or one of the two
// names unknown.
bool same_core_artist(std::string_view a, std::string_view e) {
  if (a.empty() || e.empty()) return true;
  return (e.size() >= kArtistContainment && a.find(e) != std::string_view::npos) ||
         (a.size() >= kArtistContainment && e.find(a) != std::string_view::npos);
}

}  // namespace

// Single spaces between the words give one plain text, so find_seed_candidates can compare artist
// names by substring.
std::string joined_lowercase_words(std::string_view text) {
  std::string out;
  for (const auto& word : title_words(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

KnownTracks new_known_tracks() { return KnownTracks{}; }

void add_known_track(KnownTracks& known, std::string_view title, std::string_view artist) {
  // The exact key goes in before the length check: a very short title is still recognised by title
  // and artist together, just not by its core title alone.
  known.match_keys.insert(make_track_key(title, artist));
  std::string core = extract_core_title(title, artist);
  if (char_count(core) < kShortestCoreTitle) return;
  // One core title can belong to several artists, so each adds its name to the list and
  // is_fresh_candidate compares against them all.
  known.core_titles[std::move(core)].push_back(normalize_match_key(artist));
}

KnownTracks collect_kept_tracks(const AppDirs& app, const Library& library) {
  KnownTracks known = new_known_tracks();
  // If the offline entries do not load, the set is still built from likes and play stats.
  if (auto offline = load_offline_entries(app)) {
    for (const auto& entry : *offline) {
      add_known_track(known, entry.title, entry.artist);
      known.keys.insert(entry.key);
    }
  }
  // A like names the song, not one upload of it: its keys stay out.
  for (const auto& like : snapshot_likes(library.likes)) add_known_track(known, like.title, like.artist);
  for (const auto& stat : play_stats_snapshot(library.likes)) add_known_track(known, stat.title, stat.artist);
  return known;
}

void add_known_listens(KnownTracks& known, std::span<const Record> listens) {
  for (const auto& listen : listens) {
    // A track skipped early stays fresh: 19,999 ms of listening is ignored, 20,000 ms makes it
    // known.
    if (listen.listened_ms < kKnownListenMs) continue;
    add_known_track(known, listen.title, listen.artist);
    if (listen.key) known.keys.insert(*listen.key);
  }
}

KnownTracks collect_known_tracks(const AppDirs& app, const Library& library) {
  KnownTracks known = collect_kept_tracks(app, library);
  add_known_listens(known, read_listens(library.listens));
  return known;
}

// Rebuilds the set only when the log's revision has moved; revision 0 stands for nothing built
// yet. The returned reference points at the member, so a later call that rebuilds changes what the
// caller sees.
const KnownTracks& KnownListens::current(ListenLogSlot& log) {
  if (revision_ != 0 && listens_revision(log) == revision_) return known_;
  ListensSnapshot snapshot = snapshot_listens(log);
  known_ = new_known_tracks();
  add_known_listens(known_, snapshot.records);
  // The revision comes from the snapshot, not from the check above: a listen added between the two
  // is in the records, and its revision has to match them.
  revision_ = snapshot.revision;
  return known_;
}

// Goes from plain field tests to set lookups and asks the blacklist last. A candidate is turned
// down for its length, an unknown artist, a variant title, a known key or match key, or a core
// title already known under a matching artist.
bool is_fresh_candidate(const MatchCandidate& candidate, const KnownTracks& known, BlacklistSlot& blacklist) {
  if (!plausible_length(candidate.duration_secs)) return false;
  if (candidate.artist == "Unknown") return false;
  if (detect_title_variant(candidate.title)) return false;
  // Known keys carry the "yt-" prefix while a candidate holds the bare id, so the prefix is added
  // before both the lookup and the blacklist test.
  const std::string key = "yt-" + candidate.id;
  if (known.keys.contains(key)) return false;
  if (known.match_keys.contains(make_track_key(candidate.title, candidate.artist))) return false;
  const std::string core = extract_core_title(candidate.title, candidate.artist);
  if (auto found = known.core_titles.find(core); found != known.core_titles.end()) {
    const std::string artist = normalize_match_key(candidate.artist);
    const auto& artists = found->second;
    if (!artists.empty() &&
        std::any_of(artists.begin(), artists.end(), [&](const std::string& e) { return same_core_artist(artist, e); }))
      return false;
    // A distinctive title is the same song under any artist.
    if (char_count(core) >= kDistinctiveCoreTitle) return false;
  }
  return !is_blacklisted(key, candidate.title, candidate.artist, blacklist);
}

// ---- random numbers ----

RadioRandom RadioRandom::from_clock(const base::Clock& clock) {
  // The xorshift in next() can never leave a state of zero, so the seed must not be zero: a clock
  // reading of 0 gives 1, and so does a negative one.
  const std::int64_t ns = clock.now_unix_ns();
  if (ns < 0) return RadioRandom(1);
  return RadioRandom(static_cast<std::uint64_t>(ns) + 1);
}

std::uint64_t RadioRandom::next() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 7;
  state_ ^= state_ << 17;
  return state_;
}

float RadioRandom::next_unit() {
  // The top 24 bits fit a float exactly, so the result lies in [0, 1) and cannot round up to 1.
  return static_cast<float>(next() >> 40) * 0x1p-24f;
}

// ---- seeds and mixes ----

SearchCache& mix_cache() {
  static SearchCache cache;
  return cache;
}

// Searches by artist name and keeps hits of plausible length that are no variants. A failed search
// gives an empty list, the same as one with no fitting hits.
std::vector<MatchCandidate> find_seed_candidates(std::string_view artist, const CatalogueContext& context) {
  const std::string wanted = joined_lowercase_words(artist);
  auto found = search_catalogue_unblocked(CatalogueSource::Youtube, artist, std::nullopt, context);
  std::vector<MatchCandidate> seeds;
  if (!found) return seeds;
  for (auto& hit : *found) {
    if (hit.match_kind == MatchKind::Variant || !plausible_length(hit.duration_secs) ||
        detect_title_variant(hit.title))
      continue;
    // A substring test, so wanted "muse" also accepts an artist text "muse live". An empty wanted
    // text is found in every name and filters nothing.
    if (joined_lowercase_words(hit.artist).find(wanted) == std::string::npos) continue;
    seeds.push_back(std::move(hit));
  }
  return seeds;
}

std::vector<MatchCandidate> youtube_mix(const std::string& video_id, SearchCache& cache) {
  // The length is part of the key, so a mix cached for another length is not taken for this one.
  const std::string key = fmt::format("{}:{}", video_id, kMixLength);
  if (auto cached = search_cache_get(cache, key, kMixMaxAgeSecs)) return std::move(*cached);
  // Only the site's own ids make an address; anything else would put an
  // outside text into the tool's arguments.
  auto watch = youtube_watch_url(video_id);
  if (!watch) return {};
  const std::string address = fmt::format("{}&list=RD{}", *watch, video_id);
  // The bare "--" ends the options, so the address can only be read as a positional argument.
  auto output = run_ytdlp({"--flat-playlist", "--dump-single-json", "--simulate", "--no-warnings", "--playlist-end",
                           std::to_string(kMixLength), "--", address},
                          kMixDeadline);
  if (!output) return {};
  auto mix = parse_ytdlp_response(*output, CatalogueSource::Youtube);
  if (!mix) return {};
  std::erase_if(*mix, [&](const MatchCandidate& entry) { return entry.id == video_id; });
  // Stored after the seed itself was removed, so cached answers lack it too. The failure paths
  // return earlier and store nothing, which lets the next call try again.
  search_cache_put(cache, key, *mix, kMixMaxAgeSecs);
  return std::move(*mix);
}

MixScores score_mix_candidates(std::span<const RadioSeed> seeds, std::span<const std::vector<MatchCandidate>> mixes,
                               std::vector<MatchCandidate> extra) {
  MixScores scores;
  for (std::size_t s = 0; s < seeds.size() && s < mixes.size(); ++s) {
    const auto& mix = mixes[s];
    const float n = static_cast<float>(std::max<std::size_t>(mix.size(), 1));
    for (std::size_t i = 0; i < mix.size(); ++i) {
      // Place i of n earns between 1.5 and just over 1 times the seed's weight: with weight 1 and
      // four entries, 1.5, 1.375, 1.25 and 1.125. A track found in several mixes sums its shares.
      const float contribution = seeds[s].weight * (1.0f + 0.5f * (1.0f - static_cast<float>(i) / n));
      auto [at, added] = scores.try_emplace(mix[i].id, contribution, mix[i]);
      if (!added) at->second.first += contribution;
    }
  }
  constexpr float kExtraScore = 2.0f;
  for (auto& candidate : extra) {
    // The id is copied out first because the candidate is moved in the same call that uses it as
    // the key.
    std::string id = candidate.id;
    auto [at, added] = scores.try_emplace(std::move(id), kExtraScore, std::move(candidate));
    if (!added) at->second.first += kExtraScore;
  }
  return scores;
}

// Leaves the first two tracks of each artist in place and moves later ones to the end in their old
// order; nothing is dropped. A1 A2 A3 B1 becomes A1 A2 B1 A3.
std::vector<MatchCandidate> spread_artists(std::vector<MatchCandidate> sorted) {
  constexpr std::size_t kPerArtist = 2;
  std::unordered_map<std::string, std::size_t> counts;
  std::vector<MatchCandidate> result;
  std::vector<MatchCandidate> overflow;
  for (auto& candidate : sorted) {
    std::size_t& count = counts[text::to_lowercase(candidate.artist)];
    if (count < kPerArtist) {
      ++count;
      result.push_back(std::move(candidate));
    } else {
      overflow.push_back(std::move(candidate));
    }
  }
  for (auto& candidate : overflow) result.push_back(std::move(candidate));
  return result;
}

std::vector<MatchCandidate> gather_mix_candidates(std::span<const RadioSeed> seeds, std::vector<MatchCandidate> extra,
                                                  const KnownTracks& known,
                                                  const std::unordered_set<std::string>& exclude,
                                                  const MixGathering& gathering) {
  // Sized before any worker starts: each worker writes only its own slot, so no lock is needed as
  // long as the vector is not resized before the joins.
  std::vector<std::vector<MatchCandidate>> mixes(seeds.size());
  {
    std::vector<base::Thread> workers;
    workers.reserve(seeds.size());
    for (std::size_t s = 0; s < seeds.size(); ++s) {
      auto worker = base::spawn_thread("radio-mix", base::kDefaultStack, [&, s] {
        mixes[s] = youtube_mix(seeds[s].video_id, gathering.cache);
      });
      // A seed whose worker cannot start has an empty mix.
      if (worker) workers.push_back(std::move(*worker));
    }
    // A worker that failed leaves its mix as it was: empty.
    for (auto& worker : workers) (void)worker.join();
  }

  MixScores scores = score_mix_candidates(seeds, mixes, std::move(extra));
  RadioRandom random = RadioRandom::from_clock(gathering.clock);
  std::vector<std::pair<float, MatchCandidate>> kept;
  kept.reserve(scores.size());
  for (auto& [id, scored] : scores) {
    if (exclude.contains(id)) continue;
    if (!is_fresh_candidate(scored.second, known, gathering.blacklist)) continue;
    // The jitter stays below 0.6, so it can swap candidates whose scores lie closer than that but
    // never overturn a wider gap.
    kept.emplace_back(scored.first + random.next_unit() * 0.6f, std::move(scored.second));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return total_order_less(b.first, a.first); });
  std::vector<MatchCandidate> sorted;
  sorted.reserve(kept.size());
  for (auto& [score, candidate] : kept) sorted.push_back(std::move(candidate));
  return spread_artists(std::move(sorted));
}

}  // namespace desktop
