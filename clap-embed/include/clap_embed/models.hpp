#pragma once
// The audio and text halves of the contrastive audio-text model pair, with
// the text half's tokenizer, as one loaded set.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "clap_embed/error.hpp"
#include "clap_embed/runtime.hpp"
#include "clap_embed/tokenizer.hpp"

namespace clap_embed {

// The files of a models folder.
inline constexpr const char* kAudioModelFile = "audio_model_quantized.onnx";
inline constexpr const char* kTextModelFile = "text_model_quantized.onnx";
inline constexpr const char* kTokenizerFile = "tokenizer.json";

// The model's tensor names.
inline constexpr const char* kAudioInput = "input_features";
inline constexpr const char* kAudioOutput = "audio_embeds";
inline constexpr const char* kTextInput = "input_ids";
inline constexpr const char* kTextOutput = "text_embeds";

// Values of an audio embedding as the audio model gives it.
inline constexpr std::size_t kEmbeddingSize = 512;

struct ClapModels {
  Tokenizer tokenizer;
  std::unique_ptr<InferenceSession> audio;
  std::unique_ptr<InferenceSession> text;
};

// Opens the audio model, then the text model, then the tokenizer of `folder`;
// the first failure is the answer.
ClapResult<ClapModels> open_clap_models(const std::filesystem::path& folder, InferenceRuntime& runtime);

// The values divided by their Euclidean length (summed in 32-bit floats); an
// unchanged copy when that length is below 1e-12.
std::vector<float> l2_normalize(std::span<const float> values);

// The unit-length audio embedding of at most 10 s of mono 48 kHz samples:
// the log-mel features run through the audio model, its `audio_embeds`
// output normalised. Errors: AudioTooLong, AudioEmpty, Runtime, NoOutput.
ClapResult<std::vector<float>> embed_audio(ClapModels& models, std::span<const float> samples);

// The output of `name` among `outputs` as 32-bit floats: NoOutput when there
// is none of that name, Runtime when it holds other values.
ClapResult<std::vector<float>> output_f32(const std::vector<OutputTensor>& outputs, std::string_view name);

}  // namespace clap_embed
