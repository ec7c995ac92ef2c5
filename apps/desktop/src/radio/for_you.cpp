/*
 * Chooses seed tracks from recent listens, likes and play counts, and uses them either to start a
 * radio or to prepare tracks for one ahead of time. Both entry points choose their seeds through
 * pick_for_you_seeds, and both do nothing further when it finds none. They meet in the
 * mutex-guarded ready slot: prefetch_flow_tracks replaces its contents and play_for_you_radio
 * empties it. Neither has to run first, since an empty slot only means that the radio starts with
 * no prepared tracks.
 */
#include "desktop/radio/for_you.hpp"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/log.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/library/play_stats.hpp"
#include "desktop/library/playlists.hpp"

namespace desktop {

namespace {

constexpr std::uint64_t kSeedListenMs = 20000;
constexpr std::size_t kListenSeeds = 4;
constexpr std::size_t kNewestLikes = 10;
constexpr std::size_t kLikeSeeds = 4;
constexpr std::size_t kPlayedSeeds = 2;

struct SeedCandidate {
  std::string match_key;
  std::string title;
  std::string artist;
};

struct WeightedCandidate {
  float weight;
  SeedCandidate candidate;
};

// Listens, likes, play counts and offline copies are matched through make_track_key, so the key
// has to be built the same way for each source.
SeedCandidate seed_candidate(const std::string& title, const std::string& artist) {
  return SeedCandidate{make_track_key(title, artist), title, artist};
}

// The video id behind a "yt-" key; none for any other key.
std::optional<std::string> video_of(std::string_view key) {
  if (key.size() < 3 || !key.starts_with("yt-")) return std::nullopt;
  return std::string(key.substr(3));
}

}  // namespace

// The function-local static is built on first use, which the language makes thread-safe, and every
// caller gets the same slot.
base::Mutex<std::vector<MatchCandidate>>& ready_flow_tracks() {
  static base::Mutex<std::vector<MatchCandidate>> slot;
  return slot;
}

// The exchange leaves an empty list behind, so a prepared track is handed out once. A lock that
// can't be taken counts as nothing prepared.
std::vector<MatchCandidate> take_ready_flow_tracks(base::Mutex<std::vector<MatchCandidate>>& slot) {
  auto held = slot.lock();
  if (!held) return {};
  return std::exchange(**held, {});
}

std::vector<RadioSeed> pick_for_you_seeds(const AppDirs& app, const RadioParts& parts) {
  // Match key -> video id, from the offline copies and then the listens.
  std::unordered_map<std::string, std::string> offline_ids;
  if (auto offline = load_offline_entries(app)) {
    for (const auto& entry : *offline) {
      // Plain assignment lets a later offline entry with the same match key replace an earlier
      // one.
      if (auto video = video_of(entry.key)) offline_ids[make_track_key(entry.title, entry.artist)] = std::move(*video);
    }
  }

  std::vector<Record> listens = read_listens(parts.library.listens);
  // Newest first; the stable sort keeps listens with equal timestamps in the order they were read.
  std::stable_sort(listens.begin(), listens.end(), [](const Record& a, const Record& b) { return a.ts > b.ts; });
  std::vector<SeedCandidate> from_listens;
  for (const auto& listen : listens) {
    if (from_listens.size() >= kListenSeeds) break;
    if (listen.listened_ms < kSeedListenMs) continue;
    SeedCandidate candidate = seed_candidate(listen.title, listen.artist);
    if (std::any_of(from_listens.begin(), from_listens.end(),
                    [&](const SeedCandidate& c) { return c.match_key == candidate.match_key; }))
      continue;
    // An offline copy's id wins over the listen's.
    if (listen.key) {
      // try_emplace keeps an id that is already there. This has to come before the candidate is
      // moved into the list, because it still reads match_key.
      if (auto video = video_of(*listen.key)) offline_ids.try_emplace(candidate.match_key, std::move(*video));
    }
    from_listens.push_back(std::move(candidate));
  }

  std::vector<Liked> likes = snapshot_likes(parts.library.likes);
  std::stable_sort(likes.begin(), likes.end(), [](const Liked& a, const Liked& b) { return a.at > b.at; });
  std::vector<SeedCandidate> from_likes;
  for (std::size_t i = 0; i < std::min(kNewestLikes, likes.size()); ++i)
    from_likes.push_back(seed_candidate(likes[i].title, likes[i].artist));
  RadioRandom random = RadioRandom::from_clock(parts.gathering.clock);
  // Shuffles in place from the back: with 10 likes, i runs from 9 down to 1 and each slot swaps
  // with one at 0 to i. Cutting the list afterwards leaves a random four of the newest ten.
  for (std::size_t i = from_likes.size(); i-- > 1;) {
    std::swap(from_likes[i], from_likes[static_cast<std::size_t>(random.next() % (i + 1))]);
  }
  if (from_likes.size() > kLikeSeeds) from_likes.resize(kLikeSeeds);

  std::vector<PlayStat> stats = play_stats_snapshot(parts.library.likes);
  std::stable_sort(stats.begin(), stats.end(), [](const PlayStat& a, const PlayStat& b) { return a.plays > b.plays; });
  std::vector<WeightedCandidate> weighted;
  // Position matters here, not just weight: the loops below keep the first entry for a match key.
  // A track both listened to and liked therefore gets 0.95, not 1.0.
  for (auto& c : from_listens) weighted.push_back({0.95f, std::move(c)});
  for (auto& c : from_likes) weighted.push_back({1.0f, std::move(c)});
  for (std::size_t i = 0; i < std::min(kPlayedSeeds, stats.size()); ++i)
    weighted.push_back({0.7f, seed_candidate(stats[i].title, stats[i].artist)});

  std::vector<RadioSeed> seeds;
  std::unordered_set<std::string> seen;
  for (const auto& [weight, candidate] : weighted) {
    if (seeds.size() >= kMostForYouSeeds) continue;
    if (!seen.insert(candidate.match_key).second) continue;
    if (auto id = offline_ids.find(candidate.match_key); id != offline_ids.end())
      seeds.push_back(RadioSeed{id->second, weight});
  }
  if (!seeds.empty()) return seeds;

  // Nothing with a known video: search a few artists for one song of theirs.
  std::size_t lookups = 0;
  for (const auto& [weight, candidate] : weighted) {
    if (lookups >= kMostSeedLookups) break;
    if (offline_ids.contains(candidate.match_key)) continue;
    const std::string wanted = joined_lowercase_words(candidate.title);
    auto found = find_seed_candidates(candidate.artist, parts.catalogue);
    // Counted even when the search returns nothing, so the limit bounds the searches made and not
    // the hits.
    ++lookups;
    for (const auto& result : found) {
      // Equal keys match, and so does a result title that contains the wanted one: "blue sky" is
      // found in "blue sky live". The first hit ends the search, so this path yields at most one
      // seed.
      if (make_track_key(result.title, result.artist) == candidate.match_key ||
          joined_lowercase_words(result.title).find(wanted) != std::string::npos) {
        seeds.push_back(RadioSeed{result.id, weight});
        return seeds;
      }
    }
  }
  return seeds;
}

base::Result<audio_engine::VoiceContext> play_for_you_radio(const RadioServices& services, const RadioParts& parts,
                                                            base::Mutex<std::vector<MatchCandidate>>& ready) {
  const AppDirs dirs = app_dirs(services.app);
  std::vector<RadioSeed> seeds = pick_for_you_seeds(dirs, parts);
  if (seeds.empty()) return base::fail(std::string(kNoForYouSeeds));
  // Taken only once seeds exist, so a start that fails for lack of them leaves the prepared tracks
  // in the slot.
  std::vector<MatchCandidate> prepared = take_ready_flow_tracks(ready);
  KnownTracks known = collect_known_tracks(dirs, parts.library);
  return run_radio(services, std::move(seeds), {}, std::move(known), std::string(kExploreLabel), true,
                   std::move(prepared), parts);
}

void prefetch_flow_tracks(const RadioServices& services, const RadioParts& parts, std::chrono::milliseconds delay,
                          base::Mutex<std::vector<MatchCandidate>>& ready) {
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  const AppDirs dirs = app_dirs(services.app);
  std::vector<RadioSeed> seeds = pick_for_you_seeds(dirs, parts);
  if (seeds.empty()) return;
  KnownTracks known = collect_known_tracks(dirs, parts.library);
  // One seed is enough for the first minutes; the run mixes the others.
  const RadioSeed first[] = {seeds.front()};
  std::vector<MatchCandidate> kept;
  for (auto& candidate : gather_mix_candidates(first, {}, known, {}, parts.gathering)) {
    // Checked before resolving, so no candidate is resolved once the list is full. Those that fail
    // to resolve are dropped and don't count.
    if (kept.size() >= kMostPreparedTracks) break;
    if (resolve_radio_candidate(services, parts, candidate)) kept.push_back(std::move(candidate));
  }
  base::log("[flow] ", "{} track(s) ready in advance", kept.size());
  // The lock is taken only after all gathering and resolving, so a radio start never waits on that
  // work. The new list replaces the old one, even when it is empty.
  if (auto held = ready.lock()) **held = std::move(kept);
}

}  // namespace desktop
