// What giving freed heap pages back costs the threads that keep the sound
// going. A worker builds and frees a large, fragmented heap (as the work
// behind a large reply does), then asks for the pages back while a real
// output device plays (SDL, the dummy driver in CI pulls at the real rate).
// Two threads beside it stand for the engine (a small allocation every
// 10 ms period) and the channel (a state reply's allocations every 20 ms);
// each reports its worst lateness, the output its worst gap between pulls.
//
//   memory_return [--trim-now]
//
// --trim-now trims at once, as the program did before it waited for the
// sound to stop; without it the program's own memory return is asked.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../platform/src/memory_return.hpp"
#include "platform/audio_io.hpp"
#include "proc_status.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long us_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
}

// A thread that wakes every `period`, allocates as `work` does and keeps its
// worst lateness past the planned wake-up.
struct Periodic {
  std::atomic<bool> stop{false};
  std::atomic<long> worst_us{0};
  std::thread thread;

  template <class Work>
  Periodic(std::chrono::milliseconds period, Work work) {
    thread = std::thread([this, period, work] {
      auto next = Clock::now() + period;
      while (!stop) {
        std::this_thread::sleep_until(next);
        work();
        const long late = us_between(next, Clock::now());
        if (late > worst_us) worst_us = late;
        next += period;
      }
    });
  }
  void reset() { worst_us = 0; }
  ~Periodic() {
    stop = true;
    thread.join();
  }
};

// About 1 GiB of small blocks, one in 64 kept: the heap stays large and
// full of holes, as after a burst of large replies.
std::vector<void*> fragment_heap() {
  std::vector<void*> kept;
  std::thread([&kept] {
    std::mt19937 random(1);
    std::vector<void*> all;
    all.reserve(3'000'000);
    for (int i = 0; i < 3'000'000; ++i) {
      const std::size_t n = 32 + random() % 600;
      void* p = std::malloc(n);
      std::memset(p, 1, n);
      all.push_back(p);
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i % 64 == 0) kept.push_back(all[i]);
      else std::free(all[i]);
    }
  }).join();
  return kept;
}

}  // namespace

int main(int argc, char** argv) {
  const bool trim_now = argc > 1 && std::string(argv[1]) == "--trim-now";

  std::atomic<long> worst_pull_gap_us{0};
  std::atomic<long> last_pull_us{0};
  const auto start = Clock::now();
  auto opened = platform::audio_io::OutputDevice::open(std::nullopt, [&](std::span<float> samples) {
    std::fill(samples.begin(), samples.end(), 0.0f);
    const long now = us_between(start, Clock::now());
    const long last = last_pull_us.exchange(now);
    if (last != 0) worst_pull_gap_us = std::max(worst_pull_gap_us.load(), now - last);
  });
  if (!opened) {
    std::fprintf(stderr, "no output device: %s\n", opened.error().c_str());
    return 1;
  }
  std::optional<platform::audio_io::OutputDevice> output(std::move(*opened));
  Periodic engine(10ms, [] {
    std::vector<char> block(4096, 2);
    asm volatile("" : : "r"(block.data()) : "memory");
  });
  Periodic channel(20ms, [] {
    std::vector<std::string> reply;
    for (int i = 0; i < 200; ++i) reply.emplace_back(100, 'x');
    asm volatile("" : : "r"(reply.data()) : "memory");
  });

  auto kept = fragment_heap();
  const long rss_before = bench::status_kib("VmRSS:");
  std::this_thread::sleep_for(200ms);
  worst_pull_gap_us = 0;
  engine.reset();
  channel.reset();

  if (trim_now) ::malloc_trim(0);
  else platform::detail::large_block_freed();
  // The program's return waits a second of quiet; look for three.
  std::this_thread::sleep_for(3s);
  std::printf("while playing: worst pull gap %.1f ms, engine late %.1f ms, channel late %.1f ms, "
              "RSS %ld -> %ld MiB%s\n",
              worst_pull_gap_us / 1000.0, engine.worst_us / 1000.0, channel.worst_us / 1000.0, rss_before / 1024,
              bench::status_kib("VmRSS:") / 1024, trim_now ? " (trimmed at once)" : "");

  // Sound stops: the pages go back now.
  output.reset();
  engine.reset();
  channel.reset();
  const auto stopped = Clock::now();
  const long target = rss_before / 2;
  while (bench::status_kib("VmRSS:") > target && Clock::now() - stopped < 60s) std::this_thread::sleep_for(10ms);
  std::printf("after the sound stopped: RSS %ld MiB after %.1f s, engine late %.1f ms, channel late %.1f ms\n",
              bench::status_kib("VmRSS:") / 1024, us_between(stopped, Clock::now()) / 1e6, engine.worst_us / 1000.0,
              channel.worst_us / 1000.0);
  for (void* p : kept) std::free(p);
  return 0;
}
