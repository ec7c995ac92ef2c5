#pragma once
// What the first-sound benchmarks of a command share: a smoke data folder
// with a migrated library and its audio cache, the shell over it, and the
// timed runs from the request to the first sound the engine gives out.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/library/library_migrate.hpp"
#include "first_sound.hpp"
#include "platform/shell.hpp"
#include "temp_dir.hpp"

namespace first_sound {

struct SmokeData {
  base::testing::TempDir data;

  std::filesystem::path audio_cache() const { return data.path() / "caches" / "audio-hq-v2"; }
  // False after the reason on stderr.
  bool prepare() const {
    if (auto migrated = desktop::migrate_library(data.path()); !migrated) {
      std::fprintf(stderr, "library: %s\n", migrated.error().c_str());
      return false;
    }
    std::filesystem::create_directories(audio_cache());
    return true;
  }
  platform::shell::ShellConfig shell_config() const {
    platform::shell::ShellConfig config;
    config.env = [dir = data.path().string()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == platform::shell::kSmokeDirVariable) return dir;
      return std::nullopt;
    };
    return config;
  }
};

// `runs` requests, each from silence: `request` answers none or why it
// failed, `after` quiets the engine again. Prints the median and the best
// in ms; 1 on a failure.
inline int time_first_sound(Engine& engine, int runs, const std::function<std::optional<std::string>()>& request,
                            const std::function<void()>& after) {
  std::vector<double> took;
  for (int i = 0; i < runs; ++i) {
    engine.reset();
    const auto start = Clock::now();
    if (auto failed = request()) {
      std::fprintf(stderr, "%s\n", failed->c_str());
      return 1;
    }
    auto heard = engine.first_sound_after(start);
    if (!heard) {
      std::fprintf(stderr, "no sound within 20 s\n");
      return 1;
    }
    took.push_back(std::chrono::duration<double, std::milli>(*heard).count());
    after();
  }
  std::sort(took.begin(), took.end());
  std::printf("%.1f %.1f\n", took[took.size() / 2], took.front());
  return 0;
}

}  // namespace first_sound
