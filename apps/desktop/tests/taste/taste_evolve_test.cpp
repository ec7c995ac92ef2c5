// The scoring mechanisms, the population file with its reading rules and
// exact layout, the shared cell, and one evolution pass over synthetic
// listening histories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>
#include <set>

#include "library/library_test_support.hpp"
#include "base/file.hpp"
#include "desktop/taste/taste_evolve.hpp"
#include "desktop/taste/taste_learn.hpp"
#include "log_capture.hpp"
#include "platform/shell.hpp"
#include "taste_vectors.hpp"
#include "temp_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testing::basis;
using testing::towards;

// The literal is compared byte for byte, so its two-space indent, its key order, the fitness
// written as 0.5 and the missing newline at the end are all part of the format. A change in how
// the population is laid out has to be made here too.
constexpr std::string_view kDefaultFile = R"({
  "members": [
    {
      "mechanism": {
        "kind": "Centre"
      },
      "fitness": 0.5,
      "trials": 0
    },
    {
      "mechanism": {
        "kind": "Knn",
        "k": 7
      },
      "fitness": 0.5,
      "trials": 0
    },
    {
      "mechanism": {
        "kind": "ArtistRate"
      },
      "fitness": 0.5,
      "trials": 0
    }
  ],
  "generation": 0
})";

// The default fitness of 0.5 with 0 trials is what a fresh member of the default population
// carries, so a call with just k builds a member that no pass has judged yet.
Member knn(std::uint64_t k, float fitness = 0.5f, std::uint32_t trials = 0) {
  return Member{{Mechanism::Knn{k}}, fitness, trials};
}
Member centre(float fitness = 0.5f, std::uint32_t trials = 0) { return Member{{Mechanism::Centre{}}, fitness, trials}; }
Member artist(float fitness = 0.5f, std::uint32_t trials = 0) {
  return Member{{Mechanism::ArtistRate{}}, fitness, trials};
}

// ---- scoring ----

TEST(ScoreWithMechanism, CentreIsTheFitLessHalfTheNearestNegative) {
  // The candidate matches the centre by 0.6 and the negative by 0.9, so the score is 0.6 - 0.9 / 2
  // = 0.15. The centre's weight of 2 does not scale it, because a single centre's weight cancels
  // out.
  TasteCentres centres;
  centres.centres = {{basis(0), 2.0f}};
  centres.negatives = {basis(1)};
  const ArtistRates none;
  const MechanismContext context{centres, {}, none};
  Embedding candidate(512, 0.0f);
  candidate[0] = 0.6f;
  candidate[1] = 0.9f;
  EXPECT_FLOAT_EQ(score_with_mechanism({Mechanism::Centre{}}, context, candidate, ""), 0.15f);

  // When the weights of the centres add up to nothing there is no fit to speak of, and the result
  // is exactly 0. The negative's 0.45 is not taken off either, or this would come out below zero.
  centres.centres = {{basis(0), 0.0f}, {basis(2), 0.0f}};
  EXPECT_EQ(score_with_mechanism({Mechanism::Centre{}}, context, candidate, ""), 0.0f);
}

// Each neighbour counts with the square of its similarity, and its weight is clamped and then
// halved, so a score stays between -1 and 1. Neighbours whose similarity is 0 or less add nothing.
TEST(ScoreWithMechanism, KnnIsTheSimilarityWeightedMeanOfTheNearestClampedWeights) {
  const TasteCentres no_centres;
  const ArtistRates none;
  // The candidate is fixed on axis 0, so the second argument of towards() can be read directly as
  // the similarity of that neighbour.
  const auto score = [&](std::uint64_t k, const std::vector<WeightedEmbedding>& weighted) {
    return score_with_mechanism({Mechanism::Knn{k}}, MechanismContext{no_centres, weighted, none}, basis(0), "");
  };
  EXPECT_FLOAT_EQ(score(7, {{towards(0, 0.8f, 1), 4.0f}}), 1.0f);  // the weight clamps to 2
  // The list holds a liked neighbour at 0.8, a disliked one at 0.6 and a liked one at 0. Squared,
  // the similarities are 0.64, 0.36 and 0, which add up to 1, so the mean is 0.64 - 0.36 = 0.28.
  // Plain similarities would give 0.2 / 1.4, about 0.14.
  const std::vector<WeightedEmbedding> three = {
      {towards(0, 0.8f, 1), 2.0f}, {towards(0, 0.6f, 2), -2.0f}, {towards(0, 0.0f, 3), 2.0f}};
  EXPECT_NEAR(score(7, three), (0.64f - 0.36f) / 1.0f, 1e-6);  // all three, one without pull
  // With k 1 the neighbour at 0.8 stands alone, and a weight of 2 gives the full 1.
  EXPECT_FLOAT_EQ(score(1, three), 1.0f);
  // No neighbours may be taken, so there is nothing to divide by; the answer is 0 and not NaN. The
  // empty list below follows the same rule.
  EXPECT_EQ(score(0, three), 0.0f);
  EXPECT_EQ(score(7, {{basis(1), 2.0f}, {towards(0, -0.5f, 1), 2.0f}}), 0.0f);  // dots 0 and below
  EXPECT_EQ(score(7, {}), 0.0f);
  // Equal similarities keep the list order.
  EXPECT_FLOAT_EQ(score(1, {{towards(0, 0.5f, 1), 2.0f}, {towards(0, 0.5f, 2), -2.0f}}), 1.0f);
  // Swapping the two weights swaps the sign of the result, which shows that position decides
  // between equals and not the weight. An unstable sort in the scorer could break this pair.
  EXPECT_FLOAT_EQ(score(1, {{towards(0, 0.5f, 1), -2.0f}, {towards(0, 0.5f, 2), 2.0f}}), -1.0f);
}

TEST(ScoreWithMechanism, ArtistRateIsTheSmoothedShareOfLikedExamples) {
  std::vector<TasteExample> examples;
  // The signals sit on both sides of the line for a like: 0.4 still counts as one, while 0.1
  // counts as neither a like nor a dislike. That leaves three likes out of four plays for the
  // first artist.
  for (auto [who, signal] : {std::pair{"Élodie", 1.0f}, std::pair{"Élodie", 0.4f}, std::pair{"Élodie", 1.0f},
                             std::pair{"Élodie", 0.1f}, std::pair{"Other", -1.0f}}) {
    examples.emplace_back();
    examples.back().artist = who;
    examples.back().signal = signal;
  }
  const ArtistRates rates = artist_rates(examples);
  // Each entry holds likes first and dislikes second, as whole counts and not as sums of signals:
  // 1.0, 0.4 and 1.0 make 3 and not 2.4. The key is the name in lower case, and the folding covers
  // letters beyond ASCII such as É.
  EXPECT_EQ(rates, (ArtistRates{{"élodie", {3.0f, 0.0f}}, {"other", {0.0f, 1.0f}}}));

  const TasteCentres no_centres;
  const MechanismContext context{no_centres, {}, rates};
  const auto score = [&](std::string_view who) {
    return score_with_mechanism({Mechanism::ArtistRate{}}, context, basis(0), who);
  };
  // The smoothing adds one like and one dislike: (3 + 1) / (3 + 2) = 0.8, and stretched from 0..1
  // to -1..1 this is (0.8 - 0.5) x 2 = 0.6. The name is folded at lookup as well, so upper case
  // finds the same entry.
  EXPECT_FLOAT_EQ(score("ÉLODIE"), 0.6f);
  // No likes and one dislike give (0 + 1) / (1 + 2) = 1/3, hence about -0.33. Without the
  // smoothing a single dislike would already mean -1.
  EXPECT_FLOAT_EQ(score("other"), ((1.0f / 3.0f) - 0.5f) * 2.0f);
  // An artist without counts is neutral, which is also what the formula gives for nothing seen:
  // 1/2 maps to 0.
  EXPECT_EQ(score("Nobody"), 0.0f);
}

// ---- the file ----

TEST(PopulationFile, TheDefaultIsWrittenByteForByte) {
  // Encoding and parsing are each held against the same literal. A round trip alone would still
  // pass if both sides changed the format together.
  EXPECT_EQ(encode_population(default_population()), kDefaultFile);
  EXPECT_EQ(parse_population(kDefaultFile), default_population());
  EXPECT_EQ(format_mechanism_label(default_population().members[0].mechanism), "centre");
  EXPECT_EQ(format_mechanism_label(default_population().members[1].mechanism), "knn-7");
  EXPECT_EQ(format_mechanism_label(default_population().members[2].mechanism), "artist");
  // An empty list stays on one line as [] and is not opened up like a filled one. It can be
  // written, but the reader takes a file without members as invalid, as a case in the next test
  // shows.
  EXPECT_EQ(encode_population(Population{{}, 2}), "{\n  \"members\": [],\n  \"generation\": 2\n}");
}

// Reading is all or nothing: one bad member or one bad number discards the whole file, and the
// members that were fine go with it.
TEST(PopulationFile, EveryInvalidFileReadsAsTheDefaultPopulation) {
  const std::string_view member = R"({"mechanism":{"kind":"Centre"},"fitness":0.5,"trials":1})";
  // The helper closes the array itself, so the rest has to start either with a comma and further
  // keys or with the closing brace. The default rest adds a valid generation, which leaves the
  // member text as the one thing at fault.
  const auto with = [&](std::string_view members, std::string_view rest = R"(,"generation":3})") {
    return std::string(R"({"members":[)") + std::string(members) + "]" + std::string(rest);
  };
  // Each text breaks one rule and is otherwise well formed, so a failing label points at the rule
  // that was lost. Number limits are tried one step outside: 4294967296 is the largest 32-bit
  // value plus one, and 18446744073709551616 is the same for 64 bits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty text", ""},
      {"not JSON", "mechanisms"},
      {"no members key", R"({"generation":3})"},
      {"no generation key", with(member, "}")},
      {"a member without trials",
       with(std::string(member) + R"(,{"mechanism":{"kind":"Centre"},"fitness":0.5})")},
      {"a member without a mechanism", with(R"({"fitness":0.5,"trials":1})")},
      {"Knn without k", with(R"({"mechanism":{"kind":"Knn"},"fitness":0.5,"trials":1})")},
      {"duplicate generation", with(member, R"(,"generation":3,"generation":4})")},
      {"duplicate fitness", with(R"({"mechanism":{"kind":"Centre"},"fitness":0.5,"fitness":0.6,"trials":1})")},
      {"duplicate kind", with(R"({"mechanism":{"kind":"Centre","kind":"Knn"},"fitness":0.5,"trials":1})")},
      {"kind in lower case", with(R"({"mechanism":{"kind":"centre"},"fitness":0.5,"trials":1})")},
      {"kind as a number", with(R"({"mechanism":{"kind":1},"fitness":0.5,"trials":1})")},
      {"unknown kind", with(R"({"mechanism":{"kind":"Random"},"fitness":0.5,"trials":1})")},
      {"fitness null", with(R"({"mechanism":{"kind":"Centre"},"fitness":null,"trials":1})")},
      {"fitness as text", with(R"({"mechanism":{"kind":"Centre"},"fitness":"0.5","trials":1})")},
      {"generation above u32", with(member, R"(,"generation":4294967296})")},
      {"negative trials", with(R"({"mechanism":{"kind":"Centre"},"fitness":0.5,"trials":-1})")},
      {"fractional trials", with(R"({"mechanism":{"kind":"Centre"},"fitness":0.5,"trials":1.5})")},
      {"k above u64", with(R"({"mechanism":{"kind":"Knn","k":18446744073709551616},"fitness":0.5,"trials":1})")},
      {"no members", R"({"members": [], "generation": 4})"},
      {"a stray character after it", with(member) + "x"},
      {"a second value after it", with(member) + " {}"},
  };
  base::testing::TempDir tmp;
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    // The text is tried twice, once straight through the parser and once from disk, since the
    // loader must end in the same fallback and not report an error of its own.
    EXPECT_EQ(parse_population(text), default_population());
    ASSERT_TRUE(base::write_file_atomic(tmp.path() / "mechanisms.json", text));
    EXPECT_EQ(load_population(tmp.path() / "mechanisms.json"), default_population());
    // Reading leaves the file as it was.
    EXPECT_EQ(base::read_file(tmp.path() / "mechanisms.json").value_or(""), text);
  }
  // A path with nothing behind it is the normal first start, so it gives the default quietly.
  EXPECT_EQ(load_population(tmp.path() / "missing.json"), default_population());
  EXPECT_EQ(load_population(tmp.path()), default_population());  // a folder
  // Neither waits for a writer, nor reads without end, nor follows a link.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo.json").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until somebody opens the other end, and nobody does
  // here. A loader that did not check the kind of file would hang the test instead of failing it.
  EXPECT_EQ(load_population(tmp.path() / "fifo.json"), default_population());
  fs::create_symlink("/dev/zero", tmp.path() / "zero.json");
  EXPECT_EQ(load_population(tmp.path() / "zero.json"), default_population());
  // The link's target is a valid population that differs from the default, so getting the default
  // through the link proves that the link itself was refused. The last line reads the target
  // directly to show that it was readable.
  const Population evolved{{knn(3, 0.7f, 2)}, 9};
  ASSERT_TRUE(write_population(tmp.path() / "elsewhere.json", evolved));
  fs::create_symlink(tmp.path() / "elsewhere.json", tmp.path() / "link.json");
  EXPECT_EQ(load_population(tmp.path() / "link.json"), default_population());
  EXPECT_EQ(load_population(tmp.path() / "elsewhere.json"), evolved);
}

TEST(PopulationFile, ValidFilesKeepTheirMembersInOrder) {
  // These values are unusual but legal: two members with the same k, a k of 0, and trials and
  // generation at the largest 32-bit value. The reader neither merges duplicates nor corrects
  // them.
  const Population two_knn{{knn(7, 0.7f, 2), knn(7, 0.25f, 1), knn(0, 1.0f, 4294967295u)}, 4294967295u};
  // The three texts must give the same population. Besides key order and unknown keys they cover a
  // fitness written as the integer 1, and a form where the position in an array stands for the
  // key: first the members, then the generation.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"as written", encode_population(two_knn)},
      {"keys in any order, unknown keys skipped, white space around",
       " \r\n\t{\"note\":[1,2],\"generation\":4294967295,\"members\":["
       R"({"trials":2,"fitness":0.7,"mechanism":{"k":7,"kind":"Knn"}},)"
       R"({"mechanism":{"kind":"Knn","k":7,"x":null},"fitness":0.25,"trials":1,"y":1},)"
       R"({"mechanism":{"kind":"Knn","k":0},"fitness":1,"trials":4294967295}]} )"
       "\n"},
      {"the array form",
       R"([[{"mechanism":{"kind":"Knn","k":7},"fitness":0.7,"trials":2},)"
       R"({"mechanism":{"kind":"Knn","k":7},"fitness":0.25,"trials":1},)"
       R"({"mechanism":{"kind":"Knn","k":0},"fitness":1.0,"trials":4294967295}],4294967295])"},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(parse_population(text), two_knn);
  }
}

TEST(PopulationFile, AStrayKOnACentreIsDroppedAndAnEndlessFitnessWrittenAsNull) {
  // 1e300 is a valid JSON number but far beyond the range of a float. It becomes infinity and is
  // not a reason to reject the file, while the k is skipped like an unknown key because a Centre
  // has no use for it.
  const auto read = parse_population(
      R"({"members":[{"mechanism":{"kind":"Centre","k":3},"fitness":1e300,"trials":1}],"generation":1})");
  ASSERT_EQ(read.members.size(), 1u);
  EXPECT_EQ(read.members[0].mechanism, Mechanism{Mechanism::Centre{}});
  EXPECT_EQ(read.members[0].fitness, std::numeric_limits<float>::infinity());
  // JSON has no way to write infinity, so the encoder puts null in its place and does not fail.
  const auto written = encode_population(read);
  EXPECT_THAT(written, ::testing::HasSubstr("\"kind\": \"Centre\"\n      },\n      \"fitness\": null,"));
  // Which the next start reads as no population at all.
  EXPECT_EQ(parse_population(written), default_population());
}

TEST(PopulationFile, AWriteReplacesTheWholeFileAndLeavesNoTemporary) {
  base::testing::TempDir tmp;
  const auto path = tmp.path() / "mechanisms.json";
  // The old content is much longer than the new one. Writing over it in place would leave a tail
  // of x behind the closing brace, and the exact comparison below would see it.
  ASSERT_TRUE(base::write_file_atomic(path, std::string(10000, 'x')));
  ASSERT_TRUE(write_population(path, default_population()));
  EXPECT_EQ(base::read_file(path).value_or(""), kDefaultFile);
  // One directory entry means that the temporary file used for the swap is gone and that the
  // target was not left under a second name.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  // A folder in the way fails without harm.
  EXPECT_FALSE(write_population(tmp.path() / "missing" / "mechanisms.json", default_population()));
}

TEST(PopulationCell, TheFirstReadFillsItFromTheFileAndLaterReadsDoNotLookAgain) {
  base::testing::TempDir data;
  platform::shell::Shell shell(testing::smoke_shell_config(data.path()));
  const auto app = shell.handle();
  // The path comes from the shell's data directory, so the file written below is the one the cell
  // will look for.
  EXPECT_EQ(mechanisms_path(app), data.path() / "mechanisms.json");

  const Population stored{{artist(0.8f, 3)}, 5};
  ASSERT_TRUE(write_population(data.path() / "mechanisms.json", stored));
  PopulationCell cell;
  EXPECT_EQ(population_members(app, cell), stored.members);
  // The file now differs from what the cell holds. Reading the old members again shows that the
  // file is consulted just for the first fill; a later change on disk does not reach a running
  // program this way.
  ASSERT_TRUE(write_population(data.path() / "mechanisms.json", default_population()));
  EXPECT_EQ(population_members(app, cell), stored.members);
  EXPECT_EQ(*cell.lock_ignoring_poison(), stored);
}

// ---- evolution ----

// `n` examples, oldest first: liked ones by "L" near axis 0, disliked ones by
// "D" near axis 1, alternating, so that every mechanism ranks the test part right.
std::vector<TasteExample> history(std::size_t n) {
  // For 40 examples the newest 12 are those from index 28 on, six liked and six disliked. They
  // make 36 pairs, well above the 20 that a judgement needs.
  std::vector<TasteExample> out;
  for (std::size_t i = 0; i < n; ++i) {
    const bool liked = i % 2 == 0;
    // The third argument grows with i, so each example leans towards a different side axis and no
    // two are identical. Both ts and age_days say that index 0 is the oldest.
    out.push_back(TasteExample{.embedding = towards(liked ? 0 : 1, 0.9f, 2 + i),
                               .artist = liked ? "L" : "D",
                               .ts = static_cast<std::int64_t>(i),
                               .signal = liked ? 1.0f : -1.0f,
                               .age_days = static_cast<float>(n - i),
                               .hour = 12});
  }
  return out;
}

TEST(EvolvePopulation, FewerThanFortyExamplesChangeNothing) {
  base::SeededRandom random(1);
  // The second member has 3 trials and lies below 0.52, so a real pass would remove it. It stays,
  // and the generation stays 7: below 40 examples the pass returns before it judges, removes or
  // counts anything.
  const Population stored{{centre(0.3f, 9), knn(12, 0.51f, 3)}, 7};
  EXPECT_EQ(evolve_population(stored, history(39), random), stored);
}

TEST(EvolvePopulation, TheDefaultMembersAreJudgedOnceAndOneOffspringNearSevenJoins) {
  std::set<std::uint64_t> offspring;
  // The offspring depends on the draw, so a single seed would show one value of k. Forty seeds are
  // enough to see both directions, and each run must still obey the same rules.
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    base::SeededRandom random(seed);
    const auto evolved = evolve_population(default_population(), history(40), random);
    ASSERT_EQ(evolved.members.size(), 4u);
    EXPECT_EQ(evolved.generation, 1u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(evolved.members[i].mechanism, default_population().members[i].mechanism);
      EXPECT_EQ(evolved.members[i].trials, 1u);
      // On a first trial the stored 0.5 is a placeholder and is replaced. Blending it in would
      // give 0.4 x 1 + 0.6 x 0.5 = 0.7.
      EXPECT_EQ(evolved.members[i].fitness, 1.0f);  // the accuracy itself on a first trial
    }
    // New members go to the end, so the indices of the existing ones do not move.
    const auto* k = std::get_if<Mechanism::Knn>(&evolved.members[3].mechanism.kind);
    ASSERT_NE(k, nullptr);
    // The offspring is judged within the pass that creates it and does not wait with 0 trials for
    // the next one.
    EXPECT_EQ(evolved.members[3].trials, 1u);
    offspring.insert(k->k);
  }
  // The parent's 7 moves by 1 to 4 either way. A step of 0 never occurs, since it would only copy
  // the parent.
  for (auto k : offspring) EXPECT_TRUE((k >= 3 && k <= 6) || (k >= 8 && k <= 11)) << k;
  EXPECT_LT(*offspring.begin(), 7u);
  EXPECT_GT(*offspring.rbegin(), 7u);
}

TEST(EvolvePopulation, TheOldestSeventyPercentTrainAndTheNewestAreJudged) {
  // By age, oldest first: 10 liked and 10 disliked plays teach that "X" is
  // liked and "Y" not; the 28th is one disliked play of "X". The 12 newest
  // hold 5 liked plays of "X" and 4 disliked ones of others: exactly 20 pairs.
  std::vector<TasteExample> examples;
  // Both the embedding and the age are taken from the size before the push, so each example gets
  // its own axis and is one day younger than the one before. No ts is set: the split has to go by
  // age_days.
  const auto add = [&](std::string who, float signal) {
    examples.push_back(TasteExample{.embedding = basis(examples.size()), .artist = std::move(who),
                                    .signal = signal, .age_days = 100.0f - static_cast<float>(examples.size())});
  };
  for (int i = 0; i < 10; ++i) add("X", 1.0f);
  for (int i = 0; i < 10; ++i) add("Y", -1.0f);
  // A signal of 0 is neither liked nor disliked. These plays take up places in the split without
  // changing a rate or adding a pair.
  for (int i = 0; i < 7; ++i) add("N", 0.0f);
  // In training this makes "X" 10 liked and 1 disliked, which smooths to 11/13 and still scores
  // well above 0. Among the judged plays it would share the score of the liked "X" plays and add
  // five ties.
  add("X", -1.0f);
  for (int i = 0; i < 5; ++i) add("X", 1.0f);
  for (int i = 0; i < 3; ++i) add("Y", -1.0f);
  // "Z" does not appear in the training part, so its score is the neutral 0. That lies below "X"
  // at about 0.69, and the pair still counts as right.
  add("Z", -1.0f);
  for (int i = 0; i < 3; ++i) add("N", 0.0f);
  ASSERT_EQ(examples.size(), 40u);
  // Given newest first: the order of the model's list does not matter.
  std::reverse(examples.begin(), examples.end());

  base::SeededRandom random(1);
  const auto evolved = evolve_population(Population{{artist()}, 0}, examples, random);
  // Judged (20 pairs: 11 listens would give 16) and every pair right: the
  // disliked "X" play was not among them (it would tie with the liked ones).
  ASSERT_GE(evolved.members.size(), 1u);
  EXPECT_EQ(evolved.members[0], artist(1.0f, 1));
}

TEST(EvolvePopulation, ALaterPassBlendsTheNewAccuracyIntoTheOldFitness) {
  base::SeededRandom random(1);
  const auto once = evolve_population(Population{{artist(), centre(0.2f, 4)}, 0}, history(40), random);
  EXPECT_EQ(once.members[0], artist(1.0f, 1));
  // From the second trial on, the new accuracy counts 0.4 and the old fitness 0.6, here 0.4 + 0.12
  // = 0.52. The trials go from 4 to 5 with it.
  EXPECT_FLOAT_EQ(once.members[1].fitness, 0.4f * 1.0f + 0.6f * 0.2f);
  EXPECT_EQ(once.members[1].trials, 5u);
  const auto twice = evolve_population(once, history(40), random);
  EXPECT_EQ(twice.members[0], artist(1.0f, 2));
  EXPECT_EQ(twice.generation, 2u);
}

TEST(EvolvePopulation, FailingAndCrowdingMembersAreRemovedButNeverCentre) {
  // Only liked listens: no pair to judge, so fitness and trials stay as
  // they are, no offspring joins, and the removals see the stored values.
  std::vector<TasteExample> all_liked = history(40);
  for (auto& e : all_liked) e.signal = 1.0f;
  struct Case {
    std::string label;
    std::vector<Member> before;
    std::vector<Member> after;
  };
  // The first case sits right at the limits: 0.519 with 3 trials goes, the same fitness with 2
  // trials stays, and so does exactly 0.52. In the second, the two members at 0.3 leave although
  // both centres are lower. In the third, seven centres stay above the limit of six because no
  // other kind can be removed.
  const Case cases[] = {
      {"trials 3 below 0.52",
       {centre(0.1f, 3), knn(5, 0.519f, 3), knn(6, 0.519f, 2), artist(0.52f, 3)},
       {centre(0.1f, 3), knn(6, 0.519f, 2), artist(0.52f, 3)}},
      {"eight down to six, the first of equals first",
       {centre(0.1f), knn(1, 0.5f), knn(2, 0.3f), knn(3, 0.3f), knn(4, 0.9f), knn(5, 0.6f), artist(0.7f),
        centre(0.05f)},
       {centre(0.1f), knn(1, 0.5f), knn(4, 0.9f), knn(5, 0.6f), artist(0.7f), centre(0.05f)}},
      {"only centres stay however many",
       std::vector<Member>(7, centre(0.1f, 9)),
       std::vector<Member>(7, centre(0.1f, 9))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base::SeededRandom random(1);
    const auto evolved = evolve_population(Population{c.before, 41}, all_liked, random);
    EXPECT_EQ(evolved.members, c.after);
    // The generation counts passes that had enough examples, even when no pair could be judged,
    // unlike the run with 39 examples that leaves it alone.
    EXPECT_EQ(evolved.generation, 42u);
  }
}

TEST(EvolvePopulation, AnOffspringOfAHugeKStaysWithinForty) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    base::SeededRandom random(seed);
    // A k this close to the largest 64-bit value would wrap round if a step were simply added.
    // Whichever direction is drawn, the result is capped at 40.
    const auto evolved = evolve_population(
        Population{{knn(std::numeric_limits<std::uint64_t>::max() - 1)}, 0}, history(40), random);
    ASSERT_EQ(evolved.members.size(), 2u);
    EXPECT_EQ(evolved.members[1].mechanism, Mechanism{Mechanism::Knn{40}});
  }
  // k 1 on the subtracting face stays 1, which exists already: no offspring.
  std::size_t without_offspring = 0;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    base::SeededRandom random(seed);
    // Subtracting from 1 is held at 1, and an offspring equal to an existing mechanism is dropped.
    // Adding gives a larger k, so the population has one or two members depending on the seed.
    const auto evolved = evolve_population(Population{{knn(1, 0.9f, 1)}, 0}, history(40), random);
    if (evolved.members.size() == 1) ++without_offspring;
    else EXPECT_NE(evolved.members[1].mechanism, Mechanism{Mechanism::Knn{1}});
  }
  EXPECT_GT(without_offspring, 0u);
}

TEST(FormatJudges, JudgedMembersWithTwoDecimalsSortedAsText) {
  // None of the default members has a trial yet, so the list is empty, and the space after the
  // colon remains.
  EXPECT_EQ(format_judges(default_population()), "generation 0: ");
  const Population p{{centre(0.5f, 1), knn(7, 0.66f, 2), knn(12, 0.5f, 3), artist(1.0f, 0)}, 3};
  // The artist member is left out for its 0 trials despite a fitness of 1. Sorting goes by the
  // text, so knn-12 comes before knn-7 because 1 sorts before 7.
  EXPECT_EQ(format_judges(p), "generation 3: centre 0.50, knn-12 0.50, knn-7 0.66");
}

TEST(EvolveAndPublish, AFreshStartWritesLogsAndPublishesTheDefault) {
  base::testing::TempDir tmp;
  const auto path = tmp.path() / "mechanisms.json";
  PopulationCell cell;
  base::SeededRandom random(1);
  base::testing::LogCapture log;
  const TasteModel empty;
  // The missing file reads as the default population, and a model without examples leaves it as it
  // is. The write, the log line and the publishing happen all the same, so a first start ends with
  // a file on disk.
  EXPECT_EQ(evolve_and_publish(empty, path, random, cell), default_population());
  EXPECT_EQ(base::read_file(path).value_or(""), kDefaultFile);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[taste] judges generation 0: "}));
  EXPECT_EQ(*cell.lock_ignoring_poison(), default_population());
}

TEST(EvolveAndPublish, TheStoredPopulationIsEvolvedAndReplacesTheFile) {
  base::testing::TempDir tmp;
  const auto path = tmp.path() / "mechanisms.json";
  ASSERT_TRUE(write_population(path, Population{{artist(0.5f, 0), centre(0.5f, 1)}, 6}));
  PopulationCell cell;
  *cell.lock_ignoring_poison() = Population{{knn(3)}, 99};  // filled by a pick before
  TasteModel model;
  model.examples = history(40);
  base::SeededRandom random(1);
  base::testing::LogCapture log;
  const auto evolved = evolve_and_publish(model, path, random, cell);
  // 6 + 1 = 7 shows that the pass starts from the file. Starting from the cell's generation 99
  // would have given 100.
  EXPECT_EQ(evolved.generation, 7u);
  EXPECT_EQ(load_population(path), evolved);
  EXPECT_EQ(*cell.lock_ignoring_poison(), evolved);
  ASSERT_EQ(log.lines().size(), 1u);
  // The artist member is on its first trial, so it takes the accuracy of 1 as it is. The text is
  // checked just up to the centre's name because an offspring may follow.
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("[taste] judges generation 7: artist 1.00, centre "));

  // No data directory: evolved and published all the same, no file.
  PopulationCell other;
  EXPECT_EQ(evolve_and_publish(TasteModel{}, std::nullopt, random, other), default_population());
  EXPECT_EQ(*other.lock_ignoring_poison(), default_population());
}

}  // namespace
}  // namespace desktop
