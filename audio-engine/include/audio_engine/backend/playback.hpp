#pragma once
// The output part of the engine's state and the opening of a playback
// source into it. Everything here runs on the engine thread.
#include <atomic>
#include <memory>
#include <optional>

#include "audio_engine/backend/network.hpp"
#include "audio_engine/backend/output.hpp"
#include "audio_engine/errors.hpp"
#include "audio_engine/source.hpp"
#include "audio_engine/track.hpp"
#include "base/result.hpp"

namespace audio_engine {

// A source lined up behind the playing one in the same sink. Until the
// output thread reaches it, the engine can still withdraw it; once reached it
// plays.
class LinedUpSource final : public SampleSource {
 public:
  enum State : int { Waiting, Started, Withdrawn };
  using Control = std::shared_ptr<std::atomic<int>>;

  LinedUpSource(std::unique_ptr<SampleSource> inner, Control control)
      : inner_(std::move(inner)), control_(std::move(control)) {}

  std::optional<float> next_sample() override;
  std::uint16_t channels() const override { return inner_->channels(); }
  std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
  std::optional<Duration> total_duration() const override { return inner_->total_duration(); }
  SeekResult seek(Duration position) override { return inner_->seek(position); }

 private:
  std::unique_ptr<SampleSource> inner_;
  Control control_;
  bool started_ = false;
};

// True when the source will never sound (it ends at once when reached);
// false when the output thread has already begun to play it.
bool withdraw_lined_up(const LinedUpSource::Control& control);

struct AudioBackend {
  OutputStream output_stream;
  std::shared_ptr<StreamingRuntime> runtime;
  MixerHandle mixer_handle;
  std::optional<PlaybackSource> current_source;  // as opened (a local file reads as BufferedFile)
  std::optional<Duration> total_duration;
  // Present while a further source is lined up behind the current one:
  // that source's length, when known.
  std::optional<std::optional<Duration>> next_duration;
  LinedUpSource::Control next_control;
  std::optional<Sink> sink;
  float volume = 1.0f;
  float speed = 1.0f;

  AudioBackend(OutputStream stream, std::shared_ptr<StreamingRuntime> runtime);
};

struct OutputProgress {
  Duration position;
  std::optional<Duration> total;
};

// None without a sink.
std::optional<OutputProgress> output_progress(const AudioBackend& output);

// Opens `source` into a new paused sink with the output's volume and speed,
// and only on success puts it in place of the current sink. A deferred
// source without a cached file fails with "no track is loaded" before the
// output is touched.
std::expected<void, BackendError> open_playback_source(AudioBackend& output, PlaybackSource source);

// Lines a local file up behind the current source of the current sink
// (decoded ahead on its own thread). False when the file cannot be opened.
bool line_up_file(AudioBackend& output, const std::filesystem::path& path);

}  // namespace audio_engine
