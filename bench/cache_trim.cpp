// The audio cache's trim as the folder grows: one listing of the folder, a
// sort by use time and nothing to delete (the folder is under its limit), so
// every iteration sees the same folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/library/audio_cache.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

void BM_TrimAudioCache(benchmark::State& state) {
  base::testing::TempDir dir;
  const auto files = static_cast<int>(state.range(0));
  for (int i = 0; i < files; ++i) {
    const fs::path file = dir.path() / ("yt-track" + std::to_string(i) + ".m4a");
    std::ofstream(file) << "x";
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(files - i));
  }
  for (auto _ : state) desktop::trim_audio_cache(dir.path());
  state.counters["files"] = files;
}
BENCHMARK(BM_TrimAudioCache)->Arg(1000)->Arg(2000)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
