#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "audio_engine/backend/output.hpp"
#include "platform/audio_io.hpp"

namespace audio_engine {
namespace {

// About 85 ms at 48 kHz: enough to ride over a late mixer turn, short enough
// that a pause is heard at once.
constexpr std::size_t kRingFrames = 4096;
// The mixer is only woken for a worthwhile amount of room.
constexpr std::size_t kMinRoomFrames = 256;

// One producer (the mixer), one consumer (the device callback), no locks.
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity) : buffer_(capacity) {}

  std::size_t room() const { return buffer_.size() - (head_.load() - tail_.load()); }

  void push(std::span<const float> samples) {
    std::size_t head = head_.load(std::memory_order_relaxed);
    std::size_t n = std::min(samples.size(), buffer_.size() - (head - tail_.load(std::memory_order_acquire)));
    std::size_t at = head % buffer_.size();
    std::size_t first = std::min(n, buffer_.size() - at);
    std::copy_n(samples.begin(), first, buffer_.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first), n - first, buffer_.begin());
    head_.store(head + n, std::memory_order_release);
  }

  // Fills `out` from the ring; what the ring lacks is silence.
  void pop(std::span<float> out) {
    std::size_t tail = tail_.load(std::memory_order_relaxed);
    std::size_t n = std::min(out.size(), head_.load(std::memory_order_acquire) - tail);
    std::size_t at = tail % buffer_.size();
    std::size_t first = std::min(n, buffer_.size() - at);
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(at), first, out.begin());
    std::copy_n(buffer_.begin(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0f);
    tail_.store(tail + n, std::memory_order_release);
  }

 private:
  std::vector<float> buffer_;
  std::atomic<std::size_t> head_{0};  // samples written, ever
  std::atomic<std::size_t> tail_{0};  // samples read, ever
};

class DeviceOutput final : public Output {
 public:
  static base::Result<std::unique_ptr<Output>> open() {
    std::unique_ptr<DeviceOutput> self(new DeviceOutput());
    auto device = self->open_device(std::nullopt);
    if (!device) return base::fail(device.error());
    auto f = device->format();
    self->format_ = OutputFormat{f.sample_rate, f.channels};
    self->ring_ = std::make_unique<SampleRing>(kRingFrames * f.channels);
    self->ready_.store(true, std::memory_order_release);
    self->device_.emplace(std::move(*device));
    return std::unique_ptr<Output>(std::move(self));
  }

  ~DeviceOutput() override { device_.reset(); }  // no callback after this

  OutputFormat format() const override { return format_; }

  // A paused SDL device still runs its thread and asks for silence, so an
  // idle output closes its device and opens it again when sound comes.
  bool suspend() override {
    device_.reset();
    return true;
  }

  base::Result<void> resume() override {
    if (device_) return base::ok();
    // The mixer's format stays; SDL converts if the default device changed.
    auto device = open_device(platform::audio_io::DeviceFormat{format_.sample_rate, format_.channels});
    if (!device) return base::fail(device.error());
    device_.emplace(std::move(*device));
    return base::ok();
  }

  // The ring and about as much again for the device's own buffer.
  std::size_t drain_frames() const override { return 2 * kRingFrames; }

  // The ring holds 85 ms: the mixer must never be later than that behind
  // the device's callback, whose thread SDL raises.
  void feeding_thread_started() override { (void)platform::audio_io::raise_to_device_priority(); }

  std::size_t wait_for_room(std::chrono::milliseconds max_wait) override {
    std::unique_lock lock(mutex_);
    auto room = [&] { return ring_->room() / format_.channels; };
    room_.wait_for(lock, max_wait, [&] { return room() >= kMinRoomFrames || woken_; });
    woken_ = false;
    std::size_t frames = room();
    return frames >= kMinRoomFrames ? frames : 0;
  }

  void write(std::span<const float> samples) override { ring_->push(samples); }

  void wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    room_.notify_all();
  }

 private:
  DeviceOutput() = default;

  base::Result<platform::audio_io::OutputDevice> open_device(std::optional<platform::audio_io::DeviceFormat> exact) {
    return platform::audio_io::OutputDevice::open(
        std::nullopt, [this](std::span<float> out) { pull(out); }, exact);
  }

  // The device thread: copies and signals, never waits.
  void pull(std::span<float> out) {
    if (!ready_.load(std::memory_order_acquire)) {
      std::fill(out.begin(), out.end(), 0.0f);
      return;
    }
    ring_->pop(out);
    room_.notify_one();
  }

  OutputFormat format_;
  std::unique_ptr<SampleRing> ring_;
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  std::condition_variable room_;
  bool woken_ = false;
  std::optional<platform::audio_io::OutputDevice> device_;
};

}  // namespace

OutputFactory device_output_factory() {
  return [] { return DeviceOutput::open(); };
}

struct ManualClock::State {
  OutputFormat format;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::size_t granted = 0;  // frames the test has let through, ever
  std::size_t taken = 0;    // frames written, ever
  bool woken = false;
  int outputs = 0;
  std::vector<float> samples;
};

namespace {

class ManualOutput final : public Output {
 public:
  explicit ManualOutput(std::shared_ptr<ManualClock::State> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mutex);
    ++s_->outputs;
  }
  ~ManualOutput() override {
    std::lock_guard lock(s_->mutex);
    --s_->outputs;
    s_->changed.notify_all();
  }

  OutputFormat format() const override { return s_->format; }

  std::size_t wait_for_room(std::chrono::milliseconds max_wait) override {
    std::unique_lock lock(s_->mutex);
    s_->changed.wait_for(lock, max_wait, [&] { return s_->granted > s_->taken || s_->woken; });
    s_->woken = false;
    return s_->granted - s_->taken;
  }

  void write(std::span<const float> samples) override {
    std::lock_guard lock(s_->mutex);
    s_->samples.insert(s_->samples.end(), samples.begin(), samples.end());
    s_->taken += samples.size() / s_->format.channels;
    s_->changed.notify_all();
  }

  void wake() override {
    std::lock_guard lock(s_->mutex);
    s_->woken = true;
    s_->changed.notify_all();
  }

 private:
  std::shared_ptr<ManualClock::State> s_;
};

}  // namespace

ManualClock::ManualClock(OutputFormat format) : state_(std::make_shared<State>()) { state_->format = format; }

OutputFactory ManualClock::factory() {
  return [s = state_]() -> base::Result<std::unique_ptr<Output>> { return std::make_unique<ManualOutput>(s); };
}

void ManualClock::advance(std::size_t frames) {
  std::unique_lock lock(state_->mutex);
  state_->granted += frames;
  state_->changed.notify_all();
  state_->changed.wait(lock, [&] { return state_->taken >= state_->granted || state_->outputs == 0; });
}

std::vector<float> ManualClock::written() const {
  std::lock_guard lock(state_->mutex);
  return state_->samples;
}

}  // namespace audio_engine
