// The capture loop's per-poll work: ten minutes of 48 kHz stereo s16 in
// 100 ms blocks converted, downmixed, resampled to 16 kHz mono and segmented
// by the energy detector, beside sox doing the conversion alone
// (sox -t raw -r 48000 -e signed -b 16 -c 2 in.raw -r 16000 -c 1 out.raw); and
// the Silero detector per second of audio beside the energy step.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "voice_core/capture.hpp"

namespace {

namespace fs = std::filesystem;
using voice_core::CaptureSegmenter;
using voice_core::InputConfig;
using voice_core::SampleFormat;

// Ten minutes divide into exactly 6 000 of these blocks, so the last span in the capture loop ends
// at the end of the buffer.
constexpr std::size_t kBlockFrames = 4800;  // 100 ms at 48 kHz
// This counts frames, not samples. The stereo buffer holds twice as many values.
constexpr std::size_t kTenMinutes = 600 * 48000;

// Speech-like bursts: 1.5 s of a modulated tone, 1 s of faint noise.
const std::vector<std::int16_t>& ten_minutes() {
  static const std::vector<std::int16_t> samples = [] {
    std::vector<std::int16_t> s(kTenMinutes * 2);
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < kTenMinutes; ++i) {
      // The generator relies on unsigned arithmetic wrapping at 32 bits. Only its upper 16 bits
      // are used below, as the low bits of such a generator repeat quickly.
      noise = noise * 1664525u + 1013904223u;
      double t = static_cast<double>(i) / 48000.0;
      // One cycle lasts 2.5 s, so ten minutes hold 240 bursts. At t = 4.2 s the remainder is 1.7,
      // which falls in the noise part.
      bool speech = std::fmod(t, 2.5) < 1.5;
      double v = speech ? 0.3 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t))
                        : (static_cast<double>(noise >> 16) / 65536.0 - 0.5) * 0.004;
      // The tone peaks at 0.3 of full scale, about 9 830, and the noise stays within 0.002, about
      // 65, so the cast cannot overflow.
      auto x = static_cast<std::int16_t>(v * 32767);
      s[2 * i] = x;
      s[2 * i + 1] = x;
    }
    return s;
  }();
  return samples;
}

const fs::path& raw_file() {
  static const fs::path path = [] {
    auto p = fs::temp_directory_path() / "corvash-bench-capture-in.raw";
    std::ofstream out(p, std::ios::binary);
    const auto& s = ten_minutes();
    // Two bytes per sample make 115 200 000 bytes. The stream closes when the lambda returns, so
    // the file is complete before any caller gets its path.
    out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
    return p;
  }();
  return path;
}

void BM_capture_step_ten_minutes(benchmark::State& state) {
  const auto& samples = ten_minutes();
  const auto* bytes = reinterpret_cast<const std::byte*>(samples.data());
  const InputConfig config{48000, 2, SampleFormat::I16};
  std::size_t utterances = 0;
  for (auto _ : state) {
    // A new segmenter for each iteration keeps an unfinished utterance or adapted state from
    // leaking into the next pass.
    CaptureSegmenter segmenter({0.05f, false, false}, nullptr);
    for (std::size_t frame = 0; frame < kTenMinutes; frame += kBlockFrames) {
      std::vector<float> captured;
      // A frame is two channels of two bytes, hence the factor 4. One block is 19 200 bytes, and
      // block 1 starts at that byte offset.
      voice_core::append_converted(captured, SampleFormat::I16,
                                   std::span(bytes + frame * 4, kBlockFrames * 4));
      for (auto& m : segmenter.poll(std::move(captured), config, {}))
        utterances += m.kind == voice_core::VoiceInput::Kind::Utterance;
    }
  }
  // The count is summed over all iterations, so it is divided to give the utterances of a single
  // pass.
  state.counters["utterances"] = static_cast<double>(utterances) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_capture_step_ten_minutes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_sox_conversion_ten_minutes(benchmark::State& state) {
  const auto in = raw_file().string();
  std::vector<std::string> args = {"sox", "-t", "raw", "-r", "48000", "-e", "signed", "-b", "16", "-c", "2", in,
                                   "-t", "raw", "-r", "16000", "-c", "1", "/dev/null"};
  // These pointers refer to the strings in args, which must stay alive and unchanged while argv is
  // used. The spawn call needs the closing null to find the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    // A failed spawn leaves no child to wait for, so the loop ends here.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("no sox");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit code has a meaning only after a normal exit, so WIFEXITED is tested first. A sox
    // killed by a signal counts as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sox failed");
  }
}
// The work happens in a child process whose CPU time is not this thread's, so wall time has to
// decide the iteration count and the result.
BENCHMARK(BM_sox_conversion_ten_minutes)->Unit(benchmark::kMillisecond)->UseRealTime();

// One second of 16 kHz mono in ten chunks, through either detector.
void detector_second(benchmark::State& state, bool neural) {
  std::unique_ptr<voice_core::NeuralDetector> detector;
  if (neural) {
    detector = voice_core::create_neural_detector(fs::path(CORVASH_SHERPA_DIR) / voice_core::kVadModelPath);
    if (!detector) {
      state.SkipWithError("scripts/setup fetches the detector");
      return;
    }
  }
  // The segmenter lives across iterations, unlike in the ten-minute run. The 220 Hz tone completes
  // whole cycles in one second, so repeating the buffer continues the wave without a jump.
  CaptureSegmenter segmenter({0.05f, false, false}, std::move(detector));
  const InputConfig mono{16000, 1, SampleFormat::F32};
  std::vector<float> second(16000);
  for (std::size_t i = 0; i < second.size(); ++i)
    second[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * static_cast<double>(i) / 16000.0));
  for (auto _ : state) {
    // Ten chunks of 1 600 samples, 100 ms each, cover the second exactly. Both detectors pay for
    // the same copy of each chunk.
    for (std::size_t at = 0; at < second.size(); at += 1600) {
      auto out = segmenter.poll(std::vector<float>(second.begin() + at, second.begin() + at + 1600), mono, {});
      benchmark::DoNotOptimize(out);
    }
  }
}
void BM_silero_per_second(benchmark::State& state) { detector_second(state, true); }
void BM_energy_per_second(benchmark::State& state) { detector_second(state, false); }
BENCHMARK(BM_silero_per_second)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_energy_per_second)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
