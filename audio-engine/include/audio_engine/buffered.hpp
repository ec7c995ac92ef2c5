#pragma once
// Files decoded ahead of playback, and whole-file decoding for analysis.
//
// A `BufferedSource` plays a file that a decoder thread of its own
// ("audio-decode") decodes about 2 s ahead, in 100 ms chunks; the audio output
// thread only takes decoded samples from it. Every chunk carries the seek
// generation it was decoded for, so chunks decoded before a seek are dropped
// on arrival.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/backend/decode.hpp"
#include "audio_engine/errors.hpp"
#include "audio_engine/source.hpp"
#include "base/result.hpp"

namespace audio_engine {

// The probe hint of a file: the text after the last '.' of its name. None
// for a name without a dot, one whose only dot leads it, "..", and for an
// extension that is not valid UTF-8.
std::optional<std::string> file_extension_hint(const std::filesystem::path& path);

// Opens the file read-only and decodes its first packet (not live).
// Errors: "opening file: {}" and those of `open_packet_decoder`.
base::Result<PacketDecoder> open_audio_file(const std::filesystem::path& path,
                                            std::optional<std::string_view> extension_hint);

// The playing end of a decoder thread. Dropping it ends the thread. Reading
// waits while the thread falls behind; seeking waits for the thread.
class BufferedSource final : public SampleSource {
 public:
  BufferedSource(BufferedSource&&) noexcept;
  BufferedSource& operator=(BufferedSource&&) noexcept;
  ~BufferedSource() override;

  std::optional<float> next_sample() override;
  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return sample_rate_; }
  std::optional<Duration> total_duration() const override { return total_duration_; }
  // Not supported "closed decoder" once the thread is gone.
  SeekResult seek(Duration position) override;

  struct Channels;

 private:
  BufferedSource(std::unique_ptr<Channels> channels, std::optional<Duration> total, std::uint32_t rate,
                 std::uint16_t channel_count);
  friend base::Result<BufferedSource> spawn_decoder_thread(PacketDecoder, std::optional<Duration>);

  std::unique_ptr<Channels> channels_state_;
  std::optional<Duration> total_duration_;
  std::vector<float> current_;
  std::size_t current_index_ = 0;
  std::uint64_t seek_generation_ = 0;
  std::uint32_t sample_rate_;
  std::uint16_t channels_;
  bool finished_ = false;
};

// Opens the file, decodes its first 300 ms on the calling thread and starts
// the decoder thread. Errors: those of `open_audio_file`, "sending on a
// closed channel", "starting audio decoder: {}".
base::Result<BufferedSource> spawn_decoder_thread(const std::filesystem::path& path,
                                                  std::optional<std::string_view> extension_hint);

// The same over a decoder already open on any seekable bytes; `total` is the
// length the source reports.
base::Result<BufferedSource> spawn_decoder_thread(PacketDecoder decoder, std::optional<Duration> total);

// The beginning of a file (at most `max_seconds`) as one mono signal at
// `target_rate`, for analysis. Falls back to the general decoder when the
// packet decoder cannot open the file. The only error is `OpenFailed`.
std::expected<std::vector<float>, BackendError> decode_file_to_samples(const std::filesystem::path& path,
                                                                       float max_seconds, std::uint32_t target_rate);

// Plain linear interpolation between input points, without low-pass
// filtering.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t source_rate,
                                   std::uint32_t target_rate);

}  // namespace audio_engine
