#pragma once
// The sample-source interface that a sink plays, and the seek result every
// source answers with.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace audio_engine {

// Positions and lengths on a source's own time line.
using Duration = std::chrono::nanoseconds;

struct SeekError {
  enum class Kind {
    NotSupported,  // `text` is a fixed label: "live stream", "missing audio track", "closed decoder"
    Decoding,      // `text` is the decoding library's error
    TimedOut,      // gave up waiting for data at its deadline; the source may stand anywhere
  };
  Kind kind = Kind::NotSupported;
  std::string text;
};

using SeekResult = std::expected<void, SeekError>;

inline SeekResult seek_not_supported(std::string label) {
  return std::unexpected(SeekError{SeekError::Kind::NotSupported, std::move(label)});
}

// Interleaved 32-bit float samples with a channel count and rate that stay
// fixed for the whole source. Used by one thread at a time (the audio output
// thread once the source is appended to a sink).
class SampleSource {
 public:
  virtual ~SampleSource() = default;

  // The next interleaved sample, or nothing at the end. May block while the
  // source waits for data.
  virtual std::optional<float> next_sample() = 0;
  virtual std::uint16_t channels() const = 0;
  virtual std::uint32_t sample_rate() const = 0;
  virtual std::optional<Duration> total_duration() const = 0;
  // Moves to `position`; the next sample is the first one at or after it.
  virtual SeekResult seek(Duration position) = 0;
  // The same, giving up at `deadline` rather than wait longer for data still
  // on its way (a `TimedOut` error). A source whose data is at hand seeks as
  // `seek` does.
  virtual SeekResult seek_until(Duration position, std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return seek(position);
  }
};

}  // namespace audio_engine
