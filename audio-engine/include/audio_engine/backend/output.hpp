#pragma once
// The audio output: one output stream whose mixer runs on a thread of its own
// (the audio output thread, "audio-output"). The mixer pulls samples from
// every sink attached to it, converts them to the output's rate and channel
// count, and hands the mix to the output. The sound device only copies
// finished samples out of a ring buffer, so a slow source never blocks it.
//
// A sink is a queue of sample sources played one after another without a
// gap, with its own pause flag, volume, speed, reported position and seek
// orders. Its controls are set on the engine thread; the mixer reads them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio_engine/source.hpp"
#include "base/result.hpp"

namespace audio_engine {

struct OutputFormat {
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;
};

// Where the mixer writes: a sound device, or a clock that a test drives.
class Output {
 public:
  virtual ~Output() = default;
  virtual OutputFormat format() const = 0;
  // Sample frames the output can take now, waiting up to `max_wait` for
  // room; 0 when none came or `wake` was called.
  virtual std::size_t wait_for_room(std::chrono::milliseconds max_wait) = 0;
  // Interleaved samples, at most the frames `wait_for_room` granted.
  virtual void write(std::span<const float> samples) = 0;
  // Ends a `wait_for_room` early.
  virtual void wake() = 0;

  // While nothing plays the mixer stops feeding an output that can stop its
  // device: `suspend` does that (false: this output keeps time only while it
  // is fed, so the mixer goes on writing silence), `resume` starts the
  // device again before the mixer writes (an error: not now, tried again).
  virtual bool suspend() { return false; }
  virtual base::Result<void> resume() { return base::ok(); }
  // Frames of silence the mixer writes after the last sound before it
  // suspends, so that everything written before is heard first.
  virtual std::size_t drain_frames() const { return 0; }
  // Called first on the mixer's thread. A device whose own thread runs at a
  // raised priority raises the mixer's to match: on a busy machine a mixer
  // of ordinary priority came back up to 0.6 s late, and the device played
  // the gap.
  virtual void feeding_thread_started() {}
};

using OutputFactory = std::function<base::Result<std::unique_ptr<Output>>()>;

// The system's default sound device (platform/audio_io). Fails with the
// driver's text when no device can be opened.
OutputFactory device_output_factory();

// A test output that takes exactly the frames a test lets it take.
class ManualClock {
 public:
  explicit ManualClock(OutputFormat format);
  // Outputs that follow this clock.
  OutputFactory factory();
  // Lets the output take `frames` more frames and returns once the mixer has
  // written them.
  void advance(std::size_t frames);
  // Everything written so far, interleaved.
  std::vector<float> written() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class Mixer;

// Reaches the mixer of an output stream without keeping it alive.
class MixerHandle {
 public:
  MixerHandle() = default;
  explicit MixerHandle(std::weak_ptr<Mixer> mixer) : mixer_(std::move(mixer)) {}
  std::shared_ptr<Mixer> lock() const { return mixer_.lock(); }

 private:
  std::weak_ptr<Mixer> mixer_;
};

// An open output with its mixer thread; closing it stops the thread. While
// no sink has anything to play, the mixer suspends its output and sleeps
// until a sink plays, gets a source, seeks or is dropped.
class OutputStream {
 public:
  static base::Result<OutputStream> open(const OutputFactory& factory);

  OutputStream(OutputStream&&) noexcept;
  OutputStream& operator=(OutputStream&&) noexcept;
  ~OutputStream();

  MixerHandle mixer_handle() const;
  OutputFormat format() const;

 private:
  explicit OutputStream(std::shared_ptr<Mixer> mixer);
  std::shared_ptr<Mixer> mixer_;
};

struct SinkState;

// The engine's handle on a sink. Dropping it stops the sink at once,
// whatever its pause flag, and releases its sources.
class Sink {
 public:
  Sink(Sink&&) noexcept;
  Sink& operator=(Sink&&) noexcept;
  ~Sink();

 private:
  friend base::Result<Sink> new_sink(const MixerHandle&);
  friend void sink_append(Sink&, std::unique_ptr<SampleSource>);
  friend void sink_pause(Sink&);
  friend void sink_play(Sink&);
  friend void sink_set_volume(Sink&, float);
  friend void sink_set_speed(Sink&, float);
  friend SeekResult sink_seek(Sink&, Duration, std::chrono::milliseconds);
  friend Duration sink_position(const Sink&);
  friend class SinkClock;
  friend std::size_t sink_count(const Sink&);
  Sink(std::shared_ptr<SinkState> state, MixerHandle mixer);
  void stop();

  std::shared_ptr<SinkState> state_;
  MixerHandle mixer_;
};

inline constexpr float kMinSpeed = 0.5f;
inline constexpr float kMaxSpeed = 3.0f;
// How long a seek waits for the audio output thread before it is refused.
inline constexpr std::chrono::milliseconds kSeekServeLimit{5000};

// A new, empty sink on the mixer: playing, volume 1.0, speed 1.0. Fails with
// "NoDevice" when the handle no longer reaches a mixer.
base::Result<Sink> new_sink(const MixerHandle& mixer);

// Queues `source` behind the others; the count rises by one and falls by one
// when the source ends.
void sink_append(Sink& sink, std::unique_ptr<SampleSource> source);

// While paused nothing of the sink is heard and its sources do not advance.
void sink_pause(Sink& sink);
void sink_play(Sink& sink);

// Clamped to 0..1.
void sink_set_volume(Sink& sink, float factor);
// Clamped to 0.5..3.0; faster playback raises the pitch.
void sink_set_speed(Sink& sink, float factor);

// Orders the source being played to seek and waits for the audio output
// thread to carry it out (also while paused). With no unfinished source it
// succeeds at once without seeking. Not served within `limit`: refused as
// not supported ("seek timed out"), and it never takes effect later: the
// source waits for data only that long, and one that moved anyway is put
// back where it stood.
SeekResult sink_seek(Sink& sink, Duration position, std::chrono::milliseconds limit = kSeekServeLimit);

// Position within the source being played, on that source's time line.
Duration sink_position(const Sink& sink);

// A sink's position for a reader on any thread; it outlives the sink and
// then stays where the sink stopped.
class SinkClock {
 public:
  explicit SinkClock(const Sink& sink) : state_(sink.state_) {}
  Duration position() const;

 private:
  std::shared_ptr<const SinkState> state_;
};

// Appended sources that have not finished yet.
std::size_t sink_count(const Sink& sink);

}  // namespace audio_engine
