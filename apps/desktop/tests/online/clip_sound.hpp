#pragma once
// Test sound for the clip checks, made at test time: a "song" of quiet noise
// with short decaying bursts at irregular times (what the onset envelope
// follows), a stretch cut out of it as a fan edit would use it, and 16-bit
// PCM WAV bytes of either, for the decoder to read.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace desktop::testing {

// Mono samples at `rate`; another seed is another song.
inline std::vector<float> percussive_song(double seconds, std::uint32_t rate, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<double> gap(0.15, 0.9);
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (float& s : out) s = 0.01f * noise(rng);
  const double decay = 150.0 * rate / 11025.0;
  const auto length = static_cast<std::size_t>(800.0 * rate / 11025.0);
  for (double t = 0.1; t < seconds; t += gap(rng)) {
    const auto start = static_cast<std::size_t>(t * rate);
    for (std::size_t i = 0; i < length && start + i < out.size(); ++i) {
      out[start + i] += 0.8f * static_cast<float>(std::exp(-static_cast<double>(i) / decay)) * noise(rng);
    }
  }
  return out;
}

// `seconds` of `song` from `from_seconds` on.
inline std::vector<float> cut(const std::vector<float>& song, std::uint32_t rate, double from_seconds,
                              double seconds) {
  const auto first = std::min(song.size(), static_cast<std::size_t>(from_seconds * rate));
  const auto last = std::min(song.size(), first + static_cast<std::size_t>(seconds * rate));
  return {song.begin() + static_cast<std::ptrdiff_t>(first), song.begin() + static_cast<std::ptrdiff_t>(last)};
}

// A WAV file of the samples, the same on each of `channels`.
inline std::string wav_bytes(const std::vector<float>& samples, std::uint32_t rate, std::uint16_t channels = 1) {
  std::string out;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * channels * 2);
  out += "RIFF";
  put(36 + data_bytes, 4);
  out += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // PCM
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * 2, 4);
  put(channels * 2, 2);
  put(16, 2);
  out += "data";
  put(data_bytes, 4);
  for (float s : samples) {
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
    for (std::uint16_t c = 0; c < channels; ++c) put(static_cast<std::uint16_t>(v), 2);
  }
  return out;
}

}  // namespace desktop::testing
