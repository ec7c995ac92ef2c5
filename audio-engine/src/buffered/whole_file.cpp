#include <cmath>
#include <limits>

#include "audio_engine/buffered.hpp"

namespace audio_engine {
namespace {

// The general decoder reads through a small buffer.
constexpr std::size_t kFallbackBufferSize = 8192;

// trunc(max_seconds x rate) x channels interleaved samples, formed in f32 and
// saturated into the count.
std::size_t sample_limit(float max_seconds, std::uint32_t rate, std::uint16_t channels) {
  float limit = std::trunc(max_seconds * static_cast<float>(rate)) * static_cast<float>(std::max<int>(channels, 1));
  if (!(limit > 0.0f)) return 0;
  if (limit >= static_cast<float>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit);
}

std::vector<float> mix_to_mono(std::vector<float> interleaved, std::uint16_t channels) {
  if (channels < 2) return interleaved;
  std::vector<float> mono;
  mono.reserve(interleaved.size() / channels + 1);
  for (std::size_t i = 0; i < interleaved.size(); i += channels) {
    std::size_t end = std::min(i + channels, interleaved.size());
    float sum = 0.0f;
    for (std::size_t j = i; j < end; ++j) sum += interleaved[j];
    // A short last group is still divided by the full channel count.
    mono.push_back(sum / static_cast<float>(channels));
  }
  return mono;
}

std::size_t saturating_count(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(x);
}

}  // namespace

std::vector<float> resample_linear(std::span<const float> x, std::uint32_t source_rate, std::uint32_t target_rate) {
  std::size_t n = x.size();
  if (n == 0) return {};
  if (source_rate == target_rate) return {x.begin(), x.end()};
  double ratio = static_cast<double>(source_rate) / static_cast<double>(target_rate);
  std::size_t m = saturating_count(static_cast<double>(n) / ratio);
  std::vector<float> y;
  y.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    double p = static_cast<double>(i) * ratio;
    std::size_t k = saturating_count(p);
    float a = k < n ? x[k] : 0.0f;
    float b = k + 1 < n ? x[k + 1] : a;
    auto f = static_cast<float>(p - static_cast<double>(k));
    y.push_back((b - a) * f + a);
  }
  return y;
}

std::expected<std::vector<float>, BackendError> decode_file_to_samples(const std::filesystem::path& path,
                                                                       float max_seconds, std::uint32_t target_rate) {
  auto open_failed = [&](std::string error) {
    return std::unexpected(BackendError{BackendError::OpenFailed{path.string(), std::move(error)}});
  };
  std::vector<float> interleaved;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;

  auto hint = file_extension_hint(path);
  if (auto decoder = open_audio_file(path, hint)) {
    rate = decoder->sample_rate();
    channels = decoder->channels();
    // Read and decoding errors only end the samples early.
    interleaved = take_samples(*decoder, sample_limit(max_seconds, rate, channels));
  } else {
    // The packet decoder's text is not reported: the general decoder decides.
    auto file = FileReader::open(path);
    if (!file) return open_failed(file.error());
    std::optional<base::Result<StreamDecoder>> general;
    try {
      general = StreamDecoder::open(std::move(*file), kFallbackBufferSize);
    } catch (...) {
      return open_failed("decoder panicked on this file");
    }
    if (!*general) return open_failed(general->error());
    StreamDecoder& d = **general;
    rate = d.sample_rate();
    channels = d.channels();
    std::size_t limit = sample_limit(max_seconds, rate, channels);
    while (interleaved.size() < limit) {
      auto s = d.next_sample();
      if (!s) break;
      interleaved.push_back(*s);
    }
  }
  auto mono = mix_to_mono(std::move(interleaved), channels);
  return resample_linear(mono, rate, target_rate);
}

}  // namespace audio_engine
