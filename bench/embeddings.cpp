// The vibe analysis: the log-mel front end on a full 10 s window (its numpy
// counterpart runs in bench/mel_vs_numpy.sh), and one analysis end to end on
// the tiny test graphs (decode the first 8 s of an MP3, log-mel, the audio
// model and the six prompt runs) through the real ONNX Runtime.
#include <benchmark/benchmark.h>

#include <random>

#include "audio_engine/buffered.hpp"
#include "clap_embed/mel.hpp"
#include "clap_embed/prompts.hpp"
#include "fixtures.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using audio_engine::testing::Fixtures;

void BM_compute_log_mel_10s(benchmark::State& state) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> window(clap_embed::kWindowSamples);
  for (auto& x : window) x = noise(rng);
  for (auto _ : state) {
    auto mel = clap_embed::compute_log_mel(window);
    benchmark::DoNotOptimize(mel);
  }
}
BENCHMARK(BM_compute_log_mel_10s)->Unit(benchmark::kMillisecond);

void BM_analysis_on_tiny_models(benchmark::State& state) {
  static base::testing::TempDir folder;
  for (const char* f : {clap_embed::kAudioModelFile, clap_embed::kTextModelFile})
    fs::copy_file(fs::path(CORVASH_CLAP_FIXTURES) / "models" / f, folder.path() / f,
                  fs::copy_options::overwrite_existing);
  fs::copy_file(CORVASH_CLAP_TEST_DATA "/tokenizer.json", folder.path() / clap_embed::kTokenizerFile,
                fs::copy_options::overwrite_existing);
  auto runtime = clap_embed::load_onnx_runtime(CORVASH_ONNXRUNTIME_LIBRARY);
  if (!runtime) return state.SkipWithError(runtime.error().text().c_str());
  auto models = clap_embed::open_clap_models(folder.path(), **runtime);
  if (!models) return state.SkipWithError(models.error().text().c_str());
  const auto song = Fixtures::get().ffmpeg(
      "song.mp3", {"-f", "lavfi", "-i", "anoisesrc=d=30:c=pink:r=44100:a=0.3"}, {"-ac", "2", "-b:a", "192k"});

  for (auto _ : state) {
    auto samples = audio_engine::decode_file_to_samples(song, 8.0f, 48000);
    if (!samples) return state.SkipWithError("decoding failed");
    auto embedding = clap_embed::embed_audio(*models, *samples);
    if (!embedding) return state.SkipWithError(embedding.error().text().c_str());
    auto vibe = clap_embed::vibe_from_embedding(*models, *embedding);
    if (!vibe) return state.SkipWithError(vibe.error().text().c_str());
    benchmark::DoNotOptimize(vibe);
  }
}
BENCHMARK(BM_analysis_on_tiny_models)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
