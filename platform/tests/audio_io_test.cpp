#include "platform/audio_io.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/testkit/eventually.hpp"

namespace platform::audio_io {
namespace {

using Clock = std::chrono::steady_clock;

// Counts frames handed over by a device, from the first callback on.
struct FrameCounter {
  std::atomic<std::uint64_t> samples{0};
  std::atomic<Clock::rep> first{0};

  void add(std::size_t n) {
    Clock::rep zero = 0;
    first.compare_exchange_strong(zero, Clock::now().time_since_epoch().count());
    samples += n;
  }
  double rate(std::uint16_t channels) const {
    auto since = Clock::time_point(Clock::duration(first.load()));
    double seconds = std::chrono::duration<double>(Clock::now() - since).count();
    return static_cast<double>(samples.load()) / channels / seconds;
  }
};

TEST(AudioIo, DummyDevicesRunAtTheirRealRate) {
  ASSERT_STREQ(std::getenv("SDL_AUDIODRIVER"), "dummy");
  FrameCounter played, recorded;
  auto out = OutputDevice::open(std::nullopt, [&](std::span<float> buf) {
    std::fill(buf.begin(), buf.end(), 0.0f);
    played.add(buf.size());
  });
  ASSERT_TRUE(out) << out.error();
  auto in = CaptureDevice::open(std::nullopt, [&](std::span<const float> buf) { recorded.add(buf.size()); });
  ASSERT_TRUE(in) << in.error();

  auto of = out->format(), inf = in->format();
  EXPECT_GT(of.sample_rate, 0u);
  EXPECT_GT(of.channels, 0u);
  EXPECT_GT(inf.sample_rate, 0u);

  // The dummy driver sleeps for as long as each buffer sounds, so neither
  // device can run much ahead of real time (one that went as fast as it
  // could would be hundreds of times ahead). A loaded machine can only make
  // them slower, so on that side they only have to run.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  const double out_rate = played.rate(of.channels) / of.sample_rate;
  const double in_rate = recorded.rate(inf.channels) / inf.sample_rate;
  EXPECT_GT(out_rate, 0.0);
  EXPECT_LT(out_rate, 1.25);
  EXPECT_GT(in_rate, 0.0);
  EXPECT_LT(in_rate, 1.25);
}

// The threads SDL calls devices back on ("SDLAudioP1", …) in this process.
std::size_t sdl_audio_threads() {
  std::size_t n = 0;
  std::error_code ec;
  std::filesystem::directory_iterator task("/proc/self/task", ec);
  for (; !ec && task != std::filesystem::directory_iterator(); task.increment(ec)) {
    std::ifstream comm(task->path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name.starts_with("SDLAudio");
  }
  return n;
}

TEST(AudioIo, ClosedDeviceNoLongerCallsBack) {
  std::atomic<int> calls{0};
  {
    auto out = OutputDevice::open(std::nullopt, [&](std::span<float> buf) {
      std::fill(buf.begin(), buf.end(), 0.0f);
      ++calls;
    });
    ASSERT_TRUE(out) << out.error();
    while (calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(sdl_audio_threads(), 1u);
  }
  // Closed, the device's thread has ended: nothing is left to call back.
  // The kernel drops an ended thread's entry a moment after the join
  // returns, so a loaded machine may still list it for a while.
  EXPECT_TRUE(platform::testkit::eventually([] { return sdl_audio_threads() == 0; }))
      << sdl_audio_threads() << " left";
  EXPECT_GT(calls.load(), 0);
}

TEST(AudioIo, OpeningFailsWithTheDriversText) {
  auto named = OutputDevice::open(std::string("no such device"), [](std::span<float>) {});
  ASSERT_FALSE(named);
  EXPECT_FALSE(named.error().empty());

  // No usable driver at all: the state of a machine without sound.
  ASSERT_EQ(setenv("SDL_AUDIODRIVER", "no-such-driver", 1), 0);
  auto none = OutputDevice::open(std::nullopt, [](std::span<float>) {});
  auto names = output_device_names();
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("no-such-driver"), std::string::npos) << none.error();
  EXPECT_FALSE(names);

  EXPECT_TRUE(output_device_names());
  EXPECT_TRUE(OutputDevice::open(std::nullopt, [](std::span<float> b) { std::fill(b.begin(), b.end(), 0.f); }));
}

TEST(AudioIo, TheDefaultMicrophoneIsTheOneTheSystemNames) {
  const std::vector<InputDevice> listed = {{0, "Built-in Audio"}, {1, std::nullopt}, {2, "USB Headset"}};
  struct Case {
    std::vector<InputDevice> devices;
    std::optional<std::string> default_name;
    std::optional<int> chosen;
  };
  const Case cases[] = {
      {listed, "USB Headset", 2},
      {listed, std::nullopt, 0},      // the driver cannot say: the first listed
      {listed, "Network source", 0},  // not among the listed ones
      {{}, "USB Headset", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chosen = pick_default_input(c.devices, c.default_name);
    EXPECT_EQ(chosen ? std::optional(chosen->index) : std::nullopt, c.chosen) << c.default_name.value_or("-");
  }

  // The dummy driver names no default: its first capture device.
  auto devices = input_devices();
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_FALSE(devices->empty());
  const auto chosen = default_input_device();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->index, devices->front().index);
  EXPECT_EQ(chosen->name, devices->front().name);
}

}  // namespace
}  // namespace platform::audio_io
