#pragma once
// The assistant's ear: which microphone to open, its samples turned into mono
// 16 kHz floats, speech found by an energy detector or the neural one and cut
// into utterances on the capture thread, which hands them to the voice thread.
// Also the 16-bit WAV recording the speech services take.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/thread.hpp"
#include "platform/audio_io.hpp"
#include "platform/shell/paths.hpp"

namespace voice_core {

using platform::audio_io::InputConfig;
using platform::audio_io::InputDevice;
using platform::audio_io::SampleFormat;

// ---- why the microphone could not be opened ----

struct CaptureError {
  enum class Kind {
    NoInputDevice,
    EnumerateDevices,
    DeviceNotFound,
    DefaultConfig,
    BuildStream,
    StartStream,
    UnsupportedSampleFormat,
  };
  Kind kind = Kind::NoInputDevice;
  std::string detail;  // the platform's text, the wanted name or the format
  friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

std::string describe_capture_error(const CaptureError& error);

template <class T>
using CaptureResult = std::expected<T, CaptureError>;

// ---- the audio input the capture reaches ----

// The platform's input devices and streams, or a test's stand-in for them.
class AudioInput {
 public:
  class Stream {
   public:
    virtual ~Stream() = default;
    virtual base::Result<void> start() = 0;
  };

  virtual ~AudioInput() = default;
  virtual base::Result<std::vector<InputDevice>> devices() = 0;
  virtual std::optional<InputDevice> default_device() = 0;
  virtual base::Result<InputConfig> default_config(const InputDevice& device) = 0;
  virtual base::Result<std::unique_ptr<Stream>> build_stream(const InputDevice& device, const InputConfig& config,
                                                             platform::audio_io::RawCaptureCallback data,
                                                             platform::audio_io::StreamErrorCallback error) = 0;
};

// SDL's capture devices (platform/audio_io).
AudioInput& system_audio_input();

// ---- device choice ----

// Stores the saved microphone name for select_input_device: none when the
// text is absent or only white space, otherwise the text as given.
void set_input_device_override(std::optional<std::string_view> name);
std::optional<std::string> input_device_override();

// The device to open: the override, else TAVILUNE_INPUT_DEVICE, trimmed and
// lower-cased, as a substring of the first listed device name that holds it;
// without a wanted name the system's default device.
CaptureResult<InputDevice> select_input_device(AudioInput& input = system_audio_input(),
                                               const platform::shell::EnvLookup& env = platform::shell::process_env);

// The name of the device select_input_device chooses; an unnamed device gives
// NoInputDevice.
CaptureResult<std::string> get_input_device_name(AudioInput& input = system_audio_input(),
                                                 const platform::shell::EnvLookup& env = platform::shell::process_env);

// The names of the input devices in the platform's order, unnamed ones left
// out; empty when they cannot be listed.
std::vector<std::string> list_input_devices(AudioInput& input = system_audio_input());

// ---- switches the capture loop reads every poll ----

// The microphone switch (on at start) and the push-to-talk switch (off).
std::atomic<bool>& mic_switch();
std::atomic<bool>& push_to_talk_switch();

// The push-to-talk key: a release of a held key stores the release time.
void set_talk_pressed(bool held);
bool talk_key_held();
std::uint64_t talk_released_ms();
// Milliseconds on the push-to-talk clock, whose zero is its first reading.
std::uint64_t talk_clock_ms();

// ---- sample conversion ----

// Captured blocks in the device's format, appended as floats.
void append_converted(std::vector<float>& out, SampleFormat format, std::span<const std::byte> block);
std::vector<float> downmix_to_mono(std::span<const float> samples, unsigned channels);
// Linear interpolation, no filter; every call starts at its first sample.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

// The captured samples as delivered, shared by the device thread and its reader.
struct SampleBuffer {
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<float> take();
};

// The data callback of a stream in `format`, appending to `buffer`.
platform::audio_io::RawCaptureCallback make_data_callback(SampleFormat format, std::shared_ptr<SampleBuffer> buffer);
// Prints "audio input stream error: " and the text.
void report_stream_error(std::string_view text);

// ---- the message to the voice thread ----

struct VoiceInput {
  enum class Kind { SpeechStarted, Utterance };
  Kind kind = Kind::SpeechStarted;
  std::vector<float> samples;  // Utterance: mono 16 kHz, never empty
};

// An unbounded first-in-first-out channel with one sender and one receiver.
// A send fails once the receiver is gone; a receive ends once the sender is
// gone and the queue is empty.
class VoiceChannel {
 public:
  bool send(VoiceInput message);
  std::optional<VoiceInput> recv();
  void close_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<VoiceInput> queue_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
};

class VoiceReceiver {
 public:
  explicit VoiceReceiver(std::shared_ptr<VoiceChannel> channel) : channel_(std::move(channel)) {}
  VoiceReceiver(VoiceReceiver&&) noexcept = default;
  VoiceReceiver& operator=(VoiceReceiver&&) noexcept = default;
  ~VoiceReceiver();
  // Blocks for the next message; none once the capture side has gone.
  std::optional<VoiceInput> recv();

 private:
  std::shared_ptr<VoiceChannel> channel_;
};

// ---- speech detection ----

// What the energy detector starts from: the threshold and whether it is
// calibrated from the first chunks, and whether every level is logged.
struct VadSettings {
  float threshold = 0.02f;
  bool calibrate = true;
  bool debug = false;
  friend bool operator==(const VadSettings&, const VadSettings&) = default;
};
VadSettings read_vad_settings(const platform::shell::EnvLookup& env = platform::shell::process_env);

// Root-mean-square level, summed in floats; 0 for an empty chunk.
float chunk_level(std::span<const float> chunk);

// The neural detector as the capture loop uses it.
class NeuralDetector {
 public:
  virtual ~NeuralDetector() = default;
  virtual void accept(std::span<const float> chunk) = 0;
  virtual bool detected() = 0;
  // The oldest finished segment, removed from the queue.
  virtual std::optional<std::vector<float>> take_segment() = 0;
  // Forgets the speech heard so far and drops the queued segments.
  virtual void reset() = 0;
};

// The Silero detector through sherpa-onnx, when the path names a model file
// and the library (beside the model, else by name) is the pinned version.
std::unique_ptr<NeuralDetector> create_neural_detector(const std::optional<std::filesystem::path>& model_path);

// What the gates of one poll read.
struct PollGates {
  bool mic_on = true;
  bool push_to_talk = false;
  bool talk_held = false;
  std::uint64_t released_ms = 0;
  std::function<std::uint64_t()> now_ms = talk_clock_ms;  // read only while the key is up
  bool voice_busy = false;
};

// The per-poll work of the capture loop, apart from the device and threads:
// gates, conversion, calibration and segmentation.
class CaptureSegmenter {
 public:
  CaptureSegmenter(VadSettings settings, std::unique_ptr<NeuralDetector> neural);

  // One poll's captured samples (interleaved, device rate). The messages to
  // send come back in order; the caller sets voice_busy before an Utterance.
  std::vector<VoiceInput> poll(std::vector<float> captured, const InputConfig& config, const PollGates& gates);

  float threshold() const { return threshold_; }
  bool neural() const { return neural_ != nullptr; }

 private:
  void reset();
  void energy(std::vector<float> chunk, std::vector<VoiceInput>& out);
  void count(std::vector<float> chunk, std::vector<VoiceInput>& out);
  void finish(std::vector<float> chunk, std::vector<VoiceInput>& out);

  float threshold_;
  bool calibrating_;
  bool debug_;
  std::vector<float> calibration_levels_;
  std::unique_ptr<NeuralDetector> neural_;
  std::deque<std::vector<float>> pre_roll_;
  std::vector<float> utterance_samples_;
  unsigned loud_run_ = 0;
  unsigned quiet_run_ = 0;
  std::uint32_t utterance_chunks_ = 0;
  bool in_speech_ = false;
  bool speech_announced_ = false;
};

// ---- the capture thread ----

// The voice thread's body: it receives the utterances and clears voice_busy
// when it has finished with one.
using VoiceThreadBody = std::function<void(VoiceReceiver receiver, std::shared_ptr<std::atomic<bool>> voice_busy)>;

inline constexpr std::string_view kVadModelPath = "models/vad/silero_vad.onnx";

// The model under `base`, else in the resource folder (whether or not it is
// there), else under `base` again.
std::filesystem::path resolve_vad_model_path(const std::filesystem::path& base,
                                             const base::Result<std::filesystem::path>& resource_dir);

// Holding it keeps the capture thread running; destroying it stops the
// thread and waits for it (and so for the voice thread).
class CaptureHandle {
 public:
  CaptureHandle(std::shared_ptr<std::atomic<bool>> stop, base::Thread thread);
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) noexcept;
  ~CaptureHandle();

 private:
  void release();
  std::shared_ptr<std::atomic<bool>> stop_;
  base::Thread thread_;
};

// Starts the capture thread and waits until it has opened the microphone or
// failed to. `input` must outlive the thread.
CaptureResult<CaptureHandle> spawn_capture_thread(std::optional<std::filesystem::path> model_path,
                                                  VoiceThreadBody voice_thread,
                                                  AudioInput& input = system_audio_input());

// ---- the voice recording ----

// A float sample as the recording's 16-bit integer: clamped to ±1, times
// 32767, truncated toward zero.
std::int16_t wav_sample(float x);
// Mono 16 kHz 16-bit PCM with the 44-byte header.
base::Result<void> write_voice_wav(const std::filesystem::path& path, std::span<const float> samples);

}  // namespace voice_core
