// Time from opening a network source to its first decoded sample, over a
// loopback server: a streamed MP3 (played while it downloads) and a live
// station. Unless paced, the server sends as fast as the loopback takes it,
// so what is measured is our own start-up: the first request, the read-ahead
// and the decoder's probe.
#include <benchmark/benchmark.h>

#include "net_fakes.hpp"
#include "audio_engine/backend/http_stream.hpp"
#include "audio_engine/live.hpp"

namespace {

using audio_engine::testing::Fixtures;
using audio_engine::testing::Station;

std::filesystem::path tone() {
  return Fixtures::get().ffmpeg("bench-tone.mp3", Fixtures::tone(30.0, 44100, 2), {"-c:a", "libmp3lame", "-b:a", "128k"});
}

void BM_HttpStreamFirstSample(benchmark::State& state) {
  Station station;
  station.serve("/song.mp3", Fixtures::read(tone()), {});
  station.start();
  platform::Runtime runtime;
  for (auto _ : state) {
    auto source = audio_engine::open_http_stream_source(station.url("/song.mp3"), runtime);
    if (!source) {
      state.SkipWithError(audio_engine::format_backend_error(source.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(source->next_sample());
  }
}
BENCHMARK(BM_HttpStreamFirstSample)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LiveFirstSample(benchmark::State& state) {
  Station station;
  station.broadcast("/live", tone());
  station.start();
  for (auto _ : state) {
    auto decoder = audio_engine::open_live_source(station.url("/live"));
    if (!decoder) {
      state.SkipWithError(decoder.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(decoder->next_sample());
  }
}
BENCHMARK(BM_LiveFirstSample)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same station paced at its real rate (128 kbit/s: 4 KiB every 256 ms),
// as a real one sends after its first burst: here the bytes that the probe
// needs before the first packet decide.
void BM_LiveFirstSamplePaced(benchmark::State& state) {
  Station station;
  station.broadcast("/live", tone(), false, std::chrono::milliseconds(256));
  station.start();
  for (auto _ : state) {
    auto decoder = audio_engine::open_live_source(station.url("/live"));
    if (!decoder) {
      state.SkipWithError(decoder.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(decoder->next_sample());
  }
}
BENCHMARK(BM_LiveFirstSamplePaced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
