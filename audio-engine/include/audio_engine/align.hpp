#pragma once
// Where a short recording sits inside a long one, and the beat period there:
// both are turned into onset envelopes (mono 11025 Hz input, one value per
// 256-sample frame) and the short envelope is slid along the long one.
#include <optional>
#include <span>
#include <vector>

namespace audio_engine {

struct Envelope {
  std::vector<float> values;
  float frame_rate = 0.0f;  // frames per second
};

struct Alignment {
  float offset_seconds = 0.0f;
  std::optional<float> beat_period_seconds;
};

// Standardised rises of the per-frame log energy. Input shorter than two
// frames gives the single value 0.
Envelope onset_envelope(std::span<const float> samples);

// None when the inputs do not qualify or no convincing match exists.
std::optional<Alignment> align_buffers(const Envelope& long_env, const Envelope& short_env);

}  // namespace audio_engine
