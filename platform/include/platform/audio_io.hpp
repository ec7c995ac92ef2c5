#pragma once
// Sound devices over SDL2: playback and capture of interleaved 32-bit float
// samples at the device's own rate and channel count. SDL runs the device on a
// thread of its own and calls our callback there; the callback must not block.
// The driver follows SDL_AUDIODRIVER ("dummy" keeps real-time pace on machines
// without a sound card).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace platform::audio_io {

struct DeviceFormat {
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;
};

// Fills `out` (whole frames, interleaved) with the next samples to play.
// Runs on the device thread: must fill all of it, quickly, without blocking.
using PullCallback = std::function<void(std::span<float> out)>;
// Receives captured samples (whole frames, interleaved) on the device thread.
using CaptureCallback = std::function<void(std::span<const float> in)>;

// Names the driver lists. A driver that only has a default device lists none.
base::Result<std::vector<std::string>> output_device_names();
base::Result<std::vector<std::string>> capture_device_names();

// Gives the calling thread the priority the audio driver gives the thread
// that calls a playback device's callback (SDL's "time critical": the lowest
// nice value the system allows, through RealtimeKit where it runs): a thread
// that feeds a device must not be later than the device. False when the
// system allows none of it; the thread then runs as before.
bool raise_to_device_priority();

// An open playback device; it pulls from its callback until destroyed.
class OutputDevice {
 public:
  // No name: the system's default device. Fails with the driver's text when
  // no device can be opened. With `exact`, the callback is asked for that
  // rate and channel count whatever the device's own are (SDL converts).
  static base::Result<OutputDevice> open(const std::optional<std::string>& name, PullCallback pull,
                                         std::optional<DeviceFormat> exact = std::nullopt);

  OutputDevice(OutputDevice&&) noexcept;
  OutputDevice& operator=(OutputDevice&&) noexcept;
  ~OutputDevice();  // stops the device; the callback is not called afterwards

  DeviceFormat format() const;

  struct Impl;

 private:
  explicit OutputDevice(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An open recording device; it pushes into its callback until destroyed.
class CaptureDevice {
 public:
  static base::Result<CaptureDevice> open(const std::optional<std::string>& name, CaptureCallback push);

  CaptureDevice(CaptureDevice&&) noexcept;
  CaptureDevice& operator=(CaptureDevice&&) noexcept;
  ~CaptureDevice();

  DeviceFormat format() const;

  struct Impl;

 private:
  explicit CaptureDevice(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- microphone input in the device's own sample format ----
// The capture side of the voice assistant opens a device in exactly the
// format the device reports and converts the samples itself.

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", … "F64".
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::I16;
  friend bool operator==(const InputConfig&, const InputConfig&) = default;
};

// The texts our audio layer gives after a failed step's own prefix.
inline constexpr std::string_view kDeviceGoneText =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kStreamDeviceGoneText = "the device associated with the stream is no longer available";
std::string backend_error_text(std::string_view detail);  // "A backend-specific error has occurred: {}"

// One capture device as the driver lists it. `name` is none when the driver
// cannot say it.
struct InputDevice {
  int index = 0;
  std::optional<std::string> name;
};

// The capture devices in the driver's order; a driver that cannot list them
// fails with backend_error_text.
base::Result<std::vector<InputDevice>> input_devices();
// The system's default capture device: the listed one the driver names as
// its default, else the first listed one; none when nothing is listed.
std::optional<InputDevice> default_input_device();
// The rule behind it: the first device named `default_name`, else the first.
std::optional<InputDevice> pick_default_input(const std::vector<InputDevice>& devices,
                                              const std::optional<std::string>& default_name);
// The device's own configuration. Where the driver cannot tell (SDL's dummy
// and disk drivers), 48 000 Hz, 2 channels, I16.
base::Result<InputConfig> default_input_config(const InputDevice& device);

// Receives captured blocks in the stream's own format on the device thread.
using RawCaptureCallback = std::function<void(std::span<const std::byte> block)>;
// Told, on the stream's watcher thread, that the running stream failed.
using StreamErrorCallback = std::function<void(std::string_view text)>;

class InputStream {
 public:
  // Opens the device in exactly `config`, paused. Failures carry our
  // platform texts (kDeviceGoneText, backend_error_text).
  static base::Result<InputStream> build(const InputDevice& device, const InputConfig& config,
                                         RawCaptureCallback data, StreamErrorCallback error);
  base::Result<void> start();

  InputStream(InputStream&&) noexcept;
  InputStream& operator=(InputStream&&) noexcept;
  ~InputStream();  // stops the stream; neither callback is called afterwards

  struct Impl;

 private:
  explicit InputStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio_io
