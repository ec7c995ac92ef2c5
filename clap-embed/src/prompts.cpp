/*
 * Scores an audio embedding on three axes by comparing it with embedded prompt texts.
 * vibe_from_embedding calls axis_score per axis, which embeds both prompts through embed_text, so
 * a full profile takes six runs of the text model. The audio embedding should be of unit length,
 * as the text ones are, for the dot products to be cosines.
 */
#include "clap_embed/prompts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace clap_embed {

ClapResult<std::vector<float>> embed_text(ClapModels& models, std::string_view text) {
  auto ids = models.tokenizer.encode(text, true);
  if (!ids) return std::unexpected(ids.error());
  // The input tensor takes 64-bit ids, so they are widened into a vector that must outlive the
  // run.
  const std::vector<std::int64_t> wide(ids->begin(), ids->end());
  const InputTensor input{kTextInput, {1, static_cast<std::int64_t>(wide.size())}, std::span<const std::int64_t>(wide)};
  auto outputs = models.text->run(std::span(&input, 1));
  if (!outputs) return std::unexpected(outputs.error());
  auto raw = output_f32(*outputs, kTextOutput);
  if (!raw) return std::unexpected(raw.error());
  return l2_normalize(*raw);
}

namespace {

float dot(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

ClapResult<float> axis_score(ClapModels& models, std::span<const float> audio, const PromptPair& prompts) {
  auto p = embed_text(models, prompts.positive);
  if (!p) return std::unexpected(p.error());
  auto q = embed_text(models, prompts.negative);
  if (!q) return std::unexpected(q.error());
  const float a = dot(*p, audio);
  const float b = dot(*q, audio);
  // Equal similarity gives 0.5; a lead of 0.25 for the positive prompt gives tanh(1) × 0.5 + 0.5 ≈
  // 0.88.
  return std::tanh((a - b) * 4.0f) * 0.5f + 0.5f;
}

ClapResult<audio_engine::VibeProfile> vibe_from_embedding(ClapModels& models, std::span<const float> audio) {
  auto energy = axis_score(models, audio, kEnergyPrompts);
  if (!energy) return std::unexpected(energy.error());
  auto darkness = axis_score(models, audio, kDarknessPrompts);
  if (!darkness) return std::unexpected(darkness.error());
  auto vocal = axis_score(models, audio, kVocalPrompts);
  if (!vocal) return std::unexpected(vocal.error());
  return audio_engine::VibeProfile{*energy, *darkness, *vocal};
}

}  // namespace clap_embed
