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

}  // namespace platform::audio_io
