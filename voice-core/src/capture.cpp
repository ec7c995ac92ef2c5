/*
 * Records the microphone and cuts it into utterances for the voice thread. The device callback
 * appends float samples to a shared SampleBuffer; the capture thread empties it about every 100
 * ms, and CaptureSegmenter turns each chunk into mono 16 kHz and reports speech starts and
 * finished utterances, which VoiceChannel carries across. The capture loop raises the shared
 * voice_busy flag before it sends an utterance, and captured sound is dropped while that flag is
 * up. spawn_capture_thread returns once the microphone has opened or failed, and the CaptureHandle
 * stops and joins the thread.
 */
#include "voice_core/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "capture_stream.hpp"

namespace voice_core {

namespace fs = std::filesystem;
namespace aio = platform::audio_io;

// ---- errors ----

std::string describe_capture_error(const CaptureError& error) {
  using K = CaptureError::Kind;
  switch (error.kind) {
    case K::NoInputDevice: return "no input audio device available";
    case K::EnumerateDevices: return fmt::format("failed to enumerate input audio devices: {}", error.detail);
    case K::DeviceNotFound: return fmt::format("input audio device matching '{}' was not found", error.detail);
    case K::DefaultConfig: return fmt::format("failed to query the default input config: {}", error.detail);
    case K::BuildStream: return fmt::format("failed to build the input stream: {}", error.detail);
    case K::StartStream: return fmt::format("failed to start the input stream: {}", error.detail);
    case K::UnsupportedSampleFormat: return fmt::format("unsupported input sample format: {}", error.detail);
  }
  // Reached only by a value outside the enumerators above.
  return "no input audio device available";
}

namespace {

CaptureError capture_error(CaptureError::Kind kind, std::string detail = {}) {
  return CaptureError{kind, std::move(detail)};
}

// ---- the platform's input ----

class SystemStream : public AudioInput::Stream {
 public:
  explicit SystemStream(aio::InputStream stream) : stream_(std::move(stream)) {}
  base::Result<void> start() override { return stream_.start(); }

 private:
  aio::InputStream stream_;
};

class SystemAudioInput : public AudioInput {
 public:
  base::Result<std::vector<InputDevice>> devices() override { return aio::input_devices(); }
  std::optional<InputDevice> default_device() override { return aio::default_input_device(); }
  base::Result<InputConfig> default_config(const InputDevice& device) override {
    return aio::default_input_config(device);
  }
  base::Result<std::unique_ptr<Stream>> build_stream(const InputDevice& device, const InputConfig& config,
                                                     aio::RawCaptureCallback data,
                                                     aio::StreamErrorCallback error) override {
    auto stream = aio::InputStream::build(device, config, std::move(data), std::move(error));
    if (!stream) return base::fail(stream.error());
    return std::unique_ptr<Stream>(std::make_unique<SystemStream>(std::move(*stream)));
  }
};

// ---- the override ----

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
// The reference may be used only while override_mutex is held; input_device_override copies the
// value out under the lock.
std::optional<std::string>& override_cell() {
  static std::optional<std::string> cell;
  return cell;
}

}  // namespace

std::optional<std::string> input_device_override() {
  std::lock_guard lock(override_mutex());
  return override_cell();
}

// Lives until the process exits, as the capture thread needs: it keeps its AudioInput by
// reference.
AudioInput& system_audio_input() {
  static SystemAudioInput input;
  return input;
}

void set_input_device_override(std::optional<std::string_view> name) {
  std::optional<std::string> value;
  // A blank name clears the override. The text is stored untrimmed, and select_input_device trims
  // it on use.
  if (name && !base::text::trim(*name).empty()) value = std::string(*name);
  std::lock_guard lock(override_mutex());
  override_cell() = std::move(value);
}

// The override wins over the variable, and the default device is used when the chosen text is
// blank or absent. Otherwise the first device whose lower-cased name contains the text is taken:
// "usb" finds "USB Audio".
CaptureResult<InputDevice> select_input_device(AudioInput& input, const platform::shell::EnvLookup& env) {
  auto wanted_text = input_device_override();
  // A saved choice that matches nothing does not fall back to the variable.
  if (!wanted_text) {
    auto variable = env("TAVILUNE_INPUT_DEVICE");
    // A value that is not UTF-8 counts as unset.
    if (variable && base::text::is_valid_utf8(*variable)) wanted_text = std::move(variable);
  }
  std::string wanted;
  if (wanted_text) wanted = base::text::to_lowercase(base::text::trim(*wanted_text));
  if (wanted.empty()) {
    auto device = input.default_device();
    if (!device) return std::unexpected(capture_error(CaptureError::Kind::NoInputDevice));
    return *device;
  }
  auto devices = input.devices();
  if (!devices) return std::unexpected(capture_error(CaptureError::Kind::EnumerateDevices, devices.error()));
  for (auto& device : *devices) {
    if (!device.name) continue;
    if (base::text::to_lowercase(*device.name).find(wanted) != std::string::npos) return device;
  }
  // The error carries the trimmed, lower-cased text that was searched for.
  return std::unexpected(capture_error(CaptureError::Kind::DeviceNotFound, wanted));
}

// A selected device without a name is reported as NoInputDevice, even though it could be recorded
// from.
CaptureResult<std::string> get_input_device_name(AudioInput& input, const platform::shell::EnvLookup& env) {
  auto device = select_input_device(input, env);
  if (!device) return std::unexpected(device.error());
  if (!device->name) return std::unexpected(capture_error(CaptureError::Kind::NoInputDevice));
  return *device->name;
}

// A failed enumeration gives an empty list, the same as having no named devices.
std::vector<std::string> list_input_devices(AudioInput& input) {
  std::vector<std::string> names;
  auto devices = input.devices();
  if (!devices) return names;
  for (auto& device : *devices)
    if (device.name) names.push_back(std::move(*device.name));
  return names;
}

// ---- switches ----

std::atomic<bool>& mic_switch() {
  static std::atomic<bool> on{true};
  return on;
}
std::atomic<bool>& push_to_talk_switch() {
  static std::atomic<bool> on{false};
  return on;
}

namespace {
std::atomic<bool> g_talk_held{false};
// In talk_clock_ms time; 0 until the key is first released.
std::atomic<std::uint64_t> g_talk_released_ms{0};
}  // namespace

std::uint64_t talk_clock_ms() {
  // The first call sets the zero point. Release times and the poll's current time must both come
  // from this clock to be comparable.
  static const auto zero = std::chrono::steady_clock::now();  // fixed once, thread-safely
  auto since = std::chrono::steady_clock::now() - zero;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void set_talk_pressed(bool held) {
  bool was = g_talk_held.exchange(held);
  // Only the step from held to released stamps the time, so repeated release reports do not
  // prolong the grace period.
  if (held || !was) return;
  g_talk_released_ms.store(talk_clock_ms());
}
bool talk_key_held() { return g_talk_held.load(); }
std::uint64_t talk_released_ms() { return g_talk_released_ms.load(); }

// ---- conversion ----

void append_converted(std::vector<float>& out, SampleFormat format, std::span<const std::byte> block) {
  // The first argument only carries the sample type S; its value is unused.
  auto convert = [&]<class S>(S, auto&& f) {
    // An incomplete last sample is left out: 7 bytes of 16-bit sound give 3 samples.
    std::size_t n = block.size() / sizeof(S);
    std::size_t at = out.size();
    out.resize(at + n);
    for (std::size_t i = 0; i < n; ++i) {
      S x;
      // Copied because the byte block need not be aligned for S.
      std::memcpy(&x, block.data() + i * sizeof(S), sizeof(S));
      out[at + i] = f(x);
    }
  };
  switch (format) {
    // A NaN from the device is silence: it would spoil every level it enters,
    // the calibrated threshold included.
    case SampleFormat::F32: convert(float{}, [](float x) { return std::isnan(x) ? 0.0f : x; }); break;
    case SampleFormat::I16:
      convert(std::int16_t{}, [](std::int16_t x) { return static_cast<float>(x) / 32767.0f; });
      break;
    case SampleFormat::U16:
      // Maps 0 to -1 and 65535 to 1, with silence near 32768.
      convert(std::uint16_t{}, [](std::uint16_t x) { return static_cast<float>(x) / 65535.0f * 2.0f - 1.0f; });
      break;
    default: break;  // never built for other formats
  }
}

std::vector<float> downmix_to_mono(std::span<const float> samples, unsigned channels) {
  // Zero channels are treated as mono too, which keeps the loop's step from being 0.
  if (channels <= 1) return {samples.begin(), samples.end()};
  std::vector<float> out;
  out.reserve((samples.size() + channels - 1) / channels);
  const float divisor = static_cast<float>(channels);
  for (std::size_t at = 0; at < samples.size(); at += channels) {
    float sum = 0.0f;
    std::size_t end = std::min(samples.size(), at + channels);
    for (std::size_t i = at; i < end; ++i) sum += samples[i];
    // An incomplete last frame is still divided by the full channel count: five stereo samples
    // give three results, the last being half of the fifth sample.
    out.push_back(sum / divisor);
  }
  return out;
}

// Linear interpolation between neighbouring samples. At 48000 Hz the ratio is 3, so 4800 samples
// become 1600; at 44100 Hz output 1 lies at position 2.75625, between samples 2 and 3. The rate
// must not be 0, which open_microphone refuses.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
  const std::size_t n = samples.size();
  if (n == 0) return {};
  if (rate == 16000) return {samples.begin(), samples.end()};
  const double ratio = static_cast<double>(rate) / 16000.0;
  const double length = static_cast<double>(n) / ratio;
  const std::size_t m = length > 0 ? static_cast<std::size_t>(length) : 0;
  std::vector<float> out(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const auto j = static_cast<std::size_t>(pos);
    const float a = j < n ? samples[j] : 0.0f;
    // The last sample has no right neighbour and is held instead.
    const float b = j + 1 < n ? samples[j + 1] : a;
    const auto frac = static_cast<float>(pos - static_cast<double>(j));
    out[i] = (b - a) * frac + a;
  }
  return out;
}

std::vector<float> SampleBuffer::take() {
  std::vector<float> taken;
  std::lock_guard lock(mutex);
  // Swapping keeps the lock short, so the device callback is not held up while the samples are
  // processed.
  taken.swap(samples);
  return taken;
}

aio::RawCaptureCallback make_data_callback(SampleFormat format, std::shared_ptr<SampleBuffer> buffer) {
  // The callback shares ownership of the buffer, so the samples have a place to go for as long as
  // the stream can call it.
  return [format, buffer = std::move(buffer)](std::span<const std::byte> block) {
    std::lock_guard lock(buffer->mutex);
    append_converted(buffer->samples, format, block);
  };
}

void report_stream_error(std::string_view text) { base::log("", "audio input stream error: {}", text); }

// ---- the channel ----

bool VoiceChannel::send(VoiceInput message) {
  {
    std::lock_guard lock(mutex_);
    // False tells the capture loop that the voice thread's receiver is gone; the message is
    // dropped.
    if (!receiver_open_) return false;
    queue_.push_back(std::move(message));
  }
  // Notified after unlocking, so the woken reader does not run straight into a held mutex.
  ready_.notify_one();
  return true;
}

std::optional<VoiceInput> VoiceChannel::recv() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !queue_.empty() || !sender_open_; });
  // Messages queued before the sender closed are still delivered; none comes only once the queue
  // is empty.
  if (queue_.empty()) return std::nullopt;
  auto message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

void VoiceChannel::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_open_ = false;
  }
  // Wakes a recv that waits on an empty queue, which would otherwise never return.
  ready_.notify_all();
}

void VoiceChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_open_ = false;
  queue_.clear();
}

// Runs when the voice thread's body is done with its receiver, also when it leaves early; the next
// send then fails and the capture loop ends.
VoiceReceiver::~VoiceReceiver() {
  if (channel_) channel_->close_receiver();
}
std::optional<VoiceInput> VoiceReceiver::recv() { return channel_->recv(); }

// ---- detection settings ----

VadSettings read_vad_settings(const platform::shell::EnvLookup& env) {
  VadSettings settings;
  // The variable's presence is enough, whatever its value.
  settings.debug = env("TAVILUNE_VAD_DEBUG").has_value();
  auto text = env("TAVILUNE_VAD_THRESHOLD");
  if (!text || !base::text::is_valid_utf8(*text)) return settings;
  // Any readable value turns calibration off, even one that is not a valid number; the default
  // threshold then stays.
  settings.calibrate = false;
  // The whole text must be the number: no spaces around it.
  std::string_view digits = *text;
  // from_chars takes no leading plus, so "+0.02" is read as "0.02", while "+-1" is left whole to
  // fail.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
  float value = 0.0f;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc() && end == digits.data() + digits.size() && value > 0.0f) settings.threshold = value;
  return settings;
}

// Root mean square, so loudness does not depend on the chunk's length: samples 0.3 and -0.4 give
// about 0.354.
float chunk_level(std::span<const float> chunk) {
  if (chunk.empty()) return 0.0f;
  float sum = 0.0f;
  for (float x : chunk) sum += x * x;
  return std::sqrt(sum / static_cast<float>(chunk.size()));
}

// ---- the per-poll step ----

namespace {
// These limits count polls, each bringing about 100 ms of sound: up to 0.6 s kept from before the
// start, two loud chunks to begin, 0.7 s of quiet to end, about 10 s at most, and 1.5 s of
// calibration.
constexpr std::size_t kPreRollChunks = 6;
constexpr unsigned kStartChunks = 2;
constexpr unsigned kEndQuietChunks = 7;
constexpr std::uint32_t kMaxUtteranceChunks = 100;
constexpr std::size_t kCalibrationChunks = 15;
// After the key is released, sound is still accepted for this long, so the end of a phrase is not
// cut off.
constexpr std::uint64_t kTalkGraceMs = 700;
}  // namespace

CaptureSegmenter::CaptureSegmenter(VadSettings settings, std::unique_ptr<NeuralDetector> neural)
    : threshold_(settings.threshold),
      calibrating_(settings.calibrate),
      debug_(settings.debug),
      neural_(std::move(neural)) {}

// Forgets a half-collected utterance and the pre-roll, so sound from before a closed gate cannot
// join what follows. The threshold and the calibration levels are kept.
void CaptureSegmenter::reset() {
  if (neural_) neural_->reset();
  pre_roll_.clear();
  utterance_samples_.clear();
  loud_run_ = quiet_run_ = 0;
  utterance_chunks_ = 0;
  in_speech_ = speech_announced_ = false;
}

// Handles one chunk. A closed gate discards the chunk together with anything collected so far;
// otherwise the neural detector decides if there is one, else the energy rule.
std::vector<VoiceInput> CaptureSegmenter::poll(std::vector<float> captured, const InputConfig& config,
                                               const PollGates& gates) {
  std::vector<VoiceInput> out;
  // Nothing captured is not silence: the state and the quiet count stay as they are.
  if (captured.empty()) return out;
  if (!gates.mic_on) {
    reset();
    return out;
  }
  if (gates.push_to_talk && !gates.talk_held) {
    std::uint64_t now = gates.now_ms();
    // Guards the unsigned subtraction against a release stamp later than now.
    std::uint64_t since = now > gates.released_ms ? now - gates.released_ms : 0;
    // Released at 10000, a poll at 10650 still goes through and one at 10700 resets.
    if (since >= kTalkGraceMs) {
      reset();
      return out;
    }
  }
  auto chunk = resample_to_16k(downmix_to_mono(captured, config.channels), config.sample_rate);
  if (gates.voice_busy) {
    reset();
    return out;
  }
  const bool want_level = debug_ || (calibrating_ && calibration_levels_.size() < kCalibrationChunks);
  if (want_level) {
    float level = chunk_level(chunk);
    if (debug_) base::log("[vad] ", "rms={:.4f}", level);
    if (calibrating_ && calibration_levels_.size() < kCalibrationChunks) {
      calibration_levels_.push_back(level);
      if (calibration_levels_.size() == kCalibrationChunks) {
        auto sorted = calibration_levels_;
        std::sort(sorted.begin(), sorted.end());
        // The fourth-lowest of 15 levels stands for the room's noise, so speech during calibration
        // hardly raises it. A level of 0.004 gives 0.02; 0.001 gives 0.005, raised to 0.012; 0.02
        // gives 0.1, lowered to 0.05.
        threshold_ = std::clamp(sorted[3] * 5.0f, 0.012f, 0.05f);
        base::log("[vad] ", "automatically calibrated threshold={:.4f}", threshold_);
      }
    }
  }
  if (neural_) {
    neural_->accept(chunk);
    bool speech = neural_->detected();
    // Announced once per stretch of speech, and pushed before any utterance from the same chunk.
    if (speech && !speech_announced_) out.push_back(VoiceInput{VoiceInput::Kind::SpeechStarted, {}});
    if (auto segment = neural_->take_segment()) {
      if (!segment->empty()) out.push_back(VoiceInput{VoiceInput::Kind::Utterance, std::move(*segment)});
      // Cleared even if the detector still hears speech, so that what follows a finished segment
      // is announced anew.
      speech_announced_ = false;
    } else {
      speech_announced_ = speech;
    }
    return out;
  }
  energy(std::move(chunk), out);
  return out;
}

// Waits for two loud chunks in a row, then collects until seven quiet ones in a row or the length
// limit. The chunk that ends an utterance is part of it.
void CaptureSegmenter::energy(std::vector<float> chunk, std::vector<VoiceInput>& out) {
  const bool loud = chunk_level(chunk) > threshold_;
  if (!in_speech_) {
    if (!loud) {
      loud_run_ = 0;
    } else if (++loud_run_ >= kStartChunks) {
      utterance_samples_.clear();
      // The pre-roll already holds the first loud chunk, along with up to five chunks before it,
      // so a soft beginning of the first word is kept.
      for (auto& held : pre_roll_) utterance_samples_.insert(utterance_samples_.end(), held.begin(), held.end());
      pre_roll_.clear();
      utterance_samples_.insert(utterance_samples_.end(), chunk.begin(), chunk.end());
      out.push_back(VoiceInput{VoiceInput::Kind::SpeechStarted, {}});
      quiet_run_ = 0;
      // Counts the two loud chunks but not the earlier pre-roll, so an utterance can hold up to
      // 105 chunks.
      utterance_chunks_ = kStartChunks;
      in_speech_ = true;
      return;
    } else {
      quiet_run_ = 0;
    }
    if (pre_roll_.size() == kPreRollChunks) pre_roll_.pop_front();
    pre_roll_.push_back(std::move(chunk));
    return;
  }
  if (loud) {
    ++loud_run_;
    quiet_run_ = 0;
  } else {
    loud_run_ = 0;
    // One loud chunk sets the count back to 0, so short pauses do not split an utterance.
    if (++quiet_run_ >= kEndQuietChunks) {
      finish(std::move(chunk), out);
      return;
    }
  }
  count(std::move(chunk), out);
}

void CaptureSegmenter::count(std::vector<float> chunk, std::vector<VoiceInput>& out) {
  // Ends the utterance even in the middle of speech; two more loud chunks are then needed to start
  // another.
  if (++utterance_chunks_ >= kMaxUtteranceChunks) {
    finish(std::move(chunk), out);
    return;
  }
  utterance_samples_.insert(utterance_samples_.end(), chunk.begin(), chunk.end());
}

void CaptureSegmenter::finish(std::vector<float> chunk, std::vector<VoiceInput>& out) {
  utterance_samples_.insert(utterance_samples_.end(), chunk.begin(), chunk.end());
  std::vector<float> samples;
  // The swap hands the samples over and leaves the member empty for the next utterance.
  samples.swap(utterance_samples_);
  if (!samples.empty()) out.push_back(VoiceInput{VoiceInput::Kind::Utterance, std::move(samples)});
  loud_run_ = quiet_run_ = 0;
  utterance_chunks_ = 0;
  in_speech_ = false;
}

// ---- the capture thread ----

fs::path resolve_vad_model_path(const fs::path& base, const base::Result<fs::path>& resource_dir) {
  auto candidate = base / std::string(kVadModelPath);
  std::error_code ec;
  // With the error code a failed lookup counts as missing and does not throw.
  if (fs::is_regular_file(candidate, ec)) return candidate;
  // Not checked for existence, and neither is the fallback below, so the returned path may name no
  // file.
  if (resource_dir) return *resource_dir / std::string(kVadModelPath);
  return candidate;
}

CaptureResult<detail::OpenStream> detail::open_microphone(AudioInput& input, bool announce) {
  using K = CaptureError::Kind;
  auto device = select_input_device(input);
  if (!device) return std::unexpected(device.error());
  if (announce) base::log("[voice] ", "input device: {}", device->name.value_or("unknown"));
  auto config = input.default_config(*device);
  if (!config) return std::unexpected(capture_error(K::DefaultConfig, config.error()));
  // A rate of 0 would make every chunk empty after a division by zero.
  if (config->sample_rate == 0)
    return std::unexpected(capture_error(K::DefaultConfig, aio::backend_error_text("sample rate 0")));
  // These are the formats append_converted handles; with another one the buffer would stay empty
  // without an error.
  if (config->format != SampleFormat::I16 && config->format != SampleFormat::U16 &&
      config->format != SampleFormat::F32)
    return std::unexpected(
        capture_error(K::UnsupportedSampleFormat, std::string(aio::sample_format_name(config->format))));
  auto buffer = std::make_shared<SampleBuffer>();
  auto stream = input.build_stream(*device, *config, make_data_callback(config->format, buffer), report_stream_error);
  if (!stream) return std::unexpected(capture_error(K::BuildStream, stream.error()));
  if (auto started = (*stream)->start(); !started)
    return std::unexpected(capture_error(K::StartStream, started.error()));
  return detail::OpenStream{std::move(*stream), std::move(buffer), *config};
}

namespace {

using Report = std::promise<std::optional<CaptureError>>;

// Body of the capture thread. It starts the voice thread first, then opens the microphone, reports
// the outcome once, and polls until it is told to stop or the receiver is gone.
void run_capture_loop(VoiceThreadBody voice_thread, std::shared_ptr<Report> report_cell,
                      std::optional<fs::path> model_path, std::shared_ptr<std::atomic<bool>> capture_stop,
                      AudioInput& input) {
  // Held here so that a failure anywhere in this body closes the report.
  auto report = std::move(*report_cell);
  report_cell.reset();

  auto voice_busy = std::make_shared<std::atomic<bool>>(false);
  auto channel = std::make_shared<VoiceChannel>();
  auto voice = base::spawn_thread("", base::kDefaultStack,
                                  [body = std::move(voice_thread), channel, voice_busy]() mutable {
                                    body(VoiceReceiver(channel), voice_busy);
                                  });
  if (!voice) {
    channel->close_sender();
    // Leaving without a report breaks the promise, which spawn_capture_thread turns into
    // NoInputDevice.
    return;
  }

  auto opened = detail::open_microphone(input, true);
  if (!opened) {
    report.set_value(opened.error());
    // Detached, so a slow voice body cannot hold this thread; closing the sender lets its recv
    // return none.
    voice->detach();
    channel->close_sender();
    return;
  }
  // Reported before the detector is created, so the caller does not wait for that.
  report.set_value(std::nullopt);

  CaptureSegmenter segmenter(read_vad_settings(), create_neural_detector(model_path));
  while (!capture_stop->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PollGates gates{
        .mic_on = mic_switch().load(),
        .push_to_talk = push_to_talk_switch().load(),
        .talk_held = talk_key_held(),
        .released_ms = talk_released_ms(),
        .now_ms = talk_clock_ms,
        .voice_busy = voice_busy->load(),
    };
    bool gone = false;
    for (auto& message : segmenter.poll(opened->buffer->take(), opened->config, gates)) {
      // Raised before sending: the voice thread could otherwise be done with the utterance before
      // the flag went up.
      if (message.kind == VoiceInput::Kind::Utterance) voice_busy->exchange(true);
      if (!channel->send(std::move(message))) {
        gone = true;
        break;
      }
    }
    if (gone) break;
  }
  // The device is let go before the join, which lasts until the voice thread has dealt with what
  // is still queued.
  opened->stream.reset();
  channel->close_sender();
  voice->join();
}

}  // namespace

CaptureHandle::CaptureHandle(std::shared_ptr<std::atomic<bool>> stop, base::Thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    // Stops and joins the thread held so far before another takes its place.
    release();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { release(); }

// Blocks until the capture loop sees the flag, after at most one sleep and poll, and until the
// voice thread it joins has ended. On an emptied handle it does nothing.
void CaptureHandle::release() {
  if (stop_) stop_->exchange(true);
  if (thread_.joinable()) thread_.join();
  stop_.reset();
}

// Waits for the microphone's outcome, so a returned handle means that the stream has started. The
// input must outlive the thread, which refers to it.
CaptureResult<CaptureHandle> spawn_capture_thread(std::optional<fs::path> model_path, VoiceThreadBody voice_thread,
                                                  AudioInput& input) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto report = std::make_shared<Report>();
  auto outcome = report->get_future();
  auto thread = base::spawn_thread(
      "", base::kDefaultStack,
      [voice_thread = std::move(voice_thread), report, model_path = std::move(model_path), stop, &input]() mutable {
        run_capture_loop(std::move(voice_thread), std::move(report), std::move(model_path), stop, input);
      });
  if (!thread) base::panic(fmt::format("spawning the capture thread: {}", thread.error()));
  // Leaves the promise to the thread alone; a copy kept here could make get() wait forever if the
  // thread ended before taking it.
  report.reset();

  std::optional<CaptureError> failure;
  try {
    failure = outcome.get();
  } catch (const std::future_error&) {
    // The thread ended before it reported.
    thread->join();
    return std::unexpected(capture_error(CaptureError::Kind::NoInputDevice));
  }
  if (failure) {
    // The report is already in, so the thread is left to finish by itself.
    thread->detach();
    return std::unexpected(std::move(*failure));
  }
  return CaptureHandle(std::move(stop), std::move(*thread));
}

// ---- the voice recording ----

std::int16_t wav_sample(float x) {
  // NaN passes the clamp unchanged, and converting it is undefined.
  if (std::isnan(x)) return 0;
  // Truncates toward zero: 0.5 gives 16383, and -1 gives -32767, so the lowest 16-bit value does
  // not occur.
  return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

base::Result<void> detail::write_wav_with(const fs::path& path, std::span<const float> samples, bool exclusive) {
  // Exclusive creation fails if the path already exists, even as a symbolic link; otherwise an
  // existing file is emptied. Mode 0600 gives a new file to its owner alone.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL | O_NOFOLLOW : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0600);
  std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (!file) {
    // Saved first, because close may overwrite errno. After a successful fdopen the descriptor
    // belongs to the stream, and fclose closes it.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return base::fail(fmt::format("{}: {}", path.string(), std::strerror(error)));
  }
  char buffer[8192];
  // Must come before the first write, and the buffer must live until fclose.
  std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
  // Writes the lowest byte first, as WAV requires, whatever the machine's own byte order.
  auto put32 = [](unsigned char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
  };
  auto put16 = [](unsigned char* at, std::uint16_t v) {
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  unsigned char header[44];
  std::memcpy(header, "RIFF", 4);
  // The size excludes the 8 bytes before its end: 16000 samples are 32000 data bytes, so 32036 is
  // written.
  put32(header + 4, 36 + data_bytes);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put32(header + 16, 16);
  put16(header + 20, 1);
  put16(header + 22, 1);
  put32(header + 24, 16000);
  // Bytes per second: 16000 samples of 2 bytes, one channel.
  put32(header + 28, 32000);
  put16(header + 32, 2);
  put16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  put32(header + 40, data_bytes);
  bool good = std::fwrite(header, 1, sizeof header, file) == sizeof header;
  for (std::size_t i = 0; good && i < samples.size(); ++i) {
    unsigned char bytes[2];
    put16(bytes, static_cast<std::uint16_t>(wav_sample(samples[i])));
    good = std::fwrite(bytes, 1, 2, file) == 2;
  }
  int saved = errno;
  // Closing flushes the last buffered bytes, so a full disk may show only here. An earlier error
  // keeps its own errno, and a failed write leaves the partial file in place.
  if (std::fclose(file) != 0 && good) {
    good = false;
    saved = errno;
  }
  if (!good) return base::fail(fmt::format("{}: {}", path.string(), std::strerror(saved)));
  return base::ok();
}

base::Result<void> write_voice_wav(const fs::path& path, std::span<const float> samples) {
  return detail::write_wav_with(path, samples, false);
}

}  // namespace voice_core
