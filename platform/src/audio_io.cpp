/*
 * Opens playback and capture devices through SDL and hands their audio to callbacks that SDL runs
 * on its own device thread. DeviceCore is the shared part: it owns one SDL device and one count on
 * the audio subsystem, and on_audio passes each buffer to the callback that is set. Output and
 * float capture start running as soon as they are opened, while InputStream is built paused in the
 * device's own sample format and runs after start, which also sets up a thread that notices a lost
 * device. Calls that list, open, query or close devices take one process-wide lock.
 */
#include "platform/audio_io.hpp"

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/thread.hpp"

namespace platform::audio_io {
namespace {

// SDL's audio calls are not safe to run concurrently; SDL also counts
// subsystem initialisations, so every user holds one for its lifetime.
std::mutex& sdl_mutex() {
  // Not recursive: code that runs with it held, such as wanted_spec and listed_input_devices, must
  // not lock it again.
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

// The message is copied into a new string, so it outlives the release of SDL's per-thread error
// storage. SDL gives an empty text when it has recorded no error, hence the fallback.
std::string sdl_error(const char* what) {
  const char* e = SDL_GetError();
  return fmt::format("{}: {}", what, (e && *e) ? e : "unknown SDL error");
}

// Holds one count on SDL's audio subsystem. Copies of the count would quit it too often, so the
// type can only be moved, and a moved-from object no longer quits anything.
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
  // Locals die in reverse order: the audio count is given back first, then the thread storage is
  // released, then the lock opens. Declaring them in another order would let SDL calls run outside
  // the lock or after the cleanup.
  std::lock_guard lock(sdl_mutex());
  ThreadStorageRelease release;
  auto audio = SdlAudio::init();
  if (!audio) return base::fail(audio.error());
  std::vector<std::string> names;
  // Asking for the count also makes SDL refresh its device list, which the name lookups below
  // read. A negative count skips the loop and gives an empty list, not an error.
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
    // SDL allocates the default device's name for the caller, so it is freed even though only the
    // format is of interest here.
    have = SDL_GetDefaultAudioInfo(&default_name, &known, capture ? 1 : 0) == 0;
    SDL_free(default_name);
  } else {
    int n = SDL_GetNumAudioDevices(capture ? 1 : 0);
    for (int i = 0; i < n && !have; ++i) {
      const char* listed = SDL_GetAudioDeviceName(i, capture ? 1 : 0);
      // Devices are matched by name, and the search ends at the first one whose format SDL can
      // tell. If none is found, the fallback values below apply.
      if (listed && *name == listed) have = SDL_GetAudioDeviceSpec(i, capture ? 1 : 0, &known) == 0;
    }
  }
  SDL_AudioSpec want{};
  want.freq = have && known.freq > 0 ? known.freq : 48000;
  want.channels = have && known.channels > 0 ? known.channels : 2;
  // Always float, whatever the device prefers, because on_audio reads the buffer as floats for
  // pull and push. SDL converts where the hardware differs.
  want.format = AUDIO_F32SYS;
  // About 20 ms per callback: short enough for quick pauses, long enough for
  // desktop sound servers.
  Uint16 samples = 256;
  while (samples < 4096 && samples * 50 < want.freq) samples *= 2;
  // A power of two between 256 and 4096 frames. At 48000 Hz, 256 and 512 frames are too short (512
  // * 50 = 25600), and 1024 * 50 = 51200 ends the loop, which is about 21 ms; at 16000 Hz the
  // result is 512.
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
  RawCaptureCallback raw_push;

  // Called by SDL on its device thread with len in bytes, not samples: 1024 stereo float frames
  // arrive as 8192 bytes and become a span of 2048 interleaved floats. The float view is used only
  // by pull and push, whose devices are opened as float; raw_push gets the bytes untouched.
  static void on_audio(void* userdata, Uint8* stream, int len) {
    auto* self = static_cast<DeviceCore*>(userdata);
    std::span<float> samples(reinterpret_cast<float*>(stream), static_cast<std::size_t>(len) / sizeof(float));
    if (self->pull) {
      self->pull(samples);
    } else if (self->push) {
      self->push(samples);
    } else if (self->raw_push) {
      self->raw_push(std::span<const std::byte>(reinterpret_cast<const std::byte*>(stream), static_cast<std::size_t>(len)));
    }
  }

  base::Result<void> open(const std::optional<std::string>& name, bool capture,
                          std::optional<DeviceFormat> exact = std::nullopt) {
    std::lock_guard lock(sdl_mutex());
    ThreadStorageRelease release;
    auto init = SdlAudio::init();
    if (!init) return base::fail(init.error());
    // Keeps the subsystem up for as long as the device is open; without it SDL could shut audio
    // down when the last other user leaves.
    audio.emplace(std::move(*init));
    SDL_AudioSpec want = wanted_spec(name, capture);
    if (exact) {
      want.freq = static_cast<int>(exact->sample_rate);
      want.channels = static_cast<Uint8>(exact->channels);
    }
    want.callback = &DeviceCore::on_audio;
    // Valid across moves of OutputDevice or CaptureDevice, because those move only a pointer to
    // the heap object.
    want.userdata = this;
    SDL_AudioSpec have{};
    // Without exact, SDL may answer with another rate or channel count, which the caller then
    // reads from format(). With exact, no change is allowed and SDL converts to the asked values.
    // The sample format may not change in either case, so the callbacks can count on float.
    id = SDL_OpenAudioDevice(name ? name->c_str() : nullptr, capture ? 1 : 0, &want, &have,
                             exact ? 0 : SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (id == 0) {
      // The text is taken before audio is quit, since later SDL calls may replace it. The reset
      // happens here, under the lock, because the destructor does nothing itself for id 0 and
      // would leave the quit to unlocked member destruction.
      std::string text = sdl_error(capture ? "opening capture device" : "opening output device");
      audio.reset();
      return base::fail(std::move(text));
    }
    format = DeviceFormat{static_cast<std::uint32_t>(have.freq), have.channels};
    // SDL opens devices paused. From this call on the callback can run, possibly before open has
    // returned to its caller.
    SDL_PauseAudioDevice(id, 0);
    return base::ok();
  }

  // Closes the device before giving up the audio count, both under the lock. Closing waits for a
  // running callback, so a callback that itself waits for this lock, for example by listing
  // devices, would deadlock.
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

// Acts on the calling thread and returns false when the system refuses the priority.
bool raise_to_device_priority() {
  // The same call SDL makes for the thread of its playback callback.
  return SDL_SetThreadPriority(SDL_THREAD_PRIORITY_TIME_CRITICAL) == 0;
}

base::Result<std::vector<std::string>> output_device_names() { return device_names(false); }
base::Result<std::vector<std::string>> capture_device_names() { return device_names(true); }

base::Result<OutputDevice> OutputDevice::open(const std::optional<std::string>& name, PullCallback pull,
                                              std::optional<DeviceFormat> exact) {
  auto impl = std::make_unique<Impl>();
  // Set before open, which starts the device thread.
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

// ---- microphone input in the device's own sample format ----

namespace {

struct FormatName {
  SampleFormat format;
  std::string_view name;
  SDL_AudioFormat sdl;  // 0: SDL cannot deliver it
};

// Looked up by format in both sample_format_name and InputStream::build. A format without a row is
// named "?" and is refused by build, just like a row whose sdl is 0.
constexpr FormatName kFormats[] = {
    {SampleFormat::I8, "I8", AUDIO_S8},     {SampleFormat::I16, "I16", AUDIO_S16SYS},
    {SampleFormat::I32, "I32", AUDIO_S32SYS}, {SampleFormat::I64, "I64", 0},
    {SampleFormat::U8, "U8", AUDIO_U8},     {SampleFormat::U16, "U16", AUDIO_U16SYS},
    {SampleFormat::U32, "U32", 0},          {SampleFormat::U64, "U64", 0},
    {SampleFormat::F32, "F32", AUDIO_F32SYS}, {SampleFormat::F64, "F64", 0},
};

std::optional<SampleFormat> from_sdl_format(SDL_AudioFormat f) {
  // Either byte order names the same sample kind; SDL swaps to ours.
  if (f == AUDIO_S8) return SampleFormat::I8;
  if (f == AUDIO_U8) return SampleFormat::U8;
  if (f == AUDIO_S16LSB || f == AUDIO_S16MSB) return SampleFormat::I16;
  if (f == AUDIO_U16LSB || f == AUDIO_U16MSB) return SampleFormat::U16;
  if (f == AUDIO_S32LSB || f == AUDIO_S32MSB) return SampleFormat::I32;
  if (f == AUDIO_F32LSB || f == AUDIO_F32MSB) return SampleFormat::F32;
  // default_input_config turns this into its "not supported" error.
  return std::nullopt;
}

std::string sdl_backend_error() {
  const char* e = SDL_GetError();
  return backend_error_text((e && *e) ? e : "unknown SDL error");
}

}  // namespace

std::string_view sample_format_name(SampleFormat format) {
  for (const auto& f : kFormats)
    if (f.format == format) return f.name;
  return "?";
}

std::string backend_error_text(std::string_view detail) {
  return fmt::format("A backend-specific error has occurred: {}", detail);
}

namespace {

// The SDL lock and one audio initialisation held.
base::Result<std::vector<InputDevice>> listed_input_devices() {
  int n = SDL_GetNumAudioDevices(1);
  if (n < 0) return base::fail(sdl_backend_error());
  std::vector<InputDevice> devices;
  for (int i = 0; i < n; ++i) {
    const char* name = SDL_GetAudioDeviceName(i, 1);
    devices.push_back(InputDevice{i, name ? std::optional<std::string>(name) : std::nullopt});
  }
  return devices;
}

}  // namespace

base::Result<std::vector<InputDevice>> input_devices() {
  std::lock_guard lock(sdl_mutex());
  ThreadStorageRelease release;
  auto audio = SdlAudio::init();
  if (!audio) return base::fail(backend_error_text(audio.error()));
  return listed_input_devices();
}

// The first device bearing the default's name wins; otherwise the first in the list. With devices
// A and B, a default of "B" picks B, while "C" or no name at all picks A. An empty list gives
// nothing.
std::optional<InputDevice> pick_default_input(const std::vector<InputDevice>& devices,
                                              const std::optional<std::string>& default_name) {
  if (default_name) {
    for (const auto& device : devices)
      if (device.name == default_name) return device;
  }
  if (devices.empty()) return std::nullopt;
  return devices.front();
}

std::optional<InputDevice> default_input_device() {
  std::optional<std::string> default_name;
  base::Result<std::vector<InputDevice>> devices = std::vector<InputDevice>{};
  {
    std::lock_guard lock(sdl_mutex());
    ThreadStorageRelease release;
    auto audio = SdlAudio::init();
    if (!audio) return std::nullopt;
    devices = listed_input_devices();
    // Sound servers name their default source; other drivers cannot say.
    char* name = nullptr;
    SDL_AudioSpec spec{};
    // Copied before SDL's own string is freed. A failed call leaves default_name empty, which
    // makes the first device the default.
    if (SDL_GetDefaultAudioInfo(&name, &spec, 1) == 0 && name) default_name = name;
    SDL_free(name);
  }
  if (!devices) return std::nullopt;
  return pick_default_input(*devices, default_name);
}

base::Result<InputConfig> default_input_config(const InputDevice& device) {
  std::lock_guard lock(sdl_mutex());
  ThreadStorageRelease release;
  auto audio = SdlAudio::init();
  if (!audio) return base::fail(backend_error_text(audio.error()));
  // Counting again refreshes SDL's list, so an index that now lies past the end means the device
  // has gone since it was listed.
  if (device.index >= SDL_GetNumAudioDevices(1)) return base::fail(std::string(kDeviceGoneText));
  SDL_AudioSpec spec{};
  if (SDL_GetAudioDeviceSpec(device.index, 1, &spec) != 0) return base::fail(sdl_backend_error());
  // Drivers that keep no device format (dummy, disk) answer all zeros.
  if (spec.freq == 0 && spec.channels == 0 && spec.format == 0) return InputConfig{48000, 2, SampleFormat::I16};
  auto format = from_sdl_format(spec.format);
  if (!format) return base::fail(std::string("The requested stream type is not supported by the device."));
  // A negative rate becomes 0, which InputStream::build refuses, rather than wrapping to a huge
  // unsigned number.
  return InputConfig{static_cast<std::uint32_t>(spec.freq < 0 ? 0 : spec.freq), spec.channels, *format};
}

struct InputStream::Impl : DeviceCore {
  StreamErrorCallback on_error;
  // Watches for the device going away: SDL then stops calling back without
  // telling the callback.
  std::mutex watch_mutex;
  std::condition_variable watch_wake;
  bool watch_stop = false;
  base::Thread watcher;

  // Runs on the watcher thread and looks at the device every 250 ms until told to stop. The SDL
  // lock is held just for the status call and not while on_error runs. watch_mutex is held during
  // on_error, so the handler must not destroy the stream: the destructor needs that mutex and
  // joins this thread.
  void watch() {
    std::unique_lock lock(watch_mutex);
    while (!watch_wake.wait_for(lock, std::chrono::milliseconds(250), [this] { return watch_stop; })) {
      SDL_AudioStatus status;
      {
        std::lock_guard sdl(sdl_mutex());
        ThreadStorageRelease release;
        status = SDL_GetAudioDeviceStatus(id);
      }
      // A paused device has a status of its own, so pausing is not taken for loss. The loss is
      // reported once, as the thread then ends.
      if (status == SDL_AUDIO_STOPPED) {
        if (on_error) on_error(kDeviceGoneText);
        return;
      }
    }
  }

  // Stops the watcher before the base destructor closes the device, because watch still uses id
  // and on_error. The flag is set under the mutex so that the wake-up cannot slip in between the
  // watcher's test and its wait.
  ~Impl() {
    {
      std::lock_guard lock(watch_mutex);
      watch_stop = true;
    }
    watch_wake.notify_all();
    if (watcher.joinable()) watcher.join();
  }
};

base::Result<InputStream> InputStream::build(const InputDevice& device, const InputConfig& config,
                                             RawCaptureCallback data, StreamErrorCallback error) {
  SDL_AudioFormat sdl_format = 0;
  for (const auto& f : kFormats)
    if (f.format == config.format) sdl_format = f.sdl;
  // Refused before SDL is touched. The channel limit also keeps the later narrowing to Uint8
  // exact.
  if (sdl_format == 0 || config.channels == 0 || config.channels > 8 || config.sample_rate == 0)
    return base::fail(std::string("The requested stream configuration is not supported by the device."));

  auto impl = std::make_unique<Impl>();
  impl->raw_push = std::move(data);
  impl->on_error = std::move(error);
  std::lock_guard lock(sdl_mutex());
  ThreadStorageRelease release;
  auto init = SdlAudio::init();
  if (!init) return base::fail(backend_error_text(init.error()));
  impl->audio.emplace(std::move(*init));
  const char* name = nullptr;
  if (device.index < SDL_GetNumAudioDevices(1)) name = SDL_GetAudioDeviceName(device.index, 1);
  // The index may point to another device since the list was made, so a known name must still
  // match. A missing name must not reach SDL_OpenAudioDevice, where null means the default device.
  if (!name || (device.name && *device.name != name)) {
    // impl was declared before the lock and so is destroyed after it opens; the count is given
    // back here while the lock is still held.
    impl->audio.reset();
    return base::fail(std::string(kDeviceGoneText));
  }
  SDL_AudioSpec want{};
  want.freq = static_cast<int>(config.sample_rate);
  want.channels = static_cast<Uint8>(config.channels);
  want.format = sdl_format;
  Uint16 samples = 256;
  while (samples < 4096 && samples * 50 < want.freq) samples *= 2;
  want.samples = samples;
  want.callback = &DeviceCore::on_audio;
  want.userdata = impl.get();
  SDL_AudioSpec have{};
  // No changes allowed: the callback gets exactly the asked format.
  impl->id = SDL_OpenAudioDevice(name, 1, &want, &have, 0);
  if (impl->id == 0) {
    std::string text = sdl_backend_error();
    impl->audio.reset();
    return base::fail(std::move(text));
  }
  // The asked values are the real ones, as SDL was allowed no changes. The device stays paused
  // until start.
  impl->format = DeviceFormat{config.sample_rate, config.channels};
  return InputStream(std::move(impl));
}

// May be called again on a running stream: unpausing twice does no harm, and the joinable watcher
// keeps a second one from being made. Without an error callback there is nobody to tell, so no
// watcher is made.
base::Result<void> InputStream::start() {
  {
    std::lock_guard lock(sdl_mutex());
    ThreadStorageRelease release;
    if (SDL_GetAudioDeviceStatus(impl_->id) == SDL_AUDIO_STOPPED)
      return base::fail(std::string(kStreamDeviceGoneText));
    SDL_PauseAudioDevice(impl_->id, 0);
  }
  if (!impl_->watcher.joinable() && impl_->on_error) {
    // The thread gets the Impl's address, not the InputStream's, so the stream can be moved while
    // it is being watched.
    auto watcher = base::spawn_thread("audio-in-watch", 256 * 1024, [impl = impl_.get()] { impl->watch(); });
    if (!watcher) return base::fail(backend_error_text(watcher.error()));
    impl_->watcher = std::move(*watcher);
  }
  return base::ok();
}

InputStream::InputStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InputStream::InputStream(InputStream&&) noexcept = default;
InputStream& InputStream::operator=(InputStream&&) noexcept = default;
InputStream::~InputStream() = default;

}  // namespace platform::audio_io
