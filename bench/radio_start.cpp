// The time from a start_radio request to the first sound the engine hands
// its output, with the artist's search, the first seed's mix and every
// candidate's audio already at hand (as on a second radio of the same
// artist within the hour), for bench/first_sample.sh. The command runs
// in-process against the real engine thread on a real-time output.
//
//   radio_start <audio file> [runs]   prints the median and best in ms
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "desktop/app/radio_commands.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/radio/radio_seeds.hpp"
#include "first_command.hpp"

namespace fs = std::filesystem;
namespace ae = audio_engine;

namespace {

desktop::MatchCandidate video(std::string id, std::string title, std::string artist) {
  desktop::MatchCandidate c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.artist = std::move(artist);
  c.duration_secs = 200;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: radio_start <audio file> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  first_sound::SmokeData data;
  if (!data.prepare()) return 1;
  std::vector<desktop::MatchCandidate> songs, mix;
  for (int i = 0; i < 3; ++i) songs.push_back(video("bench_s" + std::to_string(i), "Song " + std::to_string(i), "Bench Artist"));
  for (int i = 0; i < 12; ++i)
    mix.push_back(video("bench_m" + std::to_string(i), "Mix " + std::to_string(i), "Mix Band " + std::to_string(i)));
  for (const auto& list : {songs, mix}) {
    for (const auto& c : list)
      fs::copy_file(argv[1], data.audio_cache() / ("yt-" + c.id + fs::path(argv[1]).extension().string()));
  }
  desktop::search_cache().put(desktop::catalogue_cache_key(desktop::CatalogueSource::Youtube, "Bench Artist", std::nullopt),
                              songs, 900);
  for (const auto& seed : songs) desktop::mix_cache().put(seed.id + ":40", mix, desktop::kMixMaxAgeSecs);

  platform::shell::Shell shell(data.shell_config());
  first_sound::Engine engine;
  desktop::AppState state;
  state.engine = engine.handle;
  state.audius = std::make_shared<desktop::AudiusClient>();

  return first_sound::time_first_sound(
      engine, runs,
      [&]() -> std::optional<std::string> {
        auto reply = desktop::start_radio(shell.handle(), state, {"Bench Artist"}).wait();
        if (!reply || !*reply) return "start_radio: " + (reply ? reply->error() : reply.error());
        return std::nullopt;
      },
      [&] {
        // The run's flow ends before the next start.
        desktop::end_play_runs();
        (void)ae::request_run_command(*state.engine, ae::MusicCommand{ae::MusicCommand::Pause{}});
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
      });
}
