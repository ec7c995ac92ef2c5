#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "audio_engine/buffered.hpp"
#include "base/thread.hpp"
#include "buffered/channel.hpp"

namespace audio_engine {
namespace {

// The general decoder reads through a small buffer.
constexpr std::size_t kFallbackBufferSize = 8192;

// Samples are taken in pieces so that neither the interleaved nor the mono
// signal is ever held whole; pieces below the allocator's mmap threshold
// reuse one block.
constexpr std::size_t kPiece = std::size_t{1} << 14;

// A long decode runs on a thread of its own, this many pieces ahead of the
// mixing and resampling; a short one (the analysis window) is not worth a
// thread.
constexpr std::size_t kPiecesAhead = 8;
constexpr std::size_t kThreadedSamples = std::size_t{1} << 21;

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

// A result of minutes of samples is tens of MiB written once from start to
// end; taken in huge pages it costs a few hundred page faults instead of
// thousands (a fault is dear in a virtual machine). Only a hint.
void advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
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
    advise_huge_pages(out_.data(), out_.capacity() * sizeof(float));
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
    std::size_t i = 0;
    // A group begun in the last piece first.
    for (; in_group_ > 0 && i < samples.size(); ++i) {
      sum_ += samples[i];
      if (++in_group_ == channels_) flush();
    }
    // Whole groups, summed from 0 in the same order as the general path.
    if (channels_ == 2) {
      for (; i + 2 <= samples.size(); i += 2) out_.push((0.0f + samples[i] + samples[i + 1]) / 2.0f);
    } else {
      for (; i + channels_ <= samples.size(); i += channels_) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels_; ++c) sum += samples[i + c];
        out_.push(sum / static_cast<float>(channels_));
      }
    }
    for (; i < samples.size(); ++i) {
      sum_ += samples[i];
      ++in_group_;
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

// Up to `limit` samples of the decoder into `mono`, straight from its
// conversion buffer.
void mix_here(PacketDecoder& decoder, std::size_t limit, MonoMix& mono) {
  std::size_t taken = 0;
  for (auto unread = decoder.unread();;) {
    std::size_t take = std::min(unread.size(), limit - taken);
    mono.add(unread.first(take));
    taken += take;
    if (taken >= limit || !fill_next_buffer(decoder, false)) return;
    unread = decoder.unread();
  }
}

// The same with the decoding on a thread of its own, so that it overlaps the
// mixing; false, with nothing taken, when the thread cannot start.
bool mix_on_decoder_thread(PacketDecoder& decoder, std::size_t limit, MonoMix& mono) {
  auto [pieces_tx, pieces] = channel::make<std::vector<float>>(kPiecesAhead);
  // The thread owns the sending end: when it ends, however, the receiver
  // sees the end of the pieces.
  auto sender = std::make_shared<std::optional<channel::Sender<std::vector<float>>>>(std::move(pieces_tx));
  auto thread = base::spawn_thread("audio-decode", base::kDefaultStack, [&decoder, limit, sender] {
    channel::Sender<std::vector<float>> out = std::move(**sender);
    sender->reset();
    for (std::size_t taken = 0; taken < limit;) {
      auto piece = take_samples(decoder, std::min(kPiece, limit - taken));
      if (piece.empty()) return;
      taken += piece.size();
      for (;;) {
        auto sent = out.try_send(piece);
        if (sent == channel::SendStatus::Sent) break;
        if (sent == channel::SendStatus::Closed) return;
        out.wait_for_room();
      }
    }
  });
  if (!thread) return false;
  // The decoder is the caller's: the thread must be done with it before
  // this returns, also when the mixing fails.
  struct Joined {
    base::Thread& thread;
    channel::Receiver<std::vector<float>>& pieces;
    ~Joined() {
      pieces = channel::Receiver<std::vector<float>>(nullptr);
      thread.join();
    }
  } joined{*thread, pieces};
  while (auto piece = pieces.recv()) mono.add(*piece);
  return true;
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
    if (limit < kThreadedSamples || !mix_on_decoder_thread(*decoder, limit, mono)) mix_here(*decoder, limit, mono);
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
