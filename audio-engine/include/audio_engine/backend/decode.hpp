#pragma once
// Decoding of audio containers into interleaved 32-bit float samples at the
// track's own rate and channel count.
//
// All decoders share one policy: the container is probed by content (an
// extension hint only guides the probe), the first audio track with a known
// codec is played, malformed packets are skipped without a word, and a length
// is reported only when the container states it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio_engine/backend/reader.hpp"
#include "audio_engine/source.hpp"
#include "base/result.hpp"

namespace audio_engine {

namespace ffmpeg {
class TrackDecoder;
}

// The decoding library's read buffer for files.
inline constexpr std::size_t kMediaBufferSize = 64 * 1024;

// How the bytes of a source come, which decides how much of them the
// container probe waits for before it decides.
enum class Arrival {
  // A file or memory: the library's own probe, up to 1 MiB.
  AtHand,
  // A download: the hinted container as soon as the content agrees with it,
  // and no waiting for timestamps a raw stream never states; a container the
  // hint does not name is still found by the library's own probe.
  Download,
  // An endless station: as a download, and never more than a burst's worth
  // (64 KiB), which would be a minute of waiting at a station's pace.
  Live,
};

// A track decoded whole into memory.
struct DecodedBuffer {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::vector<float> samples;  // interleaved
};

// Decoding state of one open stream, one packet at a time. Owned by one
// thread at a time; it may move between threads.
//
// As a sample source it decodes on the thread that reads it (the live path).
class PacketDecoder final : public SampleSource {
 public:
  PacketDecoder(PacketDecoder&&) noexcept;
  PacketDecoder& operator=(PacketDecoder&&) noexcept;
  ~PacketDecoder() override;

  std::optional<float> next_sample() override;
  std::uint16_t channels() const override;
  std::uint32_t sample_rate() const override;
  std::optional<Duration> total_duration() const override;
  SeekResult seek(Duration position) override;  // seek_packet_decoder

  std::uint32_t track_id() const;
  bool seekable() const;

  // Samples of the last decoded packet not yet handed out.
  std::span<const float> unread() const;

  struct State;

 private:
  explicit PacketDecoder(std::unique_ptr<State> state);
  friend base::Result<PacketDecoder> open_packet_decoder(std::unique_ptr<ByteReader>, std::optional<std::string_view>,
                                                         bool, std::size_t);
  friend bool fill_next_buffer(PacketDecoder&, bool);
  friend std::vector<float> take_samples(PacketDecoder&, std::size_t);
  friend SeekResult seek_packet_decoder(PacketDecoder&, Duration);
  std::unique_ptr<State> state_;
};

// Opens a decoder over `source` and decodes its first packet; rate and
// channels come from that packet. A live stream has no length and cannot
// seek. Errors: "unrecognised audio container: {}", "no audio track in file",
// "unsupported codec: {}", "audio file decoded to silence (no samples)".
base::Result<PacketDecoder> open_packet_decoder(std::unique_ptr<ByteReader> source,
                                                std::optional<std::string_view> extension_hint, bool live,
                                                std::size_t buffer_size = kMediaBufferSize);

// Decodes until a packet yields samples (true; they are unread from index 0)
// or the stream ends or fails (false). With `update_spec` the rate and
// channel count follow the new packet.
bool fill_next_buffer(PacketDecoder& decoder, bool update_spec);

// Up to `n` samples; fewer at the end of the stream, none after it.
std::vector<float> take_samples(PacketDecoder& decoder, std::size_t n);

// Accurate seek: the next sample is the one at `position`. A live decoder
// answers not-supported "live stream".
SeekResult seek_packet_decoder(PacketDecoder& decoder, Duration position);

// Decodes a whole in-memory file. Besides the open errors: "reading audio
// packet: {}", "decoding audio: {}", "audio file decoded to silence (no
// samples)".
base::Result<DecodedBuffer> decode_memory_to_buffer(std::vector<std::uint8_t> bytes,
                                                    std::optional<std::string_view> extension_hint);

// A `DecodedBuffer` played from memory; its length follows from the samples.
class DecodedBufferSource final : public SampleSource {
 public:
  explicit DecodedBufferSource(DecodedBuffer buffer) : buffer_(std::move(buffer)) {}

  std::optional<float> next_sample() override;
  std::uint16_t channels() const override { return buffer_.channels; }
  std::uint32_t sample_rate() const override { return buffer_.sample_rate; }
  std::optional<Duration> total_duration() const override;
  // Moves the read position, clamped to the end of the samples.
  SeekResult seek(Duration position) override;

 private:
  DecodedBuffer buffer_;
  std::size_t pos_ = 0;
};

// The general decoder: opens without decoding anything (a file of no
// samples opens fine), reports rate and channels from the track's header,
// and yields 16-bit samples scaled to float by 1/32768.
class StreamDecoder final : public SampleSource {
 public:
  static base::Result<StreamDecoder> open(std::unique_ptr<ByteReader> source, std::size_t buffer_size,
                                          std::optional<std::string_view> extension_hint = std::nullopt,
                                          Arrival arrival = Arrival::AtHand);

  StreamDecoder(StreamDecoder&&) noexcept;
  StreamDecoder& operator=(StreamDecoder&&) noexcept;
  ~StreamDecoder() override;

  std::optional<float> next_sample() override;
  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::optional<Duration> total_duration() const override;
  // Exact, except an MP3 over a reader that fetches far bytes, which jumps
  // to the target's estimated byte and lands within a frame or so.
  SeekResult seek(Duration position) override;
  SeekResult seek_until(Duration position, std::chrono::steady_clock::time_point deadline) override;

  struct State;

 private:
  StreamDecoder(std::unique_ptr<State> state, std::uint16_t channels, std::uint32_t rate);
  std::unique_ptr<State> state_;
  std::uint16_t channels_;
  std::uint32_t rate_;
};

// Whole seconds and nanoseconds of `frames` sample frames at `rate`.
Duration frames_to_duration(std::uint64_t frames, std::uint32_t rate);

}  // namespace audio_engine
