// The time from a play_search_results request for one cached track to the
// first sound the engine hands its output, for bench/first_sample.sh. The
// command's own body runs in-process (run counter, request generation, the
// entry with its recording and stored audio, PlayFrom) against the real
// engine thread on a real-time output.
//
//   first_sample <audio file> [runs]   prints the median and best in ms
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "desktop/app/online_commands.hpp"
#include "desktop/library/library_migrate.hpp"
#include "first_sound.hpp"
#include "platform/shell.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace ae = audio_engine;
using first_sound::Clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: first_sample <audio file> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  base::testing::TempDir data;
  if (auto migrated = desktop::migrate_library(data.path()); !migrated) {
    std::fprintf(stderr, "library: %s\n", migrated.error().c_str());
    return 1;
  }
  const fs::path cache = data.path() / "caches" / "audio-hq-v2";
  fs::create_directories(cache);
  fs::copy_file(argv[1], cache / ("yt-bench_1" + fs::path(argv[1]).extension().string()));

  platform::shell::ShellConfig config;
  config.env = [dir = data.path().string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == platform::shell::kSmokeDirVariable) return dir;
    return std::nullopt;
  };
  platform::shell::Shell shell(config);
  first_sound::Engine engine;
  desktop::AppState state;
  state.engine = engine.handle;
  const desktop::TrackRef ref{"youtube", "bench_1", "Bench", "Band", std::nullopt, 0, {}, {}, {}};

  std::vector<double> took;
  for (int i = 0; i < runs; ++i) {
    engine.reset();
    const auto start = Clock::now();
    auto reply = desktop::play_search_results(shell.handle(), state, {ref}, 0).wait();
    if (!reply || !*reply) {
      std::fprintf(stderr, "play_search_results: %s\n", reply ? reply->error().c_str() : reply.error().c_str());
      return 1;
    }
    auto heard = engine.first_sound_after(start);
    if (!heard) {
      std::fprintf(stderr, "no sound within 20 s\n");
      return 1;
    }
    took.push_back(std::chrono::duration<double, std::milli>(*heard).count());
    (void)ae::request_run_command(*state.engine, ae::MusicCommand{ae::MusicCommand::Pause{}});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::sort(took.begin(), took.end());
  std::printf("%.1f %.1f\n", took[took.size() / 2], took.front());
  return 0;
}
