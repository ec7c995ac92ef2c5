// The taste model: what one listen record says, what the learner makes of a
// real listening log, likes and embeddings, the cache in front of it, and the
// Russian summary of a model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/library_test_support.hpp"
#include "base/text.hpp"
#include "desktop/core/track_keys.hpp"
#include "desktop/library/library_migrate.hpp"
#include "desktop/taste/taste_learn.hpp"
#include "platform/shell.hpp"
#include "taste_vectors.hpp"
#include "temp_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testing::basis;
using testing::towards;

// 2023-01-01 00:00 UTC, a Sunday.
constexpr std::int64_t kSunday = 1672531200;

SavedTrack track(std::string key, std::string title, std::string artist) {
  SavedTrack t;
  t.key = std::move(key);
  t.title = std::move(title);
  t.artist = std::move(artist);
  return t;
}

// With the default duration of 1000 ms, the listened time reads as thousandths of the track: 149
// means a fraction of 0.149.
Record record(std::string reason, std::uint64_t listened_ms, std::optional<std::uint64_t> duration_ms = 1000) {
  Record r;
  r.reason = std::move(reason);
  r.listened_ms = listened_ms;
  r.duration_ms = duration_ms;
  return r;
}

TEST(ListenSignal, FollowsTheReasonAndTheListenedFraction) {
  struct Case {
    Record r;
    float fraction;
    float signal;
  };
  // A skip is judged by how far it got: below 0.15 it is a clear no, below 0.5 a mild one, and
  // from 0.5 on slightly positive. A switch says something from 0.5 on and nothing before. A
  // finished track counts fully even with 0 ms listened.
  const Case cases[] = {
      {record("skip", 149), 0.149f, -1.0f},
      {record("skip", 150), 0.15f, -0.5f},
      {record("skip", 499), 0.499f, -0.5f},
      {record("skip", 500), 0.5f, 0.1f},
      {record("switched", 500), 0.5f, 0.4f},
      {record("switched", 490), 0.49f, 0.0f},
      {record("finished", 0), 0.0f, 1.0f},
      {record("Finished", 1000), 1.0f, 0.0f},  // reasons are compared exactly
      {record("paused", 1000), 1.0f, 0.0f},
      {record("skip", 30000, std::nullopt), 0.5f, 0.1f},  // no duration: 60 s
      {record("skip", 6000, 0), 0.1f, -1.0f},            // a zero one too
      {record("skip", 5000), 1.0f, 0.1f},                // longer than the track
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r.reason + " " + std::to_string(c.r.listened_ms));
    // The fraction is a division and gets a tolerance. The signal is one of a few fixed values, so
    // it is compared exactly.
    EXPECT_FLOAT_EQ(listen_fraction(c.r), c.fraction);
    EXPECT_EQ(listen_signal(c.r), c.signal);
  }
}

TEST(ListenLocalTime, HourWeekendAndDayPartAtTheRecordsOwnOffset) {
  struct Case {
    std::uint64_t ts;
    std::int32_t tz_min;
    LocalTime local;
    std::uint8_t day_part;
  };
  // The hours lie on the edges of the day parts: 5 opens part 0, 11 part 1 and 17 part 2, while
  // 4:59:59 still belongs to the night, part 3. The last row goes below zero: an hour before the
  // epoch has to become 23 on the day before, which needs signed arithmetic that rounds down.
  const Case cases[] = {
      {kSunday + 23 * 3600 + 1800, 0, {23, true}, 3},
      {kSunday + 23 * 3600 + 1800 - 3 * 3600, 180, {23, true}, 3},  // the same moment at UTC+3
      {kSunday + 5 * 3600, 0, {5, true}, 0},
      {kSunday - 3600, 0, {23, true}, 3},                // Saturday
      {kSunday + 86400 + 11 * 3600, 0, {11, false}, 1},  // Monday
      {kSunday + 86400 + 4 * 3600 + 3599, 0, {4, false}, 3},
      {kSunday + 86400 + 17 * 3600, 0, {17, false}, 2},
      {0, -60, {23, false}, 3},  // 1969-12-31 23:00, a Wednesday
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ts);
    Record r;
    r.ts = c.ts;
    r.tz_min = c.tz_min;
    EXPECT_EQ(listen_local_time(r), c.local);
    EXPECT_EQ(day_part_of_hour(c.local.hour), c.day_part);
  }
  // An hour that no clock shows falls into the night, so the function has an answer for any byte.
  EXPECT_EQ(day_part_of_hour(255), 3);
  // A record dated after now, for example from a device with a fast clock, gets age 0. A negative
  // age would give it more weight than a listen made right now.
  EXPECT_EQ(listen_age_days(kSunday + 10, kSunday), 0.0f);  // in the future
  EXPECT_FLOAT_EQ(listen_age_days(kSunday - 2 * 86400 - 43200, kSunday), 2.5f);
}

TEST(PairwiseAccuracy, NeedsTwentyPairsAndCountsNearTiesHalf) {
  // The liked 0.9 beats all five disliked ones, and each liked 0.5 beats four and ties with the
  // fifth: 5 + 3 x 4 = 17 right and 3 ties. With half a point per tie this is 18.5 / 20 = 0.925.
  std::vector<float> scores = {0.9f, 0.5f, 0.5f, 0.5f, 0.0f, 0.1f, 0.2f, 0.3f, 0.5f};
  std::vector<float> signals = {1.0f, 1.0f, 1.0f, 1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -0.5f};
  // 4 x 5 pairs: 17 right and three ties with the last one.
  EXPECT_FLOAT_EQ(*pairwise_accuracy(scores, signals), (17.0f + 1.5f) / 20.0f);
  // A signal of 0.2 is too weak to count as a like or a dislike, so its five places become four: 4
  // x 4 = 16 pairs. Below 20 the function returns nothing at all, which callers must tell apart
  // from an accuracy of 0.
  signals.back() = 0.2f;  // not labelled: 16 pairs
  EXPECT_FALSE(pairwise_accuracy(scores, signals));
}

// A counting generator: whether the learner drew anything.
class CountingRandom final : public base::Random {
 public:
  // One draw here is one call of fill, whatever its length. The bytes come from a seeded
  // generator, so the clustering gets usable randomness and repeats from run to run.
  void fill(std::span<std::uint8_t> out) override {
    ++draws;
    inner.fill(out);
  }
  base::SeededRandom inner{1};
  int draws = 0;
};

TEST(ChooseHalfLife, ValidatesFromFortyExamplesAndNeedsTwentyPairs) {
  std::vector<TasteExample> examples;
  for (int i = 0; i < 40; ++i) {
    TasteExample e;
    e.embedding = basis(static_cast<std::size_t>(i % 8));
    e.signal = 1.0f;
    e.age_days = static_cast<float>(i);
    examples.push_back(std::move(e));
  }
  CountingRandom random;
  // With 39 examples the default of 60 days comes back before any clustering, and the zero draws
  // prove it. The value alone could not, since the next call ends at 60 as well.
  EXPECT_EQ(choose_half_life(std::span(examples).first(39), random), 60.0f);
  EXPECT_EQ(random.draws, 0);
  // Forty: the four clusterings run, but only liked listens make no pair.
  EXPECT_EQ(choose_half_life(examples, random), 60.0f);
  EXPECT_GT(random.draws, 0);
}

// Listens of the youngest 30 % liked on axis 0 and disliked on axis 1; older
// ones liked on one of the two axes, a given number of days before the
// youngest. Whichever half-life keeps the right centre and drops or outweighs
// the wrong one ranks the newest listens right; the others rank them wrong.
TEST(ChooseHalfLife, TheHalfLifeThatRanksTheNewestListensBestWins) {
  struct Older {
    std::size_t axis;
    int count;
    float days;
  };
  struct Case {
    std::string name;
    Older near, far;
    float chosen;
  };
  // What matters is the age in half-lives, with 10 days added to each number. In the first case
  // the old taste is 60 days old: over four half-lives at 14 days but just two at 30, where its
  // twelve listens still outweigh the three recent ones. In the fourth, the current taste at 90
  // days is three half-lives old at 30 days and one and a half at 60.
  const Case cases[] = {
      // The old taste fades below the cut only at 14 days.
      {"an old taste long gone", {0, 3, 1}, {1, 12, 50}, 14.0f},
      // At 14 days nothing is left to learn from; at 30 only the current taste.
      {"a taste that changed slowly", {0, 3, 35}, {1, 12, 80}, 30.0f},
      // A few recent listens mislead; only 180 days keeps enough of the lasting taste.
      {"a lasting taste and a passing fancy", {1, 3, 1}, {0, 12, 200}, 180.0f},
      {"a taste of two months", {0, 3, 80}, {1, 12, 200}, 60.0f},
  };
  // The judged listens are the youngest by at least a day, so the split by age puts the older ones
  // and the fillers into training whatever their order in the list.
  constexpr float kYoungest = 10.0f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TasteExample> examples;
    const auto add = [&](std::size_t axis, float signal, float age_days) {
      TasteExample e;
      e.embedding = basis(axis);
      e.signal = signal;
      e.age_days = age_days;
      examples.push_back(std::move(e));
    };
    for (const auto& older : {c.near, c.far})
      for (int i = 0; i < older.count; ++i) add(older.axis, 1.0f, kYoungest + older.days);
    // Listens that taught nothing fill the older 70 %.
    while (examples.size() < 28) add(5, 0.0f, kYoungest + 1);
    // Six liked and six disliked listens are the newest 12 of 40 and form 36 pairs, enough to be
    // judged. A half-life that learns the wrong axis ranks them the wrong way round.
    for (int i = 0; i < 6; ++i) {
      add(0, 1.0f, kYoungest);
      add(1, -1.0f, kYoungest);
    }
    ASSERT_EQ(examples.size(), 40u);
    // The clusterings start from random picks. Three seeds guard against a choice that comes out
    // right by the luck of one draw.
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      base::SeededRandom random(seed);
      EXPECT_EQ(choose_half_life(examples, random), c.chosen) << "seed " << seed;
    }
  }
}

// A data directory with a real listening log, likes and vibe store, each in
// slots of the test's own.
class TasteData : public ::testing::Test {
 protected:
  // Thirty days after the Sunday leaves room for listens placed on chosen weekdays that still lie
  // in the past.
  static constexpr std::int64_t kNow = kSunday + 30 * 86400;

  // The library is migrated first, because the slots set up below name files in that directory.
  // The likes start as an empty list in memory.
  void SetUp() override {
    ASSERT_TRUE(migrate_library(tmp_.path()));
    set_listen_log(ListenLogStore{tmp_.path() / "listens.jsonl", "dev"}, listens_);
    set_likes_cache(LikesCache{tmp_.path() / "likes.json", tmp_.path() / "plays.json", {}, {}}, likes_);
    shell_ = std::make_unique<platform::shell::Shell>(testing::smoke_shell_config(tmp_.path()));
  }

  // Each call hands over the same slots, cache and clock of the fixture, so what one load leaves
  // in the cache is there for the next.
  TasteSources sources() {
    return TasteSources{.listens = listens_, .likes = likes_, .vibes = vibes_, .cache = cache_, .clock = clock_};
  }
  platform::shell::AppHandle app() const { return shell_->handle(); }

  // The duration is fixed at 180000 ms and the default listen is just as long, so a test gives
  // listened_ms only where the fraction matters. A failed ASSERT in this helper ends the helper
  // and not the test that called it.
  void add(std::string key, std::string artist, std::int64_t ts, std::string reason,
           std::optional<std::string> source = std::nullopt, std::uint64_t listened_ms = 180000) {
    Record r;
    // The counter gives each record an id of its own, so two listens of one track at one time
    // remain two records.
    r.id = "id-" + std::to_string(next_id_++);
    r.device = "dev";
    r.ts = static_cast<std::uint64_t>(ts);
    // An empty key leaves the field unset, which stands for a listen without a known track key.
    // Storing an empty string instead would be a key like any other.
    if (!key.empty()) r.key = key;
    r.title = "title " + key;
    r.artist = std::move(artist);
    r.listened_ms = listened_ms;
    r.duration_ms = 180000;
    r.reason = std::move(reason);
    r.source = std::move(source);
    auto log = store_of(listens_)->lock();
    ASSERT_TRUE(log);
    ASSERT_TRUE(store_listen_records(**log, std::vector<Record>{r}, std::chrono::milliseconds(5000)));
  }
  // The key has to equal that of a listen or a candidate, since that is how the learner finds the
  // sound that belongs to it.
  void embed(const std::string& key, const Embedding& embedding) {
    load_vibe_store(app(), vibes_)->store_vibe_result(key, {0.5f, 0.5f, 0.5f}, embedding);
  }
  // The like is stored under a key made from title and artist, not under the candidate's own key.
  // A test that likes a candidate therefore has to repeat its title and artist exactly.
  void like(const std::string& title, const std::string& artist) {
    auto held = lock_likes_for_writing(likes_);
    ASSERT_TRUE(held);
    (**held).likes.push_back(Liked{make_track_key(title, artist), title, artist, std::nullopt, 0, std::nullopt});
  }
  void unlike(const std::string& title, const std::string& artist) {
    auto held = lock_likes_for_writing(likes_);
    ASSERT_TRUE(held);
    std::erase_if((**held).likes, [&](const Liked& l) { return l.key == make_track_key(title, artist); });
  }

  // Members are destroyed in reverse order, so the directory declared first goes last, after the
  // shell and the slots that use it.
  base::testing::TempDir tmp_;
  ListenLogSlot listens_;
  LikesSlot likes_;
  VibeStoreSlot vibes_;
  TasteModelCache cache_;
  // The manual clock counts milliseconds while kNow is in seconds, hence the factor. Time stands
  // still during a test, which makes ages exact.
  base::ManualClock clock_{kNow * 1000};
  std::unique_ptr<platform::shell::Shell> shell_;
  int next_id_ = 0;
};

TEST_F(TasteData, PickKindsCountHitsAndMissesAlsoWithoutAKey) {
  // 72 % of the track is a late skip with signal 0.1, and a signal above 0 is enough for a hit.
  // The switch at 40 % has signal 0 and counts neither way; the skip at 10 % has -1 and is a miss.
  add("", "A", kSunday, "skip", "taste", 0.72 * 180000);      // a late skip still hits
  add("", "A", kSunday, "switched", "explore", 0.4 * 180000);  // neither
  add("k", "A", kSunday, "skip", "wildcard", 0.1 * 180000);    // a miss
  add("k", "A", kSunday, "finished", "taste", 0);
  add("k", "A", kSunday, "skip", "radio", 0);                  // not a pick kind
  base::SeededRandom random(1);
  const auto model = learn_taste_model(app(), {}, random, sources());
  // The pairs hold hits first and misses second and do not start from zero. Two hits lead to 10
  // and 2, so this kind begins at 8 and 2; by the same reckoning the second begins at 3 and 3 and
  // the third at 1 and 4.
  EXPECT_EQ(model.kind_stats[0], (KindStats{10, 2}));
  EXPECT_EQ(model.kind_stats[1], (KindStats{3, 3}));
  EXPECT_EQ(model.kind_stats[2], (KindStats{1, 5}));
  // No embedding anywhere: no examples, no centres, the default half-life.
  EXPECT_TRUE(model.examples.empty());
  EXPECT_TRUE(model.centres.empty());
  EXPECT_TRUE(model.transitions.empty());
  EXPECT_EQ(model.half_life_days, 60.0f);
  // Records without a key count for the pick kinds but cannot enter this map, so one entry is left
  // from five listens.
  EXPECT_EQ(model.key_artists, (std::unordered_map<std::string, std::string>{{"k", "A"}}));
}

TEST_F(TasteData, ALikedCandidateNeverPlayedIsAnExampleAndWeighsThree) {
  // Both candidates have an embedding and the same artist, but just the first is liked. Being a
  // candidate is not enough to become an example.
  const std::vector<SavedTrack> candidates = {track("c1", "Song", "Band"), track("c2", "Other", "Band")};
  like("Song", "Band");
  embed("c1", basis(3));
  embed("c2", basis(4));
  base::SeededRandom random(1);
  const auto model = learn_taste_model(app(), candidates, random, sources());
  ASSERT_EQ(model.examples.size(), 1u);
  const auto& e = model.examples[0];
  EXPECT_EQ(e.embedding, basis(3));
  EXPECT_EQ(e.artist, "Band");
  EXPECT_EQ(e.signal, 3.0f);
  // A like has no listening time, so the example carries a marker for its hour and the present as
  // its ts. The marker keeps it out of the counts per part of the day, which stay empty.
  EXPECT_EQ(e.hour, kLikedExampleHour);
  EXPECT_EQ(e.ts, kNow);
  EXPECT_TRUE(model.day_part_counts.empty());
  // Weight 3, then the surprise: the one centre's votes (2, 0) expect 0.75,
  // so 3 x (1 + 1.5 x 0.25).
  ASSERT_EQ(model.weighted.size(), 1u);
  // The expected 0.75 is the smoothed share (2 + 1) / (2 + 2). What exceeds it, 1 - 0.75 = 0.25,
  // is the surprise, and 3 x 1.375 = 4.125.
  EXPECT_FLOAT_EQ(model.weighted[0].weight, 4.125f);
  ASSERT_EQ(model.centres.size(), 1u);
  EXPECT_EQ(model.centres[0].embedding, basis(3));
  // The second candidate gives no example, yet its artist is known to the model, since artists are
  // gathered from the candidates as well as from the listens.
  EXPECT_EQ(model.key_artists.at("c2"), "Band");
}

TEST_F(TasteData, FinishedListensWithinFifteenMinutesMoveBetweenCentres) {
  for (const char* key : {"a0", "a1", "a2", "a3", "c"}) embed(key, basis(0));
  for (const char* key : {"b0", "b1", "b2", "b3"}) embed(key, basis(1));
  const std::int64_t t = kNow - 86400;
  // The times probe the limit of 900 s: a0 to b0 is exactly 900 and counts, b0 to b1 is 901 and
  // does not. b1 to a1 is 900 again, so a gap that is too long starts a new chain from the later
  // listen.
  add("a0", "A", t, "finished");
  add("b0", "B", t + 900, "finished");         // A → B
  add("b1", "B", t + 1801, "finished");        // 901 s: no move, but B goes on
  add("a1", "A", t + 2701, "finished");        // B → A
  // The skip comes 60 s after a1 and 60 s before b2. Those two are just 120 s apart, so without
  // the break they would count as a second move from A to B.
  add("c", "C", t + 2761, "skip", {}, 0);      // breaks the chain
  add("b2", "B", t + 2821, "finished");        // no move
  // The last three listens are hours apart, so they add examples for both sounds without adding a
  // move.
  add("a2", "A", t + 20000, "finished");
  add("a3", "A", t + 40000, "finished");
  add("b3", "B", t + 60000, "finished");
  base::SeededRandom random(7);
  const auto model = learn_taste_model(app(), {}, random, sources());
  ASSERT_EQ(model.centres.size(), 2u);
  // Clustering does not promise which centre gets which index, so the test looks both up by their
  // sound before it reads the table.
  const std::size_t a = find_nearest_centre(model, basis(0))->index, b = find_nearest_centre(model, basis(1))->index;
  ASSERT_NE(a, b);
  ASSERT_EQ(model.transitions.size(), 2u);
  EXPECT_EQ(model.transitions[a][b], 1.0f);
  // Rows are the centre left and columns the centre reached, so the two directions are kept apart.
  EXPECT_EQ(model.transitions[b][a], 1.0f);
  EXPECT_EQ(model.transitions[a][a], 0.0f);
  EXPECT_EQ(model.transitions[b][b], 0.0f);
  // Eight finished listens and the skip make nine. The skip breaks the chain but still teaches
  // something as a dislike.
  EXPECT_EQ(model.examples.size(), 9u);
}

TEST_F(TasteData, ContextCentresComeFromThePartsOfTheDayWhereASoundIsLikedMore) {
  const std::int64_t monday_morning = kSunday + 86400 + 8 * 3600, saturday_evening = kSunday + 6 * 86400 + 19 * 3600,
                     tuesday_night = kSunday + 2 * 86400 + 2 * 3600;
  // The counter runs across all groups and gives each listen its own key, and so its own
  // embedding. It also moves each one on by a minute; after 32 listens that is about half an hour,
  // so no group leaves its part of the day.
  int n = 0;
  const auto listen = [&](std::int64_t at, const Embedding& embedding, const char* artist, const char* reason,
                          std::uint64_t listened_ms) {
    const std::string key = "k" + std::to_string(n++);
    embed(key, embedding);
    add(key, artist, at + n * 60, reason, {}, listened_ms);
  };
  // Weekday mornings: finished on one sound, skipped on another.
  for (int i = 0; i < 6; ++i) listen(monday_morning, basis(0), "Morning", "finished", 180000);
  // With these four the morning has ten listens that say something, six liked and four disliked.
  for (int i = 0; i < 4; ++i) listen(monday_morning, basis(1), "Skipped", "skip", 0);
  // Weekend evenings: liked and skipped listens sound alike, so no lift.
  for (int i = 0; i < 6; ++i) listen(saturday_evening, basis(2), "Evening", "finished", 180000);
  for (int i = 0; i < 4; ++i) listen(saturday_evening, basis(2), "Evening", "skip", 0);
  // Weekday nights: nine listens that say something; switches half-heard say nothing.
  for (int i = 0; i < 5; ++i) listen(tuesday_night, basis(3), "Night", "finished", 180000);
  for (int i = 0; i < 4; ++i) listen(tuesday_night, basis(4), "Night skips", "skip", 0);
  // 30000 of 180000 ms is a sixth of the track, and a switch that early has signal 0. The night
  // has twelve listens in all but stays at nine that count, one fewer than the morning.
  for (int i = 0; i < 3; ++i) listen(tuesday_night, basis(4), "Night skips", "switched", 30000);

  base::SeededRandom random(1);
  const auto model = learn_taste_model(app(), {}, random, sources());
  ASSERT_EQ(model.context_centres.size(), 1u);
  const auto& centre = model.context_centres[0];
  EXPECT_EQ(centre.day_part, 0);
  EXPECT_FALSE(centre.weekend);
  // The support counts the liked listens behind the centre, 6, and not the ten of the whole group.
  // The summary below prints the same number.
  EXPECT_EQ(centre.support, 6u);
  EXPECT_EQ(centre.centre, basis(0));
  EXPECT_FLOAT_EQ(centre.lift, 1.0f);
  PopulationCell cell;
  const std::string summary = describe_taste(model, cell);
  // Up to three artists are named, so others follow after the comma. Their sounds are equally far
  // from the centre, which is why the check stops at the first name.
  EXPECT_THAT(summary, ::testing::StartsWith("по утрам в будни он слушает что-то вроде Morning, "));
  EXPECT_THAT(summary, ::testing::HasSubstr(" (по 6 прослушиваниям)"));
}

TEST_F(TasteData, TheCacheHoldsTheModelUntilAnInputChanges) {
  embed("k1", basis(0));
  add("k1", "A", kNow - 100, "finished");
  like("Song", "Band");
  std::vector<SavedTrack> candidates = {track("c1", "c1", "X")};
  base::SeededRandom random(1);
  // The candidates are captured by reference, so changing the list later changes what the next
  // load sees.
  const auto load = [&] { return load_taste_model(app(), candidates, random, sources()); };

  auto model = load();
  EXPECT_EQ(load(), model);

  // A change must give a different model once, and the load after it must return that same new
  // model. The second check catches a cache that stops holding after its first renewal.
  const auto changed = [&](const char* what) {
    SCOPED_TRACE(what);
    auto next = load();
    EXPECT_NE(next, model);
    EXPECT_EQ(load(), next);
    model = next;
  };
  add("k1", "A", kNow - 50, "skip", {}, 0);
  changed("a listen");
  like("Other", "Band");
  changed("a like");
  // One like goes and another comes, so their number stays at two. A cache that compared just the
  // count would keep the old model here.
  unlike("Song", "Band");
  like("Third", "Band");
  changed("a like swapped for another");
  candidates[0].key = "c2";
  changed("another candidate");
  // No listen and no candidate uses this key, yet storing its embedding is enough to make the next
  // load learn again.
  embed("k2", basis(1));
  changed("an embedding");
}

// ---- the summary ----

TEST(NextDaypartContrast, YieldsTheDayPartsWithThinBuckets) {
  struct Case {
    DayPartCounts counts;
    std::vector<std::string_view> phrases;
  };
  // A part of the day is left out once one of its two buckets, weekday or weekend, holds at least
  // 4. The buckets are not added up: in the last case the night has 2 and 3, five together, and is
  // still thin.
  const Case cases[] = {
      {{}, {"по утрам", "днём", "по вечерам", "по ночам"}},
      {{{{0, false}, 3}, {{1, false}, 9}}, {"по утрам", "по вечерам", "по ночам"}},
      {{{{0, false}, 4}}, {"днём", "по вечерам", "по ночам"}},
      {{{{0, true}, 5}, {{3, false}, 2}, {{3, true}, 3}}, {"днём", "по вечерам", "по ночам"}},
  };
  for (const auto& c : cases) {
    TasteModel model;
    model.day_part_counts = c.counts;
    DaypartWalk walk(model);
    std::vector<std::string_view> out;
    while (auto phrase = next_daypart_contrast(walk)) out.push_back(*phrase);
    EXPECT_EQ(out, c.phrases);
    // Once the walk has come to its end it stays there, and asking again is allowed.
    EXPECT_FALSE(next_daypart_contrast(walk));
    EXPECT_FALSE(next_daypart_contrast(walk));
  }
}

class Summary : public ::testing::Test {
 protected:
  // An existing key is overwritten, and the tests use this to give k1 and k2 a new sound and
  // artist halfway through.
  void add_key(const std::string& key, const std::string& artist, const Embedding& e) {
    model.embeddings[key] = e;
    model.key_artists[key] = artist;
  }
  TasteModel model;
  PopulationCell cell;
};

TEST_F(Summary, AnEmptyModelSaysNothing) { EXPECT_EQ(describe_taste(model, cell), ""); }

TEST_F(Summary, ContextCentresNameUpToThreeNearestArtists) {
  model.context_centres = {ContextCentre{basis(0), 12, 0.3f, true, 0}};
  // Two tracks by one artist are near the centre, but the name is given once.
  add_key("k1", "Solo", towards(0, 0.9f, 1));
  add_key("k2", "Solo", towards(0, 0.8f, 1));
  EXPECT_EQ(describe_taste(model, cell), "по утрам в выходные он слушает что-то вроде Solo (по 12 прослушиваниям)");

  // Day part 9 is outside the range 0 to 3 and is worded as the night, as an impossible hour is.
  model.context_centres = {ContextCentre{basis(0), 7, 0.3f, false, 9}};
  model.embeddings["nobody's"] = basis(0);  // nearest, but without an artist
  add_key("k1", "ABBA", towards(0, 0.95f, 1));
  // Names are compared without regard to case for ASCII letters alone, so this one is dropped
  // while both Cyrillic spellings are kept. They fill places two and three, which leaves none for
  // k5.
  add_key("k2", "abba", towards(0, 0.9f, 1));  // the same artist in ASCII case
  add_key("k3", "Кино", towards(0, 0.8f, 1));
  add_key("k4", "КИНО", towards(0, 0.7f, 1));  // another one in Cyrillic case
  add_key("k5", "Fourth", towards(0, 0.6f, 1));
  EXPECT_EQ(describe_taste(model, cell),
            "по ночам в будни он слушает что-то вроде ABBA, Кино, КИНО (по 7 прослушиваниям)");
}

TEST_F(Summary, ThinDayPartsHalfLifeAndTheArtistMember) {
  // The thin parts are named from 30 examples on; with 29 the same counts give no such sentence. A
  // part with a single bucket of 4 is already known well enough, so morning and night remain.
  model.examples.resize(30);
  model.day_part_counts = {{{1, false}, 4}, {{2, true}, 8}};
  model.half_life_days = 30;
  EXPECT_EQ(describe_taste(model, cell), "почти не знает, что он слушает по утрам и по ночам; его вкус быстро меняется");
  model.examples.resize(29);
  EXPECT_EQ(describe_taste(model, cell), "его вкус быстро меняется");

  // 14 days gives the same sentence as the 30 above, the default of 60 says nothing, and 180 gives
  // the opposite one.
  for (auto [days, sentence] : std::vector<std::pair<float, std::string>>{
           {14, "его вкус быстро меняется"}, {60, ""}, {180, "его вкус очень постоянный"}}) {
    model.half_life_days = days;
    EXPECT_EQ(describe_taste(model, cell), sentence) << days;
  }

  // At 60 days and with 29 examples the model itself adds no text, so whatever appears comes from
  // the members in the cell.
  model.half_life_days = 60;
  const std::string by_artist = "его выбор зависит скорее от исполнителя, чем от звучания";
  struct Case {
    std::vector<Member> members;
    bool says;
  };
  const auto artist = [](float f, std::uint32_t t) { return Member{{Mechanism::ArtistRate{}}, f, t}; };
  const auto centre = [](float f, std::uint32_t t) { return Member{{Mechanism::Centre{}}, f, t}; };
  // The artist member needs two trials, a clear lead over the centre and a good fitness of its
  // own: 0.70 against 0.61 is enough, 0.70 against 0.63 is not, and 0.62 fails even against 0.1.
  // Without a centre to compare with, nothing is said. In the second case the artist member with
  // one trial is passed over and does not end the search.
  const Case cases[] = {
      {{artist(0.70f, 2), centre(0.61f, 5)}, true},
      {{centre(0.61f, 5), artist(0.5f, 1), artist(0.70f, 2)}, true},  // the first with two trials
      {{artist(0.70f, 2), centre(0.63f, 5)}, false},
      {{artist(0.70f, 1), centre(0.61f, 5)}, false},
      {{artist(0.62f, 2), centre(0.1f, 5)}, false},
      {{artist(0.9f, 2)}, false},
  };
  for (const auto& c : cases) {
    *cell.lock_ignoring_poison() = Population{c.members, 1};
    EXPECT_EQ(describe_taste(model, cell), c.says ? by_artist : "");
  }
}

TEST_F(Summary, TheTextIsCutAfterItsFourHundredTwentiethCharacter) {
  // Four parts of the day, each for weekdays and weekends, give eight sentences of about 75
  // characters. Together they run well past the limit of 420.
  for (std::uint8_t part = 0; part < 4; ++part)
    for (bool weekend : {false, true}) model.context_centres.push_back(ContextCentre{basis(0), 10, 0.2f, weekend, part});
  add_key("k", "Исполнитель", basis(0));
  const auto text = describe_taste(model, cell);
  // Cyrillic letters take two bytes in UTF-8, so a cut made at a byte position could split one and
  // leave invalid text.
  EXPECT_TRUE(base::text::is_valid_utf8(text));
  std::size_t characters = 0;
  // The limit is in code points, so they are counted one by one; the size in bytes would be far
  // larger.
  for ([[maybe_unused]] char32_t c : base::text::code_points(text)) ++characters;
  EXPECT_EQ(characters, kTasteSummaryLength);
  EXPECT_TRUE(text.starts_with("по утрам в будни он слушает что-то вроде Исполнитель (по 10 прослушиваниям); "));
}

}  // namespace
}  // namespace desktop
