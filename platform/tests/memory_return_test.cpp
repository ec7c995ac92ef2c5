#include "memory_return.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/audio_io.hpp"

namespace platform::detail {
namespace {

using namespace std::chrono_literals;

TEST(MemoryReturn, AnOpenOutputCountsAsSoundPlaying) {
  EXPECT_FALSE(sound_playing());
  {
    auto out = audio_io::OutputDevice::open(std::nullopt, [](std::span<float> buf) { std::fill(buf.begin(), buf.end(), 0.0f); });
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(sound_playing());
  }
  EXPECT_FALSE(sound_playing());
}

// The trim stalls whoever allocates meanwhile, the sound's threads included:
// freed pages wait while sound plays and go back once it has stopped.
TEST(MemoryReturn, PagesGoBackOnlyOnceTheSoundHasStopped) {
  struct Watch {
    std::atomic<bool> playing{true};
    std::atomic<int> trims{0};
    std::atomic<int> trims_while_playing{0};
  };
  auto watch = std::make_shared<Watch>();
  // The loop never ends: the object and its thread live to the end of the process.
  auto* returns = new MemoryReturn({.trim =
                                        [watch] {
                                          if (watch->playing) ++watch->trims_while_playing;
                                          ++watch->trims;
                                        },
                                    .playing = [watch] { return watch->playing.load(); },
                                    .quiet = 5ms});
  std::thread([returns] { returns->loop(); }).detach();
  returns->freed();
  // Many quiet times pass while the sound plays.
  std::this_thread::sleep_for(300ms);
  watch->playing = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (watch->trims == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(watch->trims, 1);
  EXPECT_EQ(watch->trims_while_playing, 0);
}

}  // namespace
}  // namespace platform::detail
