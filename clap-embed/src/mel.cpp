/*
 * Turns up to 10 s of samples into a matrix of log-mel decibels. compute_log_mel drives it:
 * fill_window brings the input to a fixed length, reflect_pad mirrors its ends, and each frame is
 * Hann-windowed, transformed by RealFft and summed into bands with the weights of mel_filter_bank.
 * Filter bank, window and FFT plan are built anew on each call, so calls share no state but the
 * mutex around FFTW's planner.
 */
#include "clap_embed/mel.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>

namespace clap_embed {

namespace {

constexpr double kLinearMelStep = 200.0 / 3.0;  // Hz per mel below 1 kHz
constexpr double kBreakHz = 1000.0;
// Both regions meet here: 1000 / (200 / 3) = 15.
constexpr double kBreakMel = 15.0;
// ln(6.4) / 27: the log-region step of the Slaney scale.
constexpr double kLogStep = 0.06875177742094912;

// FFTW's planner is not thread-safe; only fftw_execute is.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};

// The plan is bound to the two buffers it was made with, so the samples must be written through
// input() before each power().
class RealFft {
 public:
  RealFft()
      : in_(static_cast<double*>(fftw_malloc(sizeof(double) * kFftSize))),
        out_(static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * kBins))) {
    std::lock_guard lock(planner_mutex());
    plan_ = fftw_plan_dft_r2c_1d(static_cast<int>(kFftSize), in_.get(), out_.get(), FFTW_ESTIMATE);
  }
  // The body runs before the members are destroyed, so the plan goes while its buffers still
  // exist.
  ~RealFft() {
    std::lock_guard lock(planner_mutex());
    fftw_destroy_plan(plan_);
  }
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  double* input() { return in_.get(); }
  // Power (re² + im²) of bins 0 … kBins-1 of the current input.
  void power(double* out) {
    fftw_execute(plan_);
    for (std::size_t k = 0; k < kBins; ++k) out[k] = out_.get()[k][0] * out_.get()[k][0] + out_.get()[k][1] * out_.get()[k][1];
  }

 private:
  std::unique_ptr<double, FftwFree> in_;
  std::unique_ptr<fftw_complex, FftwFree> out_;
  fftw_plan plan_ = nullptr;
};

// The non-zero stretch of each band, so the sum skips the zero weights (the
// order of the remaining terms is the same, so the sum is too).
struct BandSpan {
  std::size_t first = 0;
  std::size_t end = 0;
};

}  // namespace

double hz_to_mel(double hz) {
  if (hz < kBreakHz) return hz / kLinearMelStep;
  return kBreakMel + std::log(hz / kBreakHz) / kLogStep;
}

double mel_to_hz(double mel) {
  if (mel < kBreakMel) return kLinearMelStep * mel;
  return kBreakHz * std::exp(kLogStep * (mel - kBreakMel));
}

std::vector<double> mel_edges_hz() {
  const double lo = hz_to_mel(kLowestHz);
  const double hi = hz_to_mel(kHighestHz);
  // Band m spans edges m to m + 2, so 64 triangles need 66 edges.
  constexpr std::size_t n = kMelBands + 2;
  const double step = (hi - lo) / static_cast<double>(n - 1);
  std::vector<double> edges(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Evenly spaced, both ends included, in the reference extractor's
    // arithmetic (numpy's linspace) so the edges agree to the last bit.
    const double mel = i == n - 1 ? hi : static_cast<double>(i) * step + lo;
    edges[i] = mel_to_hz(mel);
  }
  return edges;
}

std::vector<double> mel_filter_bank() {
  const auto p = mel_edges_hz();
  const double bin_hz = static_cast<double>(kSampleRate) / static_cast<double>(kFftSize);
  std::vector<double> weights(kBins * kMelBands, 0.0);
  for (std::size_t k = 0; k < kBins; ++k) {
    const double f = static_cast<double>(k) * bin_hz;
    for (std::size_t m = 0; m < kMelBands; ++m) {
      const double rise = (f - p[m]) / (p[m + 1] - p[m]);
      const double fall = (p[m + 2] - f) / (p[m + 2] - p[m + 1]);
      // The lower of the two lines forms the triangle; outside it one of them is negative and the
      // weight becomes 0. At the centre p[m + 1] both are 1, and the factor below brings the area
      // over Hz to 1.
      const double w = std::max(0.0, std::min(rise, fall));
      weights[k * kMelBands + m] = w * (2.0 / (p[m + 2] - p[m]));
    }
  }
  return weights;
}

std::vector<double> fill_window(std::span<const float> samples) {
  std::vector<double> window(kWindowSamples, 0.0);
  const std::size_t n = samples.size();
  // Whole copies only: 200000 samples fit twice, filling 400000 places and leaving 80000 zeros. An
  // empty input would divide by zero here.
  const std::size_t copies = kWindowSamples / n;
  auto out = window.begin();
  for (std::size_t c = 0; c < copies; ++c) out = std::copy(samples.begin(), samples.end(), out);
  return window;
}

std::vector<double> reflect_pad(std::span<const double> x) {
  const std::size_t n = x.size();
  std::vector<double> padded(n + 2 * kPad);
  // padded[0] is x[512] and padded[511] is x[1], with x[0] following at 512, so the input needs
  // more than kPad samples.
  for (std::size_t i = 0; i < kPad; ++i) padded[i] = x[kPad - i];
  std::copy(x.begin(), x.end(), padded.begin() + kPad);
  for (std::size_t i = 0; i < kPad; ++i) padded[kPad + n + i] = x[n - 2 - i];
  return padded;
}

ClapResult<std::vector<float>> compute_log_mel(std::span<const float> samples) {
  if (samples.empty()) return std::unexpected(ClapError::audio_empty());
  if (samples.size() > kWindowSamples) return std::unexpected(ClapError::audio_too_long(samples.size()));

  const auto padded = reflect_pad(fill_window(samples));
  const auto bank = mel_filter_bank();
  std::vector<BandSpan> spans(kMelBands);
  for (std::size_t m = 0; m < kMelBands; ++m) {
    std::size_t first = kBins, end = 0;
    for (std::size_t k = 0; k < kBins; ++k) {
      if (bank[k * kMelBands + m] != 0.0) {
        first = std::min(first, k);
        end = k + 1;
      }
    }
    // A band without weights still has first = kBins and end = 0; its empty span makes the energy
    // 0.
    spans[m] = first < end ? BandSpan{first, end} : BandSpan{0, 0};
  }

  std::vector<double> hann(kFftSize);
  for (std::size_t i = 0; i < kFftSize; ++i)
    hann[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kFftSize));

  RealFft fft;
  std::vector<double> power(kBins);
  std::vector<float> out(kFrames * kMelBands);
  for (std::size_t t = 0; t < kFrames; ++t) {
    // The last frame starts at 1000 × 480 = 480000 and ends at 481024, exactly the padded length
    // of 480000 + 2 × 512, so kFrames, kHop and kPad must change together.
    const double* frame = padded.data() + t * kHop;
    double* in = fft.input();
    for (std::size_t i = 0; i < kFftSize; ++i) in[i] = frame[i] * hann[i];
    fft.power(power.data());
    for (std::size_t m = 0; m < kMelBands; ++m) {
      double energy = 0.0;
      for (std::size_t k = spans[m].first; k < spans[m].end; ++k) energy += power[k] * bank[k * kMelBands + m];
      // The floor keeps log10 away from 0: a silent frame gives 10 × log10(1e-10) = -100 dB.
      out[t * kMelBands + m] = static_cast<float>(10.0 * std::log10(std::max(energy, kEnergyFloor)));
    }
  }
  return out;
}

}  // namespace clap_embed
