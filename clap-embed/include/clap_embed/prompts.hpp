#pragma once
// Reading a vibe off an audio embedding: each axis compares the audio with a
// text describing its high end and one describing its low end.
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "audio_engine/track.hpp"
#include "clap_embed/error.hpp"
#include "clap_embed/models.hpp"

namespace clap_embed {

struct PromptPair {
  std::string_view positive;  // towards 1
  std::string_view negative;  // towards 0
};

inline constexpr PromptPair kEnergyPrompts{"high energy fast tempo powerful upbeat music",
                                           "slow low energy calm gentle quiet music"};
inline constexpr PromptPair kDarknessPrompts{"dark moody ominous tense brooding music",
                                             "bright cheerful happy uplifting sunny music"};
inline constexpr PromptPair kVocalPrompts{"a song with clear singing vocals and lyrics",
                                          "instrumental music with no singing or vocals"};

// The unit-length text embedding: the tokenizer's ids (special tokens added)
// as the text model's single input [1, n], its `text_embeds` output
// normalised. Nothing is cached.
ClapResult<std::vector<float>> embed_text(ClapModels& models, std::string_view text);

// tanh((a − b) × 4) × 0.5 + 0.5, where a and b are the dot products of the
// audio embedding with the positive and the negative prompt's embedding over
// their common length.
ClapResult<float> axis_score(ClapModels& models, std::span<const float> audio, const PromptPair& prompts);

// The energy, darkness and vocal axes in that order; the first failure stops
// the rest.
ClapResult<audio_engine::VibeProfile> vibe_from_embedding(ClapModels& models, std::span<const float> audio);

}  // namespace clap_embed
