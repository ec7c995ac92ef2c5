#pragma once
// The only code that touches FFmpeg's handles. A `TrackDecoder` reads one
// audio track of a container through a `ByteReader` (our own I/O callbacks,
// never a URL) and hands out its decoded frames; a `Converter` turns frames
// into interleaved samples.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/backend/decode.hpp"
#include "audio_engine/backend/reader.hpp"
#include "audio_engine/source.hpp"
#include "base/result.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace audio_engine::ffmpeg {

class TrackDecoder {
 public:
  // Probes the container by content (the hint names the expected file
  // extension; it breaks ties, and for bytes still arriving it is taken as
  // soon as the content agrees), takes the first audio track with a known
  // codec and opens its decoder. Errors carry their final texts:
  // "unrecognised audio container: {}", "no audio track in file",
  // "unsupported codec: {}".
  static base::Result<std::unique_ptr<TrackDecoder>> open(std::unique_ptr<ByteReader> reader,
                                                          std::optional<std::string_view> hint,
                                                          std::size_t buffer_size,
                                                          Arrival arrival = Arrival::AtHand);
  ~TrackDecoder();

  enum class Status { Frame, End, ReadError, DecodeError };
  struct Next {
    Status status = Status::End;
    std::string error;  // for the two error kinds
  };

  // Decodes up to the next frame of the track; packets of other tracks and
  // malformed packets are skipped. On `Frame`, `frame()` holds it and
  // `skip()` says how many of its leading sample frames lie before the last
  // seek target and must be dropped.
  Next next();
  const AVFrame& frame() const { return *frame_; }
  int skip() const { return skip_; }

  // Seeks the container to `position` on the track and flushes the decoder;
  // frames before the target are trimmed by `next`. Sample-accurate, except
  // an MP3 read from a reader that fetches far bytes: that one jumps to the
  // byte its table of contents or bit rate gives and lands within a frame or
  // so. With `give_up_at` the reader waits for data no longer than that: a
  // `TimedOut` error, after which the container stands anywhere.
  SeekResult seek(Duration position,
                  std::optional<std::chrono::steady_clock::time_point> give_up_at = std::nullopt);

  // Reads every remaining packet without decoding: the track's length from
  // its start to the end of its last packet, none when the packets carry no
  // times. Leaves the reader at the end.
  std::optional<Duration> measure_duration();

  std::uint32_t track_id() const { return static_cast<std::uint32_t>(track_); }
  // Length as the container states it; none when the library could only
  // estimate it from the bit rate.
  std::optional<Duration> stated_duration() const;
  // Rate and channel count as the track's header gives them (0 when unknown).
  std::uint32_t header_rate() const;
  std::uint16_t header_channels() const;

 private:
  TrackDecoder() = default;
  int read_packet();
  std::string read_error_text(int err) const;
  int trim_frame();

  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::unique_ptr<ByteReader> reader_;
  std::string reader_error_;
  bool reader_gave_up_ = false;  // a read hit the wait limit since the last seek began
  int track_ = -1;
  bool draining_ = false;
  int skip_ = 0;
  std::int64_t trim_until_ = INT64_MIN;  // stream time base; INT64_MIN = nothing to trim

  friend int read_callback(void*, std::uint8_t*, int);
  friend std::int64_t seek_callback(void*, std::int64_t, int);
};

// Converts decoded frames of any sample format to interleaved f32 or s16 with
// the library's full-scale conversion, keeping rate and channels.
class Converter {
 public:
  Converter() = default;
  Converter(Converter&&) noexcept;
  Converter& operator=(Converter&&) noexcept;
  ~Converter();

  // Writes the frame's samples after its first `skip` sample frames into
  // `out` from index `at` (growing it when needed); the count written.
  std::size_t to_f32(const AVFrame& frame, int skip, std::vector<float>& out, std::size_t at);
  std::size_t to_s16(const AVFrame& frame, int skip, std::vector<std::int16_t>& out, std::size_t at);

 private:
  template <class T>
  std::size_t write(const AVFrame& frame, int skip, std::vector<T>& out, std::size_t at, AVSampleFormat format);
  int convert(const AVFrame& frame, int skip, AVSampleFormat out_format, std::uint8_t* out);
  bool configure(const AVFrame& frame, AVSampleFormat out_format);
  void reset();

  SwrContext* swr_ = nullptr;
  AVSampleFormat in_format_ = AV_SAMPLE_FMT_NONE;
  AVSampleFormat out_format_ = AV_SAMPLE_FMT_NONE;
  int rate_ = 0;
  AVChannelLayout layout_{};
};

// Channel count and rate of a decoded frame.
std::uint16_t frame_channels(const AVFrame& frame);
std::uint32_t frame_rate(const AVFrame& frame);

}  // namespace audio_engine::ffmpeg
