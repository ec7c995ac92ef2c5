/*
 * Finds where a short recording sits inside a longer one and, when it can, the beat period at that
 * spot. Samples first become an onset envelope, one value per 256-sample frame, which tells how
 * far the energy rise stands out from its surroundings. Two envelopes are then slid over each
 * other, and the best normalised correlation gives the offset in seconds. The beat comes from
 * correlating the matched stretch of the long envelope with itself. Weak or featureless input
 * gives no result instead of a guess.
 */
#include "audio_engine/align.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace audio_engine {
namespace {

constexpr std::size_t kFrame = 256;
// About 43.07 frames per second, so the input is taken to be at 11025 Hz; no function here
// resamples or checks the rate.
constexpr float kFrameRate = 11025.0f / 256.0f;
constexpr std::size_t kHalfWindow = 32;
constexpr double kMinPeak = 0.22;
constexpr double kMinBeatStrength = 0.12;

// Sub-frame position of a peak from its two neighbours (parabola vertex).
double refine_peak(double left, double mid, double right) {
  // With neighbours 0.5 and 0.7 around a peak of 1.0, den is -0.8 and the shift 0.125 frames,
  // towards the higher neighbour. Three nearly equal values make den vanish, hence the early
  // return.
  double den = left - 2.0 * mid + right;
  if (std::abs(den) <= 1e-9) return 0.0;
  return std::clamp(0.5 * (left - right) / den, -0.5, 0.5);
}

std::vector<float> frame_rises(std::span<const float> samples) {
  std::size_t n = samples.size() / kFrame;
  // One zero is returned even for empty input, so onset_envelope never computes len - 1 from zero.
  if (n <= 1) return {0.0f};
  std::vector<float> energy(n);
  for (std::size_t f = 0; f < n; ++f) {
    const float* x = samples.data() + f * kFrame;
    float s = 0.0f;
    // Energy is taken from sample differences, which ignores a constant offset and favours high
    // frequencies.
    for (std::size_t k = 1; k < kFrame; ++k) {
      float diff = x[k] - x[k - 1];
      s += diff * diff;
    }
    energy[f] = std::log(s * 1000.0f * (1.0f / 256.0f) + 1.0f);
  }
  std::vector<float> rise(n);
  rise[0] = 0.0f;
  for (std::size_t t = 1; t < n; ++t) rise[t] = std::max(0.0f, energy[t] - energy[t - 1]);
  return rise;
}

std::optional<float> beat_period(std::span<const float> long_values, std::size_t start, std::size_t m,
                                 float frame_rate) {
  auto whole_rate = static_cast<std::size_t>(frame_rate);
  // At 43.07 frames per second this asks for 129 frames, about three seconds.
  if (m < 3 * whole_rate) return std::nullopt;

  auto u = [&](std::ptrdiff_t i) {
    i = std::clamp<std::ptrdiff_t>(i, 0, static_cast<std::ptrdiff_t>(m) - 1);
    return static_cast<double>(long_values[start + static_cast<std::size_t>(i)]);
  };
  std::vector<double> s(m);
  double energy = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    auto ii = static_cast<std::ptrdiff_t>(i);
    s[i] = 0.25 * u(ii - 1) + 0.5 * u(ii) + 0.25 * u(ii + 1);
    energy += s[i] * s[i];
  }
  if (energy < 1e-6) return std::nullopt;

  // Lags run from 12 to 43 frames here, or beats of roughly 0.28 to 1 second.
  auto first_lag = static_cast<std::size_t>(std::floor(0.3 * frame_rate));
  std::size_t last_lag = whole_rate;
  std::vector<double> r;
  for (std::size_t lag = first_lag; lag <= last_lag; ++lag) {
    double sum = 0.0;
    for (std::size_t i = 0; i + lag < m; ++i) sum += s[i] * s[i + lag];
    r.push_back(sum / energy);
  }
  double best = *std::max_element(r.begin(), r.end());
  if (best < kMinBeatStrength) return std::nullopt;

  // The first strong local maximum, so that a multiple of the beat does not
  // win over the beat itself.
  std::size_t chosen = 0;
  // With peaks of 0.50 at lag 20 and 0.60 at lag 40 the bar is 0.45, so lag 20 is taken. The
  // highest value passes its own test, so the search always finds a lag.
  for (std::size_t j = 0; j < r.size(); ++j) {
    bool above_left = j == 0 || r[j] >= r[j - 1];
    bool above_right = j + 1 == r.size() || r[j] >= r[j + 1];
    if (r[j] >= 0.75 * best && above_left && above_right) {
      chosen = j;
      break;
    }
  }
  double shift = 0.0;
  if (chosen > 0 && chosen + 1 < r.size()) shift = refine_peak(r[chosen - 1], r[chosen], r[chosen + 1]);
  return static_cast<float>((static_cast<double>(first_lag + chosen) + shift) / frame_rate);
}

}  // namespace

Envelope onset_envelope(std::span<const float> samples) {
  std::vector<float> d = frame_rises(samples);
  std::size_t len = d.size();
  // Prefix sums of d and d² give each window's moments in constant time.
  std::vector<double> sum(len + 1, 0.0), sum_sq(len + 1, 0.0);
  for (std::size_t t = 0; t < len; ++t) {
    sum[t + 1] = sum[t] + d[t];
    sum_sq[t + 1] = sum_sq[t] + static_cast<double>(d[t]) * d[t];
  }
  Envelope env;
  env.frame_rate = kFrameRate;
  env.values.resize(len);
  for (std::size_t t = 0; t < len; ++t) {
    // The window is 65 frames, about 1.5 seconds, and shrinks at the ends: frame 0 sees at most
    // 33.
    std::size_t lo = t > kHalfWindow ? t - kHalfWindow : 0;
    std::size_t hi = std::min(len - 1, t + kHalfWindow) + 1;
    auto count = static_cast<double>(hi - lo);
    double mean = (sum[hi] - sum[lo]) / count;
    double mean_sq = (sum_sq[hi] - sum_sq[lo]) / count;
    double sigma = std::sqrt(std::max(0.0, mean_sq - mean * mean));
    // The added 0.001 keeps a flat window, where sigma is zero, from dividing by zero.
    env.values[t] = static_cast<float>((d[t] - mean) / (sigma + 0.001));
  }
  return env;
}

std::optional<Alignment> align_buffers(const Envelope& long_env, const Envelope& short_env) {
  const std::vector<float>& lv = long_env.values;
  const std::vector<float>& sv = short_env.values;
  std::size_t g = lv.size(), m = sv.size();
  // Two spare frames give at least three lags, the fewest that let a peak have neighbours on both
  // sides.
  if (m < 40 || g < m + 2) return std::nullopt;
  if (std::abs(long_env.frame_rate - short_env.frame_rate) > 0.01f) return std::nullopt;

  double short_energy = 0.0;
  for (float v : sv) short_energy += static_cast<double>(v) * v;
  if (short_energy < 1e-6) return std::nullopt;

  std::vector<double> long_sq(g + 1, 0.0);
  for (std::size_t i = 0; i < g; ++i) long_sq[i + 1] = long_sq[i] + static_cast<double>(lv[i]) * lv[i];

  std::size_t lags = g - m + 1;
  std::vector<double> c(lags, 0.0);
  for (std::size_t k = 0; k < lags; ++k) {
    // Dividing by both energies makes the score independent of loudness; the clamp absorbs
    // rounding in the prefix sums. A silent window keeps its score of 0.
    double norm = std::sqrt(std::max(0.0, long_sq[k + m] - long_sq[k]) * short_energy);
    if (!(norm > 1e-9)) continue;
    double dot = 0.0;
    for (std::size_t i = 0; i < m; ++i) dot += static_cast<double>(sv[i]) * lv[k + i];
    c[k] = dot / norm;
  }
  std::size_t peak = 0;
  for (std::size_t k = 1; k < lags; ++k)
    if (c[k] >= c[peak]) peak = k;  // the last of equal maxima wins
  if (c[peak] < kMinPeak) return std::nullopt;

  double shift = 0.0;
  if (peak > 0 && peak + 1 < lags) shift = refine_peak(c[peak - 1], c[peak], c[peak + 1]);

  Alignment result;
  result.offset_seconds = static_cast<float>((static_cast<double>(peak) + shift) / long_env.frame_rate);
  result.beat_period_seconds = beat_period(lv, peak, m, long_env.frame_rate);
  return result;
}

}  // namespace audio_engine
