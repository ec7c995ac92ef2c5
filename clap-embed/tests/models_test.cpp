// The audio and text embeddings and the vibe axes over a fake backend: what
// the models are given, which output is read, and how the scores come out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "clap_embed/mel.hpp"
#include "clap_embed/prompts.hpp"
#include "fake_backend.hpp"

namespace clap_embed {
namespace {

using testing::FakeModels;
using testing::float_output;
using testing::RecordedRun;

// A vector of n zeros with one entry set; at must be below n. Two of these with different
// positions are orthogonal, and one with a value of 2 normalises to the same vector with 1.
std::vector<float> unit(std::size_t n, std::size_t at, float value = 1.0f) {
  std::vector<float> v(n, 0.0f);
  v[at] = value;
  return v;
}

// (3, 4) has length 5, which gives (0.6, 0.8). A vector of length 1e-13 must come back unchanged
// rather than scaled up to 1, and zeros must not turn into NaN.
TEST(L2Normalize, Cases) {
  EXPECT_EQ(l2_normalize(std::vector<float>{3, 4}), (std::vector<float>{0.6f, 0.8f}));
  const std::vector<float> tiny{1e-13f, 0.0f};
  EXPECT_EQ(l2_normalize(tiny), tiny);
  EXPECT_TRUE(l2_normalize(std::vector<float>{}).empty());
  EXPECT_EQ(l2_normalize(std::vector<float>{0, 0, 0}), (std::vector<float>{0, 0, 0}));
}

TEST(ClapErrorText, EveryKind) {
  struct Case {
    ClapError error;
    std::string text;
  };
  const Case cases[] = {
      {ClapError::runtime("bad graph"), "loading CLAP model: bad graph"},
      {ClapError::tokenizer("no vocab"), "loading tokenizer: no vocab"},
      {ClapError::audio_empty(), "audio is empty"},
      {ClapError::audio_too_long(500000),
       "audio is 500000 samples, longer than the 480000-sample (10s) window this module accepts — trim it first"},
      {ClapError::no_output(), "model returned no output tensors"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// The decoy output comes first and has another size, so picking by position would fail. The wanted
// output holds 2 at index 3 and is expected back as 1, which shows the embedding is normalised.
// The text answer is an empty function that would throw if called, so the test also shows that
// audio embedding never runs the text session.
TEST(AudioEmbedding, FeedsTheLogMelAndReadsAudioEmbedsByName) {
  FakeModels fake;
  auto models = fake.make(
      [](const RecordedRun&) {
        return std::vector{float_output("last_hidden_state", std::vector<float>(768, 9.0f)),
                           float_output("audio_embeds", unit(512, 3, 2.0f))};
      },
      nullptr);
  std::vector<float> samples(48000, 0.25f);
  // A constant signal puts every mel value at the floor, where swapped frames or bands would go
  // unnoticed; a sine gives the comparison below varied values.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.05f);
  auto e = embed_audio(models, samples);
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_EQ(*e, unit(512, 3));

  ASSERT_EQ(fake.audio_runs->size(), 1u);
  const auto& run = fake.audio_runs->front();
  EXPECT_EQ(run.names, std::vector<std::string>{"input_features"});
  EXPECT_EQ(run.shapes, (std::vector<std::vector<std::int64_t>>{{1, 1, 1001, 64}}));
  EXPECT_EQ(run.floats, compute_log_mel(samples).value());
}

TEST(AudioEmbedding, FailuresOfTheModelAndItsOutput) {
  struct Case {
    std::string label;
    testing::Answer answer;
    std::size_t samples;
    std::string text;
  };
  const Case cases[] = {
      {"other name", [](const RecordedRun&) { return std::vector{float_output("embeds", unit(512, 0))}; }, 1000,
       "model returned no output tensors"},
      {"no outputs", [](const RecordedRun&) { return std::vector<OutputTensor>{}; }, 1000,
       "model returned no output tensors"},
      {"not floats",
       [](const RecordedRun&) { return std::vector{OutputTensor{"audio_embeds", "int64", {1, 512}, {}}}; }, 1000,
       "loading CLAP model: output `audio_embeds` holds int64 values, not 32-bit floats"},
      {"run fails",
       [](const RecordedRun&) -> ClapResult<std::vector<OutputTensor>> {
         // The expected text has the loading prefix once, so the session's error must be passed on
         // as it is, not wrapped in a second one.
         return std::unexpected(ClapError::runtime("Invalid input name: input_features"));
       },
       1000, "loading CLAP model: Invalid input name: input_features"},
      {"too long", [](const RecordedRun&) { return std::vector{float_output("audio_embeds", unit(512, 0))}; },
       480001,
       "audio is 480001 samples, longer than the 480000-sample (10s) window this module accepts — trim it first"},
  };
  // The answer for the overlong input would succeed, so that case passes only if the length error
  // wins over a usable model output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeModels fake;
    auto models = fake.make(c.answer, nullptr);
    auto e = embed_audio(models, std::vector<float>(c.samples, 0.1f));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text(), c.text);
  }
}

// The text model answers each prompt with its own vector, by call order.
struct ScriptedText {
  std::vector<std::vector<float>> answers;
  std::optional<std::size_t> fail_at;
  // The returned function captures this, so the script must outlive the models that call it; the
  // tests declare it before them. Answers repeat in a cycle: with two, even calls get the first
  // (positive) and odd calls the second (negative). The list must not be empty, as the call number
  // is taken modulo its size.
  testing::Answer answer() {
    return [this](const RecordedRun&) -> ClapResult<std::vector<OutputTensor>> {
      const std::size_t call = calls++;
      if (fail_at && call == *fail_at) return std::unexpected(ClapError::runtime("text run failed"));
      return std::vector{float_output("text_embeds", answers.at(call % answers.size()))};
    };
  }
  // Kept last so that the tests can brace-initialise the two fields above and leave the count at
  // zero.
  std::size_t calls = 0;
};

TEST(VibeAxes, SixTextRunsInOrderWithTheirTokenIds) {
  FakeModels fake;
  ScriptedText text{{unit(512, 0), unit(512, 1)}, std::nullopt};
  auto models = fake.make(nullptr, text.answer());
  auto vibe = vibe_from_embedding(models, unit(512, 0));
  ASSERT_TRUE(vibe.has_value()) << vibe.error().text();

  // Each axis asks for its positive prompt before its negative one, and the alternating script
  // depends on that order.
  const std::string_view prompts[] = {kEnergyPrompts.positive,   kEnergyPrompts.negative, kDarknessPrompts.positive,
                                      kDarknessPrompts.negative, kVocalPrompts.positive,  kVocalPrompts.negative};
  ASSERT_EQ(fake.text_runs->size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(prompts[i]);
    const auto& run = (*fake.text_runs)[i];
    EXPECT_EQ(run.names, std::vector<std::string>{"input_ids"});
    const auto ids = models.tokenizer.encode(prompts[i], true).value();
    EXPECT_EQ(run.ints, std::vector<std::int64_t>(ids.begin(), ids.end()));
    EXPECT_EQ(run.shapes, (std::vector<std::vector<std::int64_t>>{{1, static_cast<std::int64_t>(ids.size())}}));
    EXPECT_EQ(run.ints.front(), 0);  // the special tokens are added
    EXPECT_EQ(run.ints.back(), 2);
  }
  // The audio equals every positive prompt and is orthogonal to the negatives.
  const float expected = std::tanh(4.0f) * 0.5f + 0.5f;
  // The similarities are 1 and 0, so each axis scores tanh(4 * (1 - 0)) * 0.5 + 0.5, about
  // 0.99966.
  EXPECT_EQ(*vibe, (audio_engine::VibeProfile{expected, expected, expected}));
}

TEST(VibeAxes, TheFirstFailureStopsTheRest) {
  for (std::size_t fail_at : {0u, 1u, 3u, 5u}) {
    SCOPED_TRACE(fail_at);
    FakeModels fake;
    ScriptedText text{{unit(512, 0)}, fail_at};
    auto models = fake.make(nullptr, text.answer());
    auto vibe = vibe_from_embedding(models, unit(512, 0));
    ASSERT_FALSE(vibe.has_value());
    EXPECT_EQ(vibe.error().text(), "loading CLAP model: text run failed");
    // The failing run is itself logged, hence the extra one: a failure at call 3 leaves four
    // entries and the last two prompts are never run.
    EXPECT_EQ(fake.text_runs->size(), fail_at + 1);
  }
  // A text model whose output has another name fails on the first prompt.
  FakeModels fake;
  auto models = fake.make(nullptr, [](const RecordedRun&) { return std::vector{float_output("pooled", unit(512, 0))}; });
  auto vibe = vibe_from_embedding(models, unit(512, 0));
  ASSERT_FALSE(vibe.has_value());
  EXPECT_EQ(vibe.error(), ClapError::no_output());
  EXPECT_EQ(fake.text_runs->size(), 1u);
}

// The score is tanh(4 * difference) * 0.5 + 0.5. A difference of 0.1 gives tanh(0.4) = 0.37995 and
// so 0.68997; swapping the prompts mirrors it to 0.31003; 0.25 gives tanh(1) and 0.88080. Several
// cases pair two-entry text vectors with 512-entry audio, so the similarity must cope with unequal
// lengths in either direction.
TEST(VibeAxes, ScoresFollowTheDifferenceOfTheTwoSimilarities) {
  struct Case {
    std::vector<float> positive, negative, audio;
    float score;
  };
  const Case cases[] = {
      // A zero audio embedding is equally close to both.
      {unit(512, 0), unit(512, 1), std::vector<float>(512, 0.0f), 0.5f},
      // 0.6 against 0.5: 0.1 closer to the positive prompt.
      {{0.6f, 0.8f}, {0.5f, 0.8660254f}, unit(512, 0), 0.68997f},
      {{0.5f, 0.8660254f}, {0.6f, 0.8f}, unit(512, 0), 0.31003f},
      {{0.75f, 0.6614378f}, {0.5f, 0.8660254f}, unit(512, 0), 0.88080f},
      // Text embeddings are normalised first: (3, 4) is (0.6, 0.8).
      {{3.0f, 4.0f}, {0.5f, 0.8660254f}, unit(512, 0), 0.68997f},
      // An audio embedding shorter than the text ones: only its length counts.
      {{0.6f, 0.0f, 0.8f}, {0.5f, 0.0f, 0.8660254f}, {1.0f}, 0.68997f},
  };
  for (const auto& c : cases) {
    FakeModels fake;
    // A fresh script for each case restarts the call count, so the positive vector again answers
    // the first of the two runs.
    ScriptedText text{{c.positive, c.negative}, std::nullopt};
    auto models = fake.make(nullptr, text.answer());
    auto score = axis_score(models, c.audio, kEnergyPrompts);
    ASSERT_TRUE(score.has_value());
    EXPECT_NEAR(*score, c.score, 1e-5f);
  }
}

}  // namespace
}  // namespace clap_embed
