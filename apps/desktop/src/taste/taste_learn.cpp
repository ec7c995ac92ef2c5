/*
 * Turns the listen log, the likes and the stored embeddings into a taste model, and words such a
 * model as a short Russian summary. Each listen becomes a signed signal, is joined to its track's
 * embedding by key, and serves as an example for explaining skips, choosing a half-life and
 * finding time-of-day centres. The signals, discounted for age and for skips that sound does not
 * explain, are summed per key and clustered twice, the second time with surprising tracks weighted
 * up. The learned model is shared through a cache whose key describes the inputs, so unchanged
 * inputs reuse it.
 */
#include "desktop/taste/taste_learn.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "base/fnv.hpp"
#include "base/text.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/taste/taste_evolve.hpp"
#include "desktop/taste/taste_why.hpp"

namespace desktop {

namespace fs = std::filesystem;

// ---- what one listen record says ----

float listen_fraction(const Record& record) {
  // A missing or zero duration counts as one minute, which also keeps the division below defined:
  // 30000 ms heard without a duration gives 0.5.
  const double duration =
      record.duration_ms && *record.duration_ms != 0 ? static_cast<double>(*record.duration_ms) : 60000.0;
  return static_cast<float>(std::min(1.0, static_cast<double>(record.listened_ms) / duration));
}

float listen_signal(const Record& record) {
  const float fraction = listen_fraction(record);
  if (record.reason == "finished") return 1.0f;
  // A skip at 10% gives -1, at 30% gives -0.5, and from 50% on 0.1. The last lies inside the ±0.2
  // band that the labelled statistics ignore, so a late skip counts there as neither liked nor
  // disliked, though it still adds a little to the track's weight.
  if (record.reason == "skip") return fraction < 0.15f ? -1.0f : fraction < 0.5f ? -0.5f : 0.1f;
  if (record.reason == "switched") return fraction >= 0.5f ? 0.4f : 0.0f;
  return 0.0f;
}

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // C++ division truncates towards zero, so -1 / 86400 would be day 0. Stepping down when the
  // signs differ and a remainder is left gives day -1, which local times before the epoch need.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

std::int64_t record_ts(const Record& record) {
  // Capped at half the signed range, so that the conversion cannot turn negative and adding a time
  // zone offset cannot overflow.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(record.ts, std::numeric_limits<std::int64_t>::max() / 2));
}

}  // namespace

LocalTime listen_local_time(const Record& record) {
  const std::int64_t local = record_ts(record) + static_cast<std::int64_t>(record.tz_min) * 60;
  // Day 0 of the epoch was a Thursday, so adding 4 puts Sunday at 0: day 2 gives 6, a Saturday.
  const std::int64_t weekday = floor_mod(floor_div(local, 86400) + 4, 7);  // 0 is Sunday
  return LocalTime{static_cast<std::uint8_t>(floor_mod(floor_div(local, 3600), 24)), weekday == 6 || weekday == 0};
}

// The last part wraps around midnight, from 23 to 4. An hour above 23 also ends up there, so
// callers that must exclude such hours have to test the range themselves.
std::uint8_t day_part_of_hour(std::uint8_t hour) {
  if (hour >= 5 && hour <= 10) return 0;
  if (hour >= 11 && hour <= 16) return 1;
  if (hour >= 17 && hour <= 22) return 2;
  return 3;
}

float listen_age_days(std::int64_t ts, std::int64_t now_secs) {
  // A timestamp ahead of the clock gets age 0; a negative age would make the decay factor exceed
  // 1.
  return static_cast<float>(static_cast<double>(std::max<std::int64_t>(now_secs - ts, 0)) / 86400.0);
}

// ---- the cache ----

TasteModelCache& taste_model_cache() {
  // Allocated once and not destroyed, so code still running while the process exits can use it.
  static auto* cache = new TasteModelCache();
  return *cache;
}

namespace {

template <class Range, class KeyOf>
std::uint64_t keys_hash(const Range& items, KeyOf key_of) {
  // The zero byte after each key keeps the boundaries apart: "ab", "c" and "a", "bc" hash
  // differently. Order counts too, so the same keys in another order give another hash.
  std::string joined;
  for (const auto& item : items) {
    joined += key_of(item);
    joined += '\0';
  }
  return base::fnv1a_64(joined);
}

}  // namespace

std::shared_ptr<const TasteModel> load_taste_model(const platform::shell::AppHandle& app,
                                                   std::span<const SavedTrack> candidates, base::Random& random,
                                                   const TasteSources& sources) {
  const auto likes = snapshot_likes(sources.likes);
  // The key is taken before learning starts. If the log's revision moves meanwhile, the finished
  // model is stored under the old one and the next call learns again. The hashes catch what the
  // counts miss, such as one like replaced by another.
  const TasteModelKey key{
      .revision = listens_revision(sources.listens),
      .candidates = candidates.size(),
      .likes = likes.size(),
      .embeddings = count_embeddings(app, sources.vibes),
      .candidate_keys_hash = keys_hash(candidates, [](const SavedTrack& t) -> const std::string& { return t.key; }),
      .liked_keys_hash = keys_hash(likes, [](const Liked& l) -> const std::string& { return l.key; }),
  };
  {
    // The lock covers only the lookup, and later only the store, so a long learning run does not
    // block readers. Two callers that miss together both learn, and the later store wins; the
    // shared pointer keeps a replaced model alive for whoever still holds it.
    auto cached = sources.cache.lock_ignoring_poison();
    if (*cached && (*cached)->key == key) return (*cached)->model;
  }
  auto model = std::make_shared<const TasteModel>(learn_taste_model(app, candidates, random, sources));
  *sources.cache.lock_ignoring_poison() = CachedTasteModel{model, key};
  return model;
}

// ---- learning ----

std::optional<float> pairwise_accuracy(std::span<const float> scores, std::span<const float> signals) {
  // Compares each liked score with each disliked one and returns the share of pairs ranked
  // correctly, a tie earning half. With 5 liked and 4 disliked, 15 wins and 2 ties give 16 / 20 =
  // 0.8, while chance is about 0.5.
  std::vector<float> liked, disliked;
  for (std::size_t i = 0; i < scores.size() && i < signals.size(); ++i) {
    if (signals[i] > 0.2f) liked.push_back(scores[i]);
    else if (signals[i] < -0.2f) disliked.push_back(scores[i]);
  }
  const std::uint64_t pairs = static_cast<std::uint64_t>(liked.size()) * disliked.size();
  // Too few pairs make the share mostly noise. This also covers an empty side, where the division
  // below would be by zero.
  if (pairs < 20) return std::nullopt;
  double credit = 0.0;
  for (float p : liked)
    for (float n : disliked) {
      if (p > n) credit += 1.0;
      else if (std::fabs(p - n) < 1.1920929e-7f) credit += 0.5;
    }
  return static_cast<float>(credit / static_cast<double>(pairs));
}

// Tries each half-life by training on the oldest 70% of the examples and ranking the newest 30%,
// so the test resembles predicting later listens from earlier ones. With 40 examples that is 28
// against 12.
float choose_half_life(std::span<const TasteExample> examples, base::Random& random) {
  constexpr float kDefault = 60.0f;
  const std::size_t n = examples.size();
  if (n < 40) return kDefault;
  std::vector<const TasteExample*> by_age(n);
  for (std::size_t i = 0; i < n; ++i) by_age[i] = &examples[i];
  std::stable_sort(by_age.begin(), by_age.end(), [](const TasteExample* a, const TasteExample* b) {
    // The swapped arguments sort the oldest first, which the split below relies on.
    return total_order_less(b->age_days, a->age_days);
  });
  const std::size_t train_n = 7 * n / 10;
  const std::span<const TasteExample* const> train(by_age.data(), train_n), test(by_age.data() + train_n, n - train_n);
  // Ages are counted back from the youngest test example instead of from now. A training example
  // aged 90 days, with the youngest at 30 and a half-life of 30, keeps a quarter of its signal.
  float youngest = test.front()->age_days;
  for (const auto* e : test)
    if (total_order_less(e->age_days, youngest)) youngest = e->age_days;

  std::vector<float> signals;
  for (const auto* e : test) signals.push_back(e->signal);

  constexpr std::array<float, 4> kCandidates = {14.0f, 30.0f, 60.0f, 180.0f};
  // An entry stays empty when its clustering found no centre or the test part has too few pairs,
  // so an untested half-life cannot win.
  std::array<std::optional<float>, 4> results;
  std::vector<WeightedView> training(train_n);
  std::vector<float> scores(test.size());
  for (std::size_t c = 0; c < kCandidates.size(); ++c) {
    for (std::size_t i = 0; i < train_n; ++i)
      training[i] = {train[i]->embedding,
                     std::exp2(-std::max(train[i]->age_days - youngest, 0.0f) / kCandidates[c]) * train[i]->signal};
    const TasteCentres centres = cluster_taste_centres(std::span<const WeightedView>(training), random);
    if (centres.centres.empty()) continue;
    for (std::size_t i = 0; i < test.size(); ++i) scores[i] = fit_score(centres, test[i]->embedding);
    results[c] = pairwise_accuracy(scores, signals);
  }

  std::optional<std::size_t> best;
  for (std::size_t c = 0; c < results.size(); ++c)
    if (results[c] && (!best || *results[c] > *results[*best])) best = c;
  // Index 2 is the 60-day entry of kCandidates and has to equal kDefault, so a change to that list
  // must move this index too.
  const auto& at_default = results[2];
  // Another half-life must beat the default by more than 0.02: 0.71 against 0.70 keeps 60 days.
  // Without a result for the default there is nothing to compare with, and 60 days stays.
  if (at_default && best && *results[*best] - *at_default > 0.02f) return kCandidates[*best];
  return kDefault;
}

namespace {

// is_liked for each distinct (title, artist) once: a log repeats its tracks.
class LikedTracks {
 public:
  explicit LikedTracks(LikesSlot& slot) : slot_(slot) {}
  bool operator()(const std::string& title, const std::string& artist) {
    // The entry is inserted first and filled only when new, so one map lookup serves both cases.
    // Answers are kept for the object's lifetime, so a like changed during the run is not noticed
    // for a pair already asked about.
    auto [it, fresh] = known_.try_emplace({title, artist}, false);
    if (fresh) it->second = is_liked(title, artist, slot_);
    return it->second;
  }

 private:
  LikesSlot& slot_;
  std::map<std::pair<std::string, std::string>, bool> known_;
};

// The result indexes kind_stats directly; -1 marks a listen that came from none of these picks,
// and the caller must check for it.
int kind_index(const std::optional<std::string>& source) {
  if (!source) return -1;
  if (*source == "taste") return static_cast<int>(PickKind::Taste);
  if (*source == "explore") return static_cast<int>(PickKind::Explore);
  if (*source == "wildcard") return static_cast<int>(PickKind::Wildcard);
  return -1;
}

// For each part of the day, on weekdays and weekends apart, takes the mean direction of the liked
// tracks. It is kept only if tracks close to it are liked clearly more often than tracks further
// away.
std::vector<ContextCentre> find_context_centres(const std::vector<TasteExample>& examples) {
  std::vector<ContextCentre> found;
  for (std::uint8_t part = 0; part < 4; ++part) {
    for (bool weekend : {false, true}) {
      std::vector<const TasteExample*> bucket, positives;
      for (const auto& e : examples) {
        // The hour is tested first because day_part_of_hour would file an hour above 23 under the
        // last part.
        if (e.hour > 23 || day_part_of_hour(e.hour) != part || e.weekend != weekend) continue;
        if (!(std::fabs(e.signal) > 0.2f)) continue;
        bucket.push_back(&e);
        if (e.signal > 0.2f) positives.push_back(&e);
      }
      // Smaller buckets prove nothing. The check also guarantees that front() below has an
      // element.
      if (bucket.size() < 10 || positives.size() < 5) continue;

      Embedding centre = positives.front()->embedding;
      for (std::size_t i = 1; i < positives.size(); ++i) {
        const auto& e = positives[i]->embedding;
        // Only the shared prefix is added if the lengths differ, which keeps the access within
        // both vectors.
        for (std::size_t j = 0; j < std::min(centre.size(), e.size()); ++j) centre[j] += e[j];
      }
      float squared = 0.0f;
      for (float v : centre) squared += v * v;
      const float norm = std::sqrt(squared);
      // Embeddings that cancel each other out leave no direction to normalise. The negated test
      // rejects NaN as well.
      if (!(norm >= 1e-6f)) continue;
      for (float& v : centre) v /= norm;

      std::vector<float> sims;
      for (const auto* p : positives) sims.push_back(similarity(p->embedding, centre));
      std::stable_sort(sims.begin(), sims.end(), total_order_less);
      // The middle similarity of the liked tracks, the upper one when their number is even: index
      // 2 of 5, index 3 of 6. About half of them therefore lie on either side, and the disliked
      // ones decide the lift.
      const float threshold = sims[sims.size() / 2];
      const HitRate above = measure_hit_rate(bucket, centre, threshold, true);
      const HitRate below = measure_hit_rate(bucket, centre, threshold, false);
      const float lift = above.share - below.share;
      // A share of 0.8 near the centre and 0.6 away from it gives a lift of 0.2, enough if both
      // sides hold enough examples. Without the count limits, one or two listens could create a
      // centre.
      if (above.count >= 5 && below.count >= 3 && lift >= 0.15f)
        found.push_back(ContextCentre{std::move(centre), positives.size(), lift, weekend, part});
    }
  }
  return found;
}

// How often a finished listen near one centre was followed, within 15
// minutes and without a listen between that was not finished, by one near another.
std::vector<std::vector<float>> count_transitions(const TasteCentres& centres, std::span<const ListenSample> samples,
                                                  const EmbeddingMap& embeddings) {
  const std::size_t n = centres.centres.size();
  // Rows are the centre of the earlier listen, columns that of the later one. The values are raw
  // counts, not probabilities.
  std::vector<std::vector<float>> matrix(n, std::vector<float>(n, 0.0f));
  if (n == 0) return matrix;
  // The last finished listen near a centre, while the chain holds.
  bool chained = false;
  std::size_t previous_centre = 0;
  std::int64_t previous_ts = 0;
  ExampleWalk walk(samples, embeddings);
  while (auto example = next_example_embedding(walk)) {
    const auto nearest = example->finished ? find_nearest_centre(centres, example->embedding) : std::nullopt;
    // A listen that was not finished, or that lies too far from its nearest centre, breaks the
    // chain, so the next good listen starts a new one without being counted.
    if (!nearest || !(nearest->similarity >= 0.5f)) {
      chained = false;
      continue;
    }
    // Up to 900 seconds count, and a timestamp that runs backwards counts as no gap. After a
    // longer gap nothing is counted, but this listen still becomes the start of the next pair.
    if (chained && std::max<std::int64_t>(example->ts - previous_ts, 0) < 901)
      matrix[previous_centre][nearest->index] += 1.0f;
    chained = true;
    previous_centre = nearest->index;
    previous_ts = example->ts;
  }
  return matrix;
}

}  // namespace

// The order of the steps matters: the skip weights and the half-life must exist before the key
// weights are summed, and the final centres before the transitions are counted. The same random
// source goes to each clustering, so adding or reordering one can change the later results.
TasteModel learn_taste_model(const platform::shell::AppHandle& app, std::span<const SavedTrack> candidates,
                             base::Random& random, const TasteSources& sources) {
  TasteModel model;
  model.embeddings = snapshot_embeddings(app, sources.vibes);
  const std::int64_t now = std::max<std::int64_t>(sources.clock.now_unix_secs(), 0);

  std::vector<ListenSample> samples;
  std::set<std::string> liked_keys;
  LikedTracks liked(sources.likes);
  for (const Record& record : read_listens(sources.listens)) {
    const float fraction = listen_fraction(record);
    const float signal = listen_signal(record);
    // Counted before the key check, so picks logged without a key still count. Between the two
    // limits, such as a skip at 50%, a listen is neither hit nor miss.
    if (const int kind = kind_index(record.source); kind >= 0) {
      if (fraction >= 0.7f || record.reason == "finished") model.kind_stats[kind].hits += 1.0f;
      else if (record.reason == "skip" && fraction < 0.3f) model.kind_stats[kind].misses += 1.0f;
    }
    if (!record.key) continue;
    // The first artist seen for a key stays, so the log takes precedence over the candidates
    // below.
    model.key_artists.try_emplace(*record.key, record.artist);
    const auto local = listen_local_time(record);
    const std::int64_t ts = record_ts(record);
    samples.push_back(ListenSample{*record.key, record.artist, ts, signal, listen_age_days(ts, now), local.weekend,
                                   record.reason == "finished", local.hour});
    if (liked(record.title, record.artist)) liked_keys.insert(*record.key);
  }
  for (const auto& candidate : candidates) {
    model.key_artists.try_emplace(candidate.key, candidate.artist);
    if (liked(candidate.title, candidate.artist)) liked_keys.insert(candidate.key);
  }

  for (const auto& sample : samples) {
    // Samples without an embedding give no example but stay in the list, which the weights and
    // transitions read later.
    auto found = model.embeddings.find(sample.key);
    if (found == model.embeddings.end()) continue;
    model.examples.push_back(TasteExample{found->second, sample.artist, sample.ts, sample.signal, sample.age_days,
                                          sample.weekend, sample.hour});
    ++model.day_part_counts[{day_part_of_hour(sample.hour), sample.weekend}];
  }
  for (const auto& key : liked_keys) {
    auto found = model.embeddings.find(key);
    if (found == model.embeddings.end()) continue;
    auto artist = model.key_artists.find(key);
    // A like enters without a date of its own, so it is given age 0 and does not fade. Its signal
    // of 3 matches three finished listens of today.
    model.examples.push_back(TasteExample{found->second,
                                          artist == model.key_artists.end() ? std::string() : artist->second, now,
                                          3.0f, 0.0f, false, kLikedExampleHour});
  }

  // The newest 800 listen examples explain the skips.
  std::vector<const TasteExample*> newest;
  for (const auto& e : model.examples)
    if (e.hour <= 23) newest.push_back(&e);
  // Newest first matters to the callees: explain_skips stops after a fixed number of skips, and
  // find_ambiguous_skip looks only at the first few explanations.
  std::stable_sort(newest.begin(), newest.end(), [](const TasteExample* a, const TasteExample* b) { return a->ts > b->ts; });
  if (newest.size() > 800) newest.resize(800);
  std::vector<TasteExample> recent;
  recent.reserve(newest.size());
  for (const auto* e : newest) recent.push_back(*e);
  SkipReport skips = explain_skips(recent);
  model.artist_blame = std::move(skips.artist_blame);
  model.ambiguous_skip = find_ambiguous_skip(skips.explanations);

  model.half_life_days = choose_half_life(model.examples, random);

  KeyWeights weights;
  for (const auto& sample : samples) {
    float f = 1.0f;
    if (sample.signal < 0.0f) {
      // Skips are matched by artist and time, exactly as explain_skips stored them. One it did not
      // reach keeps its full weight.
      auto explained = skips.skip_weights.find({sample.artist, sample.ts});
      if (explained != skips.skip_weights.end()) f = explained->second;
    }
    // A skip of -1 with an explained weight of 0.5, one half-life old, adds -0.25. Repeated
    // listens of a track add up, so skips can cancel out finished plays.
    weights[sample.key] += sample.signal * f * std::exp2(-sample.age_days / model.half_life_days);
  }
  for (const auto& key : liked_keys) weights[key] += 3.0f;

  std::vector<WeightedEmbedding> weighted;
  WeightedWalk walk(weights, model.embeddings);
  while (auto item = next_weighted_embedding(walk)) weighted.push_back(std::move(*item));

  // Surprise: what the first clustering expected least counts more.
  const TasteCentres preliminary = cluster_taste_centres(weighted, random);
  if (!preliminary.centres.empty()) {
    for (auto& item : weighted) {
      // A liked track near a centre with mean 0.9 is scaled by 1.15, one near a centre with mean
      // 0.1 by 2.35. The factor is at least 1, so the sign of the weight is kept.
      const float liked_side = item.weight > 0.0f ? 1.0f : 0.0f;
      const float expected = nearest_centre(preliminary, item.embedding).mean;
      item.weight *= 1.0f + 1.5f * std::fabs(liked_side - expected);
    }
  }
  // Assigns only the centres part of the model; the fields filled in above are left as they are.
  static_cast<TasteCentres&>(model) = cluster_taste_centres(weighted, random);
  model.weighted = std::move(weighted);

  model.context_centres = find_context_centres(model.examples);
  // The row and column numbers refer to the centres assigned just above, so this cannot move
  // before the final clustering.
  model.transitions = count_transitions(model, samples, model.embeddings);
  return model;
}

// ---- the summary ----

std::string_view day_part_phrase(std::uint8_t day_part) { return kDayPartPhrases[std::min<std::uint8_t>(day_part, 3)]; }

// Returns the next part of the day with at most 3 examples on weekdays and at most 3 on weekends;
// 4 on either side is enough to pass it over.
std::optional<std::string_view> next_daypart_contrast(DaypartWalk& walk) {
  const auto& counts = walk.model->day_part_counts;
  const auto count = [&](std::uint8_t part, bool weekend) -> std::uint64_t {
    auto found = counts.find({part, weekend});
    return found == counts.end() ? 0 : found->second;
  };
  while (walk.next < walk.end) {
    // Advanced before the test, so the next call resumes after the part just returned.
    const std::uint8_t part = walk.next++;
    if (counts.empty() || (count(part, false) <= 3 && count(part, true) <= 3)) return day_part_phrase(part);
  }
  return std::nullopt;
}

namespace {

// The first `limit` characters; never cuts inside a character.
std::string cut_to_characters(std::string text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes do not start a character and are not counted. With a limit of 3,
    // "вкус" is cut at byte 6, where its fourth letter begins.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (seen++ == limit) {
      text.resize(i);
      break;
    }
  }
  return text;
}

// Names up to three different artists whose tracks lie nearest to the centre. The stable sort
// keeps the caller's order among equal similarities, so the wording does not vary between runs.
std::optional<std::string> centre_sentence(const ContextCentre& centre,
                                           std::span<const std::pair<const Embedding*, const std::string*>> keyed) {
  std::vector<std::pair<float, const std::string*>> near;
  near.reserve(keyed.size());
  for (const auto& [embedding, artist] : keyed) near.emplace_back(similarity(*embedding, centre.centre), artist);
  std::stable_sort(near.begin(), near.end(),
                   [](const auto& a, const auto& b) { return total_order_less(b.first, a.first); });
  std::vector<std::string_view> artists;
  for (const auto& [sim, artist] : near) {
    if (artists.size() == 3) break;
    // Spellings that differ only in ASCII case count as one artist, so the three places go to
    // different names.
    const bool seen = std::any_of(artists.begin(), artists.end(),
                                  [&](std::string_view a) { return base::text::eq_ignore_ascii_case(a, *artist); });
    if (!seen) artists.push_back(*artist);
  }
  if (artists.empty()) return std::nullopt;
  const std::string phrase = centre.weekend ? fmt::format("{} в выходные", day_part_phrase(centre.day_part))
                                            : fmt::format("{} в будни", day_part_phrase(centre.day_part));
  return fmt::format("{} он слушает что-то вроде {} (по {} прослушиваниям)", phrase, fmt::join(artists, ", "),
                     centre.support);
}

}  // namespace

// The sentences are joined in the order they are added and cut at the end, so when space runs out
// the later ones are lost first.
std::string describe_taste(const TasteModel& model, PopulationCell& cell) {
  std::vector<std::string> sentences;

  if (!model.context_centres.empty()) {
    // Keys in byte order, so that equally near keys always list alike.
    std::map<std::string_view, std::pair<const Embedding*, const std::string*>> by_key;
    for (const auto& [key, embedding] : model.embeddings) {
      auto artist = model.key_artists.find(key);
      if (artist != model.key_artists.end()) by_key.emplace(key, std::pair{&embedding, &artist->second});
    }
    std::vector<std::pair<const Embedding*, const std::string*>> keyed;
    keyed.reserve(by_key.size());
    for (const auto& [key, entry] : by_key) keyed.push_back(entry);
    for (const auto& centre : model.context_centres)
      if (auto sentence = centre_sentence(centre, keyed)) sentences.push_back(std::move(*sentence));
  }

  // With fewer examples nearly every part of the day would look thin, and the sentence would say
  // nothing about the listener.
  if (model.examples.size() >= 30) {
    std::vector<std::string_view> thin;
    DaypartWalk walk(model);
    while (auto phrase = next_daypart_contrast(walk)) thin.push_back(*phrase);
    if (!thin.empty()) sentences.push_back(fmt::format("почти не знает, что он слушает {}", fmt::join(thin, " и ")));
  }

  // Of the half-lives choose_half_life can return, 14 and 30 count as changing and 180 as
  // constant; the default of 60 adds no sentence.
  if (model.half_life_days <= 30.0f) sentences.emplace_back("его вкус быстро меняется");
  else if (model.half_life_days >= 180.0f) sentences.emplace_back("его вкус очень постоянный");

  {
    auto held = cell.lock_ignoring_poison();
    if (*held) {
      std::optional<float> artist, centre;
      for (const auto& member : (*held)->members) {
        if (member.trials < 2) continue;
        const std::string label = format_mechanism_label(member.mechanism);
        // The first member with each label and at least two trials is used, so the order of the
        // members decides, not their best fitness.
        if (label == "artist" && !artist) artist = member.fitness;
        if (label == "centre" && !centre) centre = member.fitness;
      }
      // The artist must score well and also lead clearly: 0.70 against 0.60 adds the sentence,
      // 0.65 against 0.60 does not.
      if (artist && centre && *artist > 0.62f && *artist > *centre + 0.08f)
        sentences.emplace_back("его выбор зависит скорее от исполнителя, чем от звучания");
    }
  }

  return cut_to_characters(fmt::format("{}", fmt::join(sentences, "; ")), kTasteSummaryLength);
}

}  // namespace desktop
