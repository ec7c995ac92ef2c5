#include <cmath>
#include <limits>

#include "audio_engine/buffered.hpp"

namespace audio_engine {
namespace {

// The general decoder reads through a small buffer.
constexpr std::size_t kFallbackBufferSize = 8192;

// Samples are taken in pieces so that neither the interleaved nor the mono
// signal is ever held whole; pieces below the allocator's mmap threshold
// reuse one block.
constexpr std::size_t kPiece = std::size_t{1} << 14;

std::size_t saturating_count(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(x);
}

// trunc(max_seconds x rate) x channels interleaved samples, formed in f32 and
// saturated into the count.
std::size_t sample_limit(float max_seconds, std::uint32_t rate, std::uint16_t channels) {
  float limit = std::trunc(max_seconds * static_cast<float>(rate)) * static_cast<float>(std::max<int>(channels, 1));
  if (!(limit > 0.0f)) return 0;
  if (limit >= static_cast<float>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit);
}

// Linear resampling of a signal that arrives piece by piece. Output i lies
// at p = i x ratio between inputs k = trunc(p) and k + 1; it is written as
// soon as input k + 1 has arrived, and the outputs past the last input when
// the signal ends. The values are those of resampling the whole signal at
// once.
class LinearResampler {
 public:
  LinearResampler(std::uint32_t source_rate, std::uint32_t target_rate, std::size_t expected_inputs)
      : same_(source_rate == target_rate),
        ratio_(static_cast<double>(source_rate) / static_cast<double>(target_rate)) {
    out_.reserve(same_ ? expected_inputs : saturating_count(static_cast<double>(expected_inputs) / ratio_) + 1);
  }

  void push(float x) {
    if (same_) {
      out_.push_back(x);
      return;
    }
    // Only outputs between the previous input and this one are due.
    while (seen_ > 0 && next_k_ + 1 == seen_) {
      auto f = static_cast<float>(next_p_ - static_cast<double>(next_k_));
      out_.push_back((x - last_) * f + last_);
      ++next_;
      next_p_ = static_cast<double>(next_) * ratio_;
      next_k_ = saturating_count(next_p_);
    }
    last_ = x;
    ++seen_;
  }

  std::vector<float> finish() {
    if (same_ || seen_ == 0) return std::move(out_);
    std::size_t m = saturating_count(static_cast<double>(seen_) / ratio_);
    if (out_.size() > m) out_.resize(m);
    // Past the last input there is no next point: the output holds the last
    // input, then 0.
    for (std::size_t i = out_.size(); i < m; ++i) {
      std::size_t k = saturating_count(static_cast<double>(i) * ratio_);
      out_.push_back(k + 1 == seen_ ? last_ : 0.0f);
    }
    return std::move(out_);
  }

 private:
  bool same_;
  double ratio_;
  std::vector<float> out_;
  std::size_t seen_ = 0;  // inputs so far
  std::size_t next_ = 0;  // index of the next output
  double next_p_ = 0.0;   // its place on the input's time line
  std::size_t next_k_ = 0;
  float last_ = 0.0f;
};

// Mixes interleaved samples down to mono as they come: each group of
// `channels` samples becomes its sum divided by `channels`, also a short last
// group. With fewer than two channels the samples pass as they are.
class MonoMix {
 public:
  MonoMix(std::uint16_t channels, LinearResampler& out) : channels_(channels), out_(out) {}

  void add(std::span<const float> samples) {
    if (channels_ < 2) {
      for (float x : samples) out_.push(x);
      return;
    }
    for (float x : samples) {
      sum_ += x;
      if (++in_group_ == channels_) flush();
    }
  }

  void finish() {
    if (in_group_ > 0) flush();
  }

 private:
  void flush() {
    out_.push(sum_ / static_cast<float>(channels_));
    sum_ = 0.0f;
    in_group_ = 0;
  }

  std::uint16_t channels_;
  LinearResampler& out_;
  float sum_ = 0.0f;
  std::uint16_t in_group_ = 0;
};

// Mono frames to expect: up to the limit, or the stated length when shorter.
std::size_t expected_frames(std::size_t limit, std::uint16_t channels, std::optional<Duration> total,
                            std::uint32_t rate) {
  std::size_t frames = limit / std::max<std::size_t>(channels, 1) + 1;
  if (total) {
    double stated = std::chrono::duration<double>(*total).count() * rate + 1;
    if (stated < static_cast<double>(frames)) frames = static_cast<std::size_t>(stated);
  }
  return std::min<std::size_t>(frames, std::size_t{1} << 28);
}

}  // namespace

std::vector<float> resample_linear(std::span<const float> x, std::uint32_t source_rate, std::uint32_t target_rate) {
  LinearResampler resampler(source_rate, target_rate, x.size());
  for (float s : x) resampler.push(s);
  return resampler.finish();
}

std::expected<std::vector<float>, BackendError> decode_file_to_samples(const std::filesystem::path& path,
                                                                       float max_seconds, std::uint32_t target_rate) {
  auto open_failed = [&](std::string error) {
    return std::unexpected(BackendError{BackendError::OpenFailed{path.string(), std::move(error)}});
  };
  auto hint = file_extension_hint(path);
  if (auto decoder = open_audio_file(path, hint)) {
    std::uint32_t rate = decoder->sample_rate();
    std::uint16_t channels = decoder->channels();
    std::size_t limit = sample_limit(max_seconds, rate, channels);
    LinearResampler out(rate, target_rate, expected_frames(limit, channels, decoder->total_duration(), rate));
    MonoMix mono(channels, out);
    // Read and decoding errors only end the samples early.
    for (std::size_t taken = 0; taken < limit;) {
      auto piece = take_samples(*decoder, std::min(kPiece, limit - taken));
      if (piece.empty()) break;
      taken += piece.size();
      mono.add(piece);
    }
    mono.finish();
    return out.finish();
  }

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
  std::uint32_t rate = d.sample_rate();
  std::uint16_t channels = d.channels();
  std::size_t limit = sample_limit(max_seconds, rate, channels);
  LinearResampler out(rate, target_rate, expected_frames(limit, channels, d.total_duration(), rate));
  MonoMix mono(channels, out);
  for (std::size_t taken = 0; taken < limit; ++taken) {
    auto s = d.next_sample();
    if (!s) break;
    mono.add(std::span<const float>(&*s, 1));
  }
  mono.finish();
  return out.finish();
}

}  // namespace audio_engine
