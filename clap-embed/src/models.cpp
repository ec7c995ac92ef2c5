/*
 * Opens the model set and turns audio samples into a normalised embedding. embed_audio chains
 * compute_log_mel, the audio session, output_f32 and l2_normalize, and hands a failing step's
 * error on unchanged. open_clap_models moves the three parts into the result only after all have
 * opened, so a partial set is never returned.
 */
#include "clap_embed/models.hpp"

#include <cmath>

#include "clap_embed/mel.hpp"

namespace clap_embed {

ClapResult<ClapModels> open_clap_models(const std::filesystem::path& folder, InferenceRuntime& runtime) {
  auto audio = runtime.open_session(folder / kAudioModelFile);
  if (!audio) return std::unexpected(audio.error());
  auto text = runtime.open_session(folder / kTextModelFile);
  if (!text) return std::unexpected(text.error());
  auto tokenizer = Tokenizer::from_file(folder / kTokenizerFile);
  if (!tokenizer) return std::unexpected(tokenizer.error());
  return ClapModels{std::move(*tokenizer), std::move(*audio), std::move(*text)};
}

std::vector<float> l2_normalize(std::span<const float> values) {
  float sum = 0.0f;
  for (float v : values) sum += v * v;
  const float norm = std::sqrt(sum);
  std::vector<float> out(values.begin(), values.end());
  // A near-zero vector is returned as it is, which avoids dividing by 0; the result is then not of
  // unit length.
  if (norm < 1e-12f) return out;
  for (float& v : out) v /= norm;
  return out;
}

ClapResult<std::vector<float>> output_f32(const std::vector<OutputTensor>& outputs, std::string_view name) {
  for (const auto& o : outputs)
    if (o.name == name) return read_f32(o);
  return std::unexpected(ClapError::no_output());
}

ClapResult<std::vector<float>> embed_audio(ClapModels& models, std::span<const float> samples) {
  if (samples.size() > kWindowSamples) return std::unexpected(ClapError::audio_too_long(samples.size()));
  auto features = compute_log_mel(samples);
  if (!features) return std::unexpected(features.error());
  // The tensor only views the features, so they must stay alive until run returns.
  const InputTensor input{kAudioInput,
                          {1, 1, static_cast<std::int64_t>(kFrames), static_cast<std::int64_t>(kMelBands)},
                          std::span<const float>(*features)};
  auto outputs = models.audio->run(std::span(&input, 1));
  if (!outputs) return std::unexpected(outputs.error());
  auto raw = output_f32(*outputs, kAudioOutput);
  if (!raw) return std::unexpected(raw.error());
  return l2_normalize(*raw);
}

}  // namespace clap_embed
