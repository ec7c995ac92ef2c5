#include "platform/audio_io.hpp"

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace platform::audio_io {
namespace {

// SDL's audio calls are not safe to run concurrently; SDL also counts
// subsystem initialisations, so every user holds one for its lifetime.
std::mutex& sdl_mutex() {
  static std::mutex m;
  return m;
}

// SDL keeps its error text in storage of the calling thread that it frees
// only for threads it made itself; every call into SDL from one of ours lets
// go of that storage on the way out (the text has been read by then).
struct ThreadStorageRelease {
  ThreadStorageRelease() = default;
  ThreadStorageRelease(const ThreadStorageRelease&) = delete;
  ThreadStorageRelease& operator=(const ThreadStorageRelease&) = delete;
  ~ThreadStorageRelease() { SDL_TLSCleanup(); }
};

std::string sdl_error(const char* what) {
  const char* e = SDL_GetError();
  return fmt::format("{}: {}", what, (e && *e) ? e : "unknown SDL error");
}

class SdlAudio {
 public:
  static base::Result<SdlAudio> init() {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return base::fail(sdl_error("starting audio"));
    return SdlAudio();
  }
  SdlAudio(SdlAudio&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  SdlAudio& operator=(SdlAudio&&) = delete;
  ~SdlAudio() {
    if (held_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }

 private:
  SdlAudio() = default;
  bool held_ = true;
};

base::Result<std::vector<std::string>> device_names(bool capture) {
  std::lock_guard lock(sdl_mutex());
  ThreadStorageRelease release;
  auto audio = SdlAudio::init();
  if (!audio) return base::fail(audio.error());
  std::vector<std::string> names;
  int n = SDL_GetNumAudioDevices(capture ? 1 : 0);
  for (int i = 0; i < n; ++i) {
    if (const char* name = SDL_GetAudioDeviceName(i, capture ? 1 : 0)) names.emplace_back(name);
  }
  return names;
}

// What the device would like: its own rate and channel count when the driver
// tells them, else a common stereo format that SDL may still change.
SDL_AudioSpec wanted_spec(const std::optional<std::string>& name, bool capture) {
  SDL_AudioSpec known{};
  bool have = false;
  if (!name) {
    char* default_name = nullptr;
    have = SDL_GetDefaultAudioInfo(&default_name, &known, capture ? 1 : 0) == 0;
    SDL_free(default_name);
  } else {
    int n = SDL_GetNumAudioDevices(capture ? 1 : 0);
    for (int i = 0; i < n && !have; ++i) {
      const char* listed = SDL_GetAudioDeviceName(i, capture ? 1 : 0);
      if (listed && *name == listed) have = SDL_GetAudioDeviceSpec(i, capture ? 1 : 0, &known) == 0;
    }
  }
  SDL_AudioSpec want{};
  want.freq = have && known.freq > 0 ? known.freq : 48000;
  want.channels = have && known.channels > 0 ? known.channels : 2;
  want.format = AUDIO_F32SYS;
  // About 20 ms per callback: short enough for quick pauses, long enough for
  // desktop sound servers.
  Uint16 samples = 256;
  while (samples < 4096 && samples * 50 < want.freq) samples *= 2;
  want.samples = samples;
  return want;
}

}  // namespace

// One open SDL device, for either direction.
struct DeviceCore {
  std::optional<SdlAudio> audio;
  SDL_AudioDeviceID id = 0;
  DeviceFormat format;
  PullCallback pull;
  CaptureCallback push;

  static void on_audio(void* userdata, Uint8* stream, int len) {
    auto* self = static_cast<DeviceCore*>(userdata);
    std::span<float> samples(reinterpret_cast<float*>(stream), static_cast<std::size_t>(len) / sizeof(float));
    if (self->pull) {
      self->pull(samples);
    } else if (self->push) {
      self->push(samples);
    }
  }

  base::Result<void> open(const std::optional<std::string>& name, bool capture,
                          std::optional<DeviceFormat> exact = std::nullopt) {
    std::lock_guard lock(sdl_mutex());
    ThreadStorageRelease release;
    auto init = SdlAudio::init();
    if (!init) return base::fail(init.error());
    audio.emplace(std::move(*init));
    SDL_AudioSpec want = wanted_spec(name, capture);
    if (exact) {
      want.freq = static_cast<int>(exact->sample_rate);
      want.channels = static_cast<Uint8>(exact->channels);
    }
    want.callback = &DeviceCore::on_audio;
    want.userdata = this;
    SDL_AudioSpec have{};
    id = SDL_OpenAudioDevice(name ? name->c_str() : nullptr, capture ? 1 : 0, &want, &have,
                             exact ? 0 : SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (id == 0) {
      std::string text = sdl_error(capture ? "opening capture device" : "opening output device");
      audio.reset();
      return base::fail(std::move(text));
    }
    format = DeviceFormat{static_cast<std::uint32_t>(have.freq), have.channels};
    SDL_PauseAudioDevice(id, 0);
    return base::ok();
  }

  ~DeviceCore() {
    if (id == 0) return;
    std::lock_guard lock(sdl_mutex());
    ThreadStorageRelease release;
    // Waits for the device thread, so the callback is never called again.
    SDL_CloseAudioDevice(id);
    audio.reset();
  }
};

struct OutputDevice::Impl : DeviceCore {};
struct CaptureDevice::Impl : DeviceCore {};

base::Result<std::vector<std::string>> output_device_names() { return device_names(false); }
base::Result<std::vector<std::string>> capture_device_names() { return device_names(true); }

base::Result<OutputDevice> OutputDevice::open(const std::optional<std::string>& name, PullCallback pull,
                                              std::optional<DeviceFormat> exact) {
  auto impl = std::make_unique<Impl>();
  impl->pull = std::move(pull);
  if (auto r = impl->open(name, false, exact); !r) return base::fail(r.error());
  return OutputDevice(std::move(impl));
}
OutputDevice::OutputDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutputDevice::OutputDevice(OutputDevice&&) noexcept = default;
OutputDevice& OutputDevice::operator=(OutputDevice&&) noexcept = default;
OutputDevice::~OutputDevice() = default;
DeviceFormat OutputDevice::format() const { return impl_->format; }

base::Result<CaptureDevice> CaptureDevice::open(const std::optional<std::string>& name, CaptureCallback push) {
  auto impl = std::make_unique<Impl>();
  impl->push = std::move(push);
  if (auto r = impl->open(name, true); !r) return base::fail(r.error());
  return CaptureDevice(std::move(impl));
}
CaptureDevice::CaptureDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CaptureDevice::CaptureDevice(CaptureDevice&&) noexcept = default;
CaptureDevice& CaptureDevice::operator=(CaptureDevice&&) noexcept = default;
CaptureDevice::~CaptureDevice() = default;
DeviceFormat CaptureDevice::format() const { return impl_->format; }

}  // namespace platform::audio_io
