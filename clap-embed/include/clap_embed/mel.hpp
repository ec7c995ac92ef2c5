#pragma once
// The log-mel front end of the audio embedding model: up to 10 s of mono
// audio at 48 kHz become 1001 frames of 64 log-mel values, the features the
// model was trained on (repeat-padding to 10 s, Slaney mel filter bank, power
// spectrum in decibels).
#include <cstddef>
#include <span>
#include <vector>

#include "clap_embed/error.hpp"

namespace clap_embed {

inline constexpr std::size_t kSampleRate = 48000;
inline constexpr std::size_t kWindowSamples = 480000;  // 10 s
inline constexpr std::size_t kFftSize = 1024;
inline constexpr std::size_t kHop = 480;
inline constexpr std::size_t kBins = kFftSize / 2 + 1;  // 513, bin k at k × 46.875 Hz
inline constexpr std::size_t kMelBands = 64;
inline constexpr std::size_t kPad = kFftSize / 2;  // mirrored samples at each end
inline constexpr std::size_t kFrames = 1001;
inline constexpr double kLowestHz = 50.0;
inline constexpr double kHighestHz = 14000.0;
inline constexpr double kEnergyFloor = 1e-10;

// kFrames × kMelBands values in decibels, frame-major (frame 0's 64 bands
// first), the model's input of shape [1, 1, 1001, 64]. Fails with AudioEmpty
// for no samples and AudioTooLong for more than kWindowSamples.
ClapResult<std::vector<float>> compute_log_mel(std::span<const float> samples);

// ---- the steps, for the tests and the benchmark ----

// The 10 s window: the whole input repeated as often as it fits whole, then
// zeros. The caller has checked 0 < n ≤ kWindowSamples.
std::vector<double> fill_window(std::span<const float> samples);

// kPad mirrored samples at each end, the edge sample not repeated.
std::vector<double> reflect_pad(std::span<const double> window);

// Slaney mel scale and its inverse.
double hz_to_mel(double hz);
double mel_to_hz(double mel);

// The kMelBands + 2 filter edges in Hz, evenly spaced in mel from kLowestHz to
// kHighestHz.
std::vector<double> mel_edges_hz();

// kBins × kMelBands weights (bin-major: weight of bin k in band m at
// k × kMelBands + m), each band scaled to equal area.
std::vector<double> mel_filter_bank();

}  // namespace clap_embed
