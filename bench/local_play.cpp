// The time from run_command PLAY of a local file to the first sound the
// engine hands its output, for bench/first_sample.sh local_play: the real
// engine thread opens the file, decodes its first chunks and starts the sink
// on a real-time output. Each run starts the file anew from silence.
//
//   local_play <audio file> [runs]   prints the median and best in ms
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "first_command.hpp"

namespace ae = audio_engine;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: local_play <audio file> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  ae::Track track;
  track.id = base::Uuid::new_v4();
  track.title = "Bench";
  track.artist = "Band";
  track.genre = "bench";
  first_sound::Engine engine(
      {{track, {ae::PlaybackSource::LocalFile{std::filesystem::absolute(argv[1])}}}});

  return first_sound::time_first_sound(
      engine, runs,
      [&]() -> std::optional<std::string> {
        auto reply = ae::request_run_command(*engine.handle, ae::MusicCommand{ae::MusicCommand::Play{}});
        if (!reply) return "PLAY: " + reply.error();
        return std::nullopt;
      },
      [&] {
        (void)ae::request_run_command(*engine.handle, ae::MusicCommand{ae::MusicCommand::Pause{}});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      });
}
