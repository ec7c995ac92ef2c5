/*
 * Chooses the next tracks from the saved ones with a model of the listener's taste.
 * pick_taste_tracks loads the model and wraps clock, likes, audio files and tagging in a
 * PickWorld; pick_from_model then works through that alone. It scores the candidates once, hands
 * over tracks that need analysis, and fills the slots one by one. Each pick affects the next: its
 * centre changes the transition bonus and its artist is avoided for a while. A model without
 * centres gives a shuffled list with liked tracks first.
 */
#include "desktop/taste/taste.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/listener_time.hpp"
#include "desktop/library/track_provenance.hpp"
#include "voice_core/memory.hpp"

namespace desktop {

namespace {

// fmin/fmax let a NaN through as the bound: whatever the counters hold, the
// rates stay inside their ranges.
float clamp_rate(float v, float lo, float hi) { return std::fmin(std::fmax(v, lo), hi); }

// Rounds down where plain division rounds toward zero: -1 / 86400 is 0 in C++, but the day before
// the epoch has to be -1.
std::int64_t floor_quotient(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// Local time can fall before the epoch, so both remainders are brought back into range. For 0
// seconds and an offset of -60 minutes, secs is -3600, the day -1, the weekday 3 (Wednesday) and
// the hour 23.
PickTime pick_local_time(std::uint64_t now_secs, std::int32_t utc_offset_minutes) {
  const std::int64_t secs = static_cast<std::int64_t>(now_secs) + std::int64_t{utc_offset_minutes} * 60;
  const std::int64_t day = floor_quotient(secs, 86400);
  const std::int64_t weekday = ((day + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday; 0 is Sunday
  const std::int64_t hour = ((floor_quotient(secs, 3600) % 24) + 24) % 24;
  return PickTime{day_part_of_hour(static_cast<std::uint8_t>(hour)), weekday == 0 || weekday == 6};
}

// The three output lists run parallel to the candidates, one entry each. A candidate without an
// embedding keeps score 0, no embedding and no centre.
TasteScores score_taste_candidates(const TasteModel& model, std::span<const SavedTrack> candidates, PickTime time,
                                   std::span<const Member> members) {
  const ArtistRates rates = artist_rates(model.examples);
  const MechanismContext context{model, model.weighted, rates};
  TasteScores out;
  out.scored.reserve(candidates.size());
  out.base.reserve(candidates.size());
  out.centre.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    ScoredCandidate scored{candidate.artist, std::nullopt, 0.0f};
    std::optional<std::size_t> centre;
    if (auto found = model.embeddings.find(candidate.key); found != model.embeddings.end()) {
      const Embedding& e = found->second;
      float context_term = 0.0f;
      for (const auto& c : model.context_centres) {
        if (c.day_part != time.day_part || c.weekend != time.weekend) continue;
        // Similarity up to 0.5 adds nothing and lift counts up to 0.5: similarity 0.9 with lift
        // 0.8 adds 0.4 * 0.5 = 0.2. A negative lift is not cut off and lowers the score.
        context_term += std::max(0.0f, similarity(c.centre, e) - 0.5f) * std::min(c.lift, 0.5f);
      }
      float sum = 0.0f, total = 0.0f;
      for (const auto& member : members) {
        if (member.trials == 0) continue;
        // Only members with fitness above 0.5 have a say, weighted by the excess. Fitness 0.7 and
        // 0.6 weigh 0.2 and 0.1; with scores 0.9 and 0.3 the average is 0.7, and the term 0.21.
        const float weight = std::max(0.0f, member.fitness - 0.5f);
        if (!(weight > 0.0f)) continue;
        sum += weight * score_with_mechanism(member.mechanism, context, e, candidate.artist);
        total += weight;
      }
      const float mechanism_term = total > 0.0f ? sum / total * 0.3f : 0.0f;
      float blame = 0.0f;
      if (auto b = model.artist_blame.find(base::text::to_lowercase(candidate.artist)); b != model.artist_blame.end())
        blame = b->second;
      // Blame is capped at 2, so an artist can lose at most 0.2.
      scored.score = context_term + mechanism_term - std::min(blame, 2.0f) * 0.1f;
      // A track too far from its nearest centre gets none, and so neither receives a transition
      // bonus nor steers the next pick.
      if (auto nearest = find_nearest_centre(model, e); nearest && nearest->similarity >= 0.5f) centre = nearest->index;
      scored.embedding = e;
    }
    // The base score is kept apart because the pick loop rewrites the working score for each slot;
    // adding to that one would pile up bonuses.
    out.base.push_back(scored.score);
    out.scored.push_back(std::move(scored));
    out.centre.push_back(centre);
  }
  return out;
}

// Compares how often the listener went from one centre to another with an even 1/n chance. For the
// row 1, 0, 3, 0 and centre 2: (3.5 / 6 - 0.25) * 0.4 is about 0.13. The added 0.5 per centre
// softens small counts, and a row summing to less than 3 gives no bonus.
float transition_bonus(const TasteModel& model, std::size_t last, std::size_t centre) {
  const std::size_t n = model.transitions.size();
  if (n < 2 || last >= n || centre >= n) return 0.0f;
  const auto& row = model.transitions[last];
  if (centre >= row.size()) return 0.0f;
  float sum = 0.0f;
  for (float v : row) sum += v;
  if (!(sum >= 3.0f)) return 0.0f;
  const float nf = static_cast<float>(n);
  const float lift = ((row[centre] + 0.5f) / (sum + 0.5f * nf) - 1.0f / nf) * 0.4f;
  return std::clamp(lift, -0.2f, 0.2f);
}

// Draws a plausible success rate for each kind from its hits and misses, then turns the rates into
// chances. Few observations give a wide spread, so a kind with little history still gets tried.
KindDraw draw_pick_kind(const std::array<KindStats, 3>& stats, base::Random& random) {
  std::array<float, 3> samples{};
  for (std::size_t k = 0; k < 3; ++k) {
    const float h = stats[k].hits, m = stats[k].misses;
    // Without hits or misses this is 0/0, a NaN that clamp_rate below turns into 0.01.
    const float mean = h / (h + m);
    const float deviation = std::sqrt(mean * (1.0f - mean) / (h + m + 1.0f));
    // The lower bound keeps the logarithm finite; u and v together make one normally distributed
    // number.
    const double u = random.uniform(0.000001, 1.0);
    const double v = static_cast<double>(random.next_u32() >> 8) / 16777216.0;
    const double normal = std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
    samples[k] = clamp_rate(static_cast<float>(mean + deviation * normal), 0.01f, 0.99f);
  }
  const float x = static_cast<float>(random.next_u32() >> 8) / 16777216.0f;
  KindDraw draw;
  // With all samples at 0.5 the wildcard rate is 0.08 and the explore rate 0.15: x below 0.08
  // means Wildcard, below 0.23 Explore, and the rest Taste. The lower limits keep both kinds
  // possible however badly they did.
  draw.wildcard_rate = clamp_rate(samples[2] * 4.0f * 0.04f, 0.02f, 0.1f);
  draw.explore_rate = clamp_rate(samples[1] / samples[0] * 0.15f, 0.05f, 0.3f);
  draw.kind = x < draw.wildcard_rate                       ? PickKind::Wildcard
              : x < draw.wildcard_rate + draw.explore_rate ? PickKind::Explore
                                                           : PickKind::Taste;
  return draw;
}

namespace {

// The candidates in `order` with the liked ones first, each part kept in order.
void liked_first(std::vector<std::size_t>& order, std::span<const SavedTrack> candidates, const PickWorld& world) {
  std::vector<char> liked(candidates.size(), 0);
  // Without a liked callback nothing counts as liked and the order stays as it was.
  for (std::size_t i : order) liked[i] = world.liked && world.liked(candidates[i]) ? 1 : 0;
  std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return liked[i] != 0; });
}

void hand_over_vibe_jobs(const TasteModel& model, std::span<const SavedTrack> candidates, const PickWorld& world) {
  std::vector<std::size_t> unembedded;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (!model.embeddings.contains(candidates[i].key)) unembedded.push_back(i);
  liked_first(unembedded, candidates, world);
  // The cut comes before the audio lookup, so it limits the lookups: a track without stored audio
  // uses up a place and yields no job.
  if (unembedded.size() > kPickVibeJobsLooked) unembedded.resize(kPickVibeJobsLooked);
  std::vector<VibeJob> jobs;
  for (std::size_t i : unembedded)
    if (auto audio = world.stored_audio ? world.stored_audio(candidates[i].key) : std::nullopt)
      jobs.push_back(VibeJob{candidates[i].key, std::move(*audio)});
  if (world.analyse) world.analyse(std::move(jobs));
}

// The first candidate by the ambiguous skip's artist that has an embedding
// and sounds unlike the skipped track.
std::optional<std::size_t> find_probe(const TasteModel& model, std::span<const ScoredCandidate> scored) {
  if (!model.ambiguous_skip || model.ambiguous_skip->artist.empty()) return std::nullopt;
  const auto& skip = *model.ambiguous_skip;
  for (std::size_t i = 0; i < scored.size(); ++i) {
    const auto& c = scored[i];
    if (!c.embedding || !base::text::eq_ignore_ascii_case(c.artist, skip.artist)) continue;
    // An empty side has no overlap, so a similarity of 0: unlike.
    if (similarity(skip.embedding, *c.embedding) < 0.6f) return i;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> pick_from_model(const TasteModel& model, std::span<const SavedTrack> candidates,
                                         const PickWorld& world, base::Random& random) {
  if (candidates.empty()) return {};
  TasteScores scores = score_taste_candidates(model, candidates, world.time, world.members);
  hand_over_vibe_jobs(model, candidates, world);

  const std::size_t slots = std::min(candidates.size(), kTastePickLength);
  std::vector<std::string> keys;
  keys.reserve(slots);
  if (model.centres.empty()) {
    std::vector<std::size_t> order(candidates.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    random.shuffle(std::span<std::size_t>(order));
    liked_first(order, candidates, world);
    for (std::size_t i = 0; i < slots; ++i) keys.push_back(candidates[order[i]].key);
    return keys;
  }

  const std::optional<std::size_t> probe = find_probe(model, scores.scored);
  const std::vector<CandidateFit> fits = candidate_fits(model, scores.scored);
  std::vector<bool> chosen(candidates.size(), false);
  std::vector<std::string> avoid;
  std::optional<std::size_t> last_centre;
  const std::vector<std::string> no_avoid;
  for (std::size_t slot = 0; slot < slots; ++slot) {
    if (last_centre) {
      // Starts again from the base score each time, so only the bonus for the latest centre
      // counts.
      for (std::size_t i = 0; i < candidates.size(); ++i)
        scores.scored[i].score =
            scores.base[i] + (scores.centre[i] ? transition_bonus(model, *last_centre, *scores.centre[i]) : 0.0f);
    }
    std::optional<std::size_t> picked;
    PickKind label = PickKind::Explore;
    // The fourth slot goes to the probe, which tries the skipped artist with a different sound. If
    // it was already chosen, the slot is drawn like the others.
    if (slot == 3 && probe && !chosen[*probe]) {
      picked = probe;
    } else {
      const PickKind drawn = draw_pick_kind(model.kind_stats, random).kind;
      // From strict to loose: the drawn kind, then Explore, then Taste, all avoiding recent
      // artists, and last Taste with any artist. Without the last try, candidates by only one
      // artist would end the list early.
      const std::pair<PickKind, const std::vector<std::string>*> tries[] = {
          {drawn, &avoid}, {PickKind::Explore, &avoid}, {PickKind::Taste, &avoid}, {PickKind::Taste, &no_avoid}};
      for (const auto& [kind, avoiding] : tries) {
        picked = pick_candidate(model, scores.scored, chosen, *avoiding, kind, random, fits);
        if (picked) {
          label = kind;
          break;
        }
      }
      // No candidate was found by any try, so the list ends shorter than the slots.
      if (!picked) break;
    }
    const std::size_t i = *picked;
    chosen[i] = true;
    // A pick without a centre leaves the previous one in force for the next slot.
    if (scores.centre[i]) last_centre = scores.centre[i];
    avoid.push_back(candidates[i].artist);
    // Only the last two picked artists are avoided.
    if (avoid.size() > 2) avoid.erase(avoid.begin());
    // The tag names the kind that found the track, which can differ from the one drawn; the probe
    // is tagged Explore.
    if (world.tag) world.tag(candidates[i].key, std::string(pick_kind_label(label)));
    keys.push_back(candidates[i].key);
  }
  return keys;
}

std::vector<std::string> pick_taste_tracks(const platform::shell::AppHandle& app, std::vector<SavedTrack> candidates) {
  if (candidates.empty()) return {};
  base::SeededRandom random(base::system_random());  // its whole state from 32 bytes
  const auto model = load_taste_model(app, candidates, random);
  // Refreshes the voice side's listening notes from the same model the picks use.
  voice_core::set_listening_notes(describe_taste(*model));

  const std::int64_t now = base::system_clock().now_unix_secs();
  const AppDirs dirs = app_dirs(app);
  // The callbacks hold references to app and the local dirs, so this object must not outlive the
  // call.
  PickWorld world{
      .time = pick_local_time(now < 0 ? 0 : static_cast<std::uint64_t>(now), listener_utc_offset()),
      .members = population_members(app),
      .liked = [](const SavedTrack& c) { return is_liked(c.title, c.artist); },
      .stored_audio = [&dirs](std::string_view key) { return find_cached_audio(dirs, key); },
      .analyse = [&app](std::vector<VibeJob> jobs) { spawn_vibe_analysis(app, std::move(jobs)); },
      .tag = [](std::string key, std::string label) { set_track_source(std::move(key), std::move(label)); },
  };
  return pick_from_model(*model, candidates, world, random);
}

}  // namespace desktop
