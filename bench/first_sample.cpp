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
#include "first_command.hpp"

namespace fs = std::filesystem;
namespace ae = audio_engine;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: first_sample <audio file> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  first_sound::SmokeData data;
  if (!data.prepare()) return 1;
  fs::copy_file(argv[1], data.audio_cache() / ("yt-bench_1" + fs::path(argv[1]).extension().string()));

  platform::shell::Shell shell(data.shell_config());
  first_sound::Engine engine;
  desktop::AppState state;
  state.engine = engine.handle;
  const desktop::TrackRef ref{"youtube", "bench_1", "Bench", "Band", std::nullopt, 0, {}, {}, {}};

  return first_sound::time_first_sound(
      engine, runs,
      [&]() -> std::optional<std::string> {
        auto reply = desktop::play_search_results(shell.handle(), state, {ref}, 0).wait();
        if (!reply || !*reply) return "play_search_results: " + (reply ? reply->error() : reply.error());
        return std::nullopt;
      },
      [&] {
        (void)ae::request_run_command(*state.engine, ae::MusicCommand{ae::MusicCommand::Pause{}});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      });
}
