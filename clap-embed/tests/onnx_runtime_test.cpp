// The real ONNX Runtime on two tiny graphs that carry the real models' tensor
// names: the audio graph sums each band over the frames and repeats the 64
// sums eight times; the text graph gives the share of the ids equal to each
// position.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/file.hpp"
#include "clap_embed/mel.hpp"
#include "clap_embed/prompts.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

namespace clap_embed {
namespace {

namespace fs = std::filesystem;

const fs::path kModels = CORVASH_CLAP_FIXTURES "/models";

std::shared_ptr<InferenceRuntime> runtime() {
  auto r = load_onnx_runtime(CORVASH_ONNXRUNTIME_LIBRARY);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *r : nullptr;
}

// A models folder: the tiny graphs and the fixture tokenizer.
fs::path models_folder(const base::testing::TempDir& tmp) {
  for (const char* f : {kAudioModelFile, kTextModelFile}) fs::copy_file(kModels / f, tmp.path() / f);
  fs::copy_file(CORVASH_TEST_DATA "/tokenizer.json", tmp.path() / kTokenizerFile);
  return tmp.path();
}

TEST(OnnxRuntime, RunsTheTinyAudioGraphWithTheFeaturesInOrder) {
  auto rt = runtime();
  ASSERT_TRUE(rt);
  auto session = rt->open_session(kModels / kAudioModelFile);
  ASSERT_TRUE(session.has_value()) << session.error().text();

  // Frame t, band m holds t + 1000 m: the sums tell whether frames and bands
  // arrived in the right layout.
  std::vector<float> features(kFrames * kMelBands);
  for (std::size_t t = 0; t < kFrames; ++t)
    for (std::size_t m = 0; m < kMelBands; ++m) features[t * kMelBands + m] = static_cast<float>(t + 1000 * m);
  const InputTensor input{kAudioInput, {1, 1, 1001, 64}, std::span<const float>(features)};
  auto outputs = (*session)->run(std::span(&input, 1));
  ASSERT_TRUE(outputs.has_value()) << outputs.error().text();
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0].name, "last_hidden_state");
  EXPECT_EQ((*outputs)[1].name, "audio_embeds");
  EXPECT_EQ((*outputs)[1].shape, (std::vector<std::int64_t>{1, 512}));
  auto embeds = output_f32(*outputs, kAudioOutput);
  ASSERT_TRUE(embeds.has_value());
  ASSERT_EQ(embeds->size(), 512u);
  for (std::size_t j = 0; j < 512; ++j) {
    const double expected = 500500.0 + 1001000.0 * static_cast<double>(j % 64);
    EXPECT_NEAR((*embeds)[j], expected, expected * 1e-5) << j;  // summed in 32-bit floats
  }

  // A wrong input name is the runtime's error.
  const InputTensor wrong{"features", {1, 1, 1001, 64}, std::span<const float>(features)};
  auto refused = (*session)->run(std::span(&wrong, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().text(), ::testing::StartsWith("loading CLAP model: "));
}

TEST(OnnxRuntime, TinyModelsEmbedAudioAndTextEndToEnd) {
  auto rt = runtime();
  ASSERT_TRUE(rt);
  base::testing::TempDir tmp;
  auto models = open_clap_models(models_folder(tmp), *rt);
  ASSERT_TRUE(models.has_value()) << models.error().text();

  // "hi there!" is <s> hi Ġthere ! </s>: ids 0 11 16 10 2, a fifth each.
  auto text = embed_text(*models, "hi there!");
  ASSERT_TRUE(text.has_value()) << text.error().text();
  ASSERT_EQ(text->size(), 512u);
  const float share = 1.0f / std::sqrt(5.0f);
  for (std::size_t j = 0; j < 512; ++j) {
    const bool used = j == 0 || j == 11 || j == 16 || j == 10 || j == 2;
    EXPECT_NEAR((*text)[j], used ? share : 0.0f, 1e-6f) << j;
  }

  std::vector<float> samples(48000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
  auto audio = embed_audio(*models, samples);
  ASSERT_TRUE(audio.has_value()) << audio.error().text();
  const auto mel = compute_log_mel(samples).value();
  std::vector<float> sums(64, 0.0f);
  for (std::size_t t = 0; t < kFrames; ++t)
    for (std::size_t m = 0; m < kMelBands; ++m) sums[m] += mel[t * kMelBands + m];
  std::vector<float> expected(512);
  for (std::size_t j = 0; j < 512; ++j) expected[j] = sums[j % 64];
  expected = l2_normalize(expected);
  for (std::size_t j = 0; j < 512; ++j) EXPECT_NEAR((*audio)[j], expected[j], 1e-5f) << j;

  auto vibe = vibe_from_embedding(*models, *audio);
  ASSERT_TRUE(vibe.has_value()) << vibe.error().text();
  for (float v : {vibe->energy, vibe->darkness, vibe->vocal_probability}) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
}

TEST(OnnxRuntime, LoadFailuresCarryTheRuntimeOrLoaderText) {
  auto rt = runtime();
  ASSERT_TRUE(rt);
  base::testing::TempDir tmp;
  const auto folder = models_folder(tmp);

  // A damaged audio model, then a missing text model, then a missing tokenizer.
  ASSERT_TRUE(base::write_file_atomic(folder / kAudioModelFile, "not a model"));
  auto garbage = open_clap_models(folder, *rt);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().kind, ClapError::Kind::Runtime);
  EXPECT_THAT(garbage.error().text(), ::testing::StartsWith("loading CLAP model: "));

  fs::copy_file(kModels / kAudioModelFile, folder / kAudioModelFile, fs::copy_options::overwrite_existing);
  fs::remove(folder / kTextModelFile);
  auto no_text = open_clap_models(folder, *rt);
  ASSERT_FALSE(no_text.has_value());
  EXPECT_EQ(no_text.error().kind, ClapError::Kind::Runtime);

  fs::copy_file(kModels / kTextModelFile, folder / kTextModelFile);
  fs::remove(folder / kTokenizerFile);
  auto no_tokenizer = open_clap_models(folder, *rt);
  ASSERT_FALSE(no_tokenizer.has_value());
  EXPECT_EQ(no_tokenizer.error().text(), "loading tokenizer: No such file or directory (os error 2)");

  struct Case {
    std::string library;
    std::string text;
  };
  const Case libraries[] = {
      {(tmp.path() / "missing" / kOnnxRuntimeLibrary).string(),
       "loading CLAP model: cannot load the ONNX Runtime library: " + (tmp.path() / "missing").string() + "/"},
      {"libm.so.6", "loading CLAP model: libm.so.6 is not an ONNX Runtime library (no OrtGetApiBase)"},
  };
  for (const auto& c : libraries) {
    auto loaded = load_onnx_runtime(c.library);
    ASSERT_FALSE(loaded.has_value()) << c.library;
    EXPECT_THAT(loaded.error().text(), ::testing::StartsWith(c.text));
  }
}

}  // namespace
}  // namespace clap_embed
