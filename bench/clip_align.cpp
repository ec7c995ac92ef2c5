// The sound check of a fan-edit clip: where a 20 s excerpt sits in a
// 5-minute song, both as onset envelopes at 11025 samples per second. The
// alignment alone, and with the two envelopes made from the decoded sound
// as each check makes them.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio_engine/align.hpp"
#include "clip_sound.hpp"

namespace {

constexpr std::uint32_t kRate = 11025;

struct Sound {
  std::vector<float> track = desktop::testing::percussive_song(300.0, kRate, 3);
  std::vector<float> clip = desktop::testing::cut(track, kRate, 171.4, 20.0);
};

const Sound& sound() {
  static const Sound s;
  return s;
}

void align_clip_in_track(benchmark::State& state) {
  const auto track = audio_engine::onset_envelope(sound().track);
  const auto clip = audio_engine::onset_envelope(sound().clip);
  for (auto _ : state) {
    auto found = audio_engine::align_buffers(track, clip);
    if (!found) state.SkipWithError("the clip was not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(align_clip_in_track)->Unit(benchmark::kMillisecond);

void envelopes_and_alignment(benchmark::State& state) {
  for (auto _ : state) {
    const auto track = audio_engine::onset_envelope(sound().track);
    const auto clip = audio_engine::onset_envelope(sound().clip);
    auto found = audio_engine::align_buffers(track, clip);
    if (!found) state.SkipWithError("the clip was not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(envelopes_and_alignment)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
