// Whole-file decoding to mono 48 kHz samples: decode_file_to_samples on a
// 5-minute MP3 and FLAC, beside the ffmpeg command doing the same work
// (ffmpeg -i F -ac 1 -ar 48000 -f f32le -).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "audio_engine/buffered.hpp"
#include "fixtures.hpp"

namespace {

using audio_engine::testing::Fixtures;

// Five minutes of pink noise, different on each channel, so that neither
// codec gets an easy signal.
std::filesystem::path five_minutes(const std::string& name, const Fixtures::Args& codec) {
  // Both noise sources are alike but for their seeds, s=1 and s=2, which is what makes the
  // channels differ. At r=44100 the later 48 kHz output also needs resampling.
  Fixtures::Args input = {"-f", "lavfi", "-i", "anoisesrc=d=300:c=pink:r=44100:a=0.3:s=1",
                          "-f", "lavfi", "-i", "anoisesrc=d=300:c=pink:r=44100:a=0.3:s=2"};
  // amerge joins the two mono sources into one stereo stream, so the decoders also have to mix
  // down to mono.
  Fixtures::Args output = {"-filter_complex", "amerge=inputs=2"};
  output.insert(output.end(), codec.begin(), codec.end());
  return Fixtures::get().ffmpeg(name, input, output);
}

// The first call makes both files, whichever is asked for. Benchmarks call this before their timed
// loop, so the encoding is not measured. 0 picks the MP3, any other value the FLAC.
const std::filesystem::path& file(int which) {
  static const std::filesystem::path mp3 = five_minutes("five.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"});
  static const std::filesystem::path flac = five_minutes("five.flac", {"-c:a", "flac"});
  return which == 0 ? mp3 : flac;
}

void BM_decode_file_to_samples(benchmark::State& state) {
  const auto& path = file(static_cast<int>(state.range(0)));
  state.SetLabel(path.extension().string());
  for (auto _ : state) {
    // The 400 s limit lies above the 300 s of noise, so the whole file is decoded: about 300 *
    // 48000 = 14.4 million samples.
    auto samples = audio_engine::decode_file_to_samples(path, 400.0f, 48000);
    if (!samples) state.SkipWithError(audio_engine::format_backend_error(samples.error()).c_str());
    benchmark::DoNotOptimize(samples);
  }
}
BENCHMARK(BM_decode_file_to_samples)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ffmpeg_command(benchmark::State& state) {
  const auto& path = file(static_cast<int>(state.range(0)));
  state.SetLabel(path.extension().string());
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin", "-i", path.string(),
                                   "-ac", "1", "-ar", "48000", "-f", "f32le", "-"};
  // These pointers lead into the strings of args, which must stay unchanged while argv is in use;
  // the closing null ends the list for posix_spawnp.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 of the child goes to /dev/null, so no time is spent reading a pipe here.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) state.SkipWithError("no ffmpeg");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("ffmpeg failed");
  }
}
// The decoding happens in a child process, whose CPU time is not this process's own, so wall time
// is compared.
BENCHMARK(BM_ffmpeg_command)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
