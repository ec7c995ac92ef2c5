#pragma once
// Audio fixtures made at test time by the ffmpeg and sox commands. Each file
// is made once per test binary run, in a temporary folder that is removed at
// exit; asking again for the same name returns the same file.
//
//   auto& fx = audio_engine::testing::Fixtures::get();
//   auto flac = fx.ffmpeg("tone.flac", fx.tone(2.0, 44100, 2));
//   auto odd = fx.ffmpeg("odd.m4a", fx.tone(1.0, 44100, 2), {"-c:a", "alac"});
//   auto wav = fx.tone_wav("plain.wav", 1.0, 8000, 1);  // written directly
//
// Starting ffmpeg costs most of a second, so several outputs of one input
// are best made in one run with `ffmpeg_each`, and plain WAV tones are
// written without it.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../base/tests/temp_dir.hpp"

extern char** environ;

namespace audio_engine::testing {

class Fixtures {
 public:
  using Args = std::vector<std::string>;

  static Fixtures& get() { return *instance(true); }

  // Removes the folder at once if a test made it, for a binary that ends
  // with _exit and so runs no static destructor.
  static void remove_folder() {
    if (Fixtures* made = instance(false)) {
      std::error_code ec;
      std::filesystem::remove_all(made->dir(), ec);
    }
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

  // ffmpeg <input> <output options> dir/name. The file name's extension picks
  // the container unless the options give "-f".
  std::filesystem::path ffmpeg(const std::string& name, const Args& input, const Args& output = {}) {
    return make(name, [&](const std::filesystem::path& out) {
      Args argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
      argv.insert(argv.end(), input.begin(), input.end());
      argv.insert(argv.end(), output.begin(), output.end());
      argv.push_back(out.string());
      run(argv);
    });
  }

  struct Output {
    std::string name;
    Args options;
  };
  // One ffmpeg run for every output not made yet; the paths in order.
  std::vector<std::filesystem::path> ffmpeg_each(const Args& input, const std::vector<Output>& outputs) {
    std::vector<std::filesystem::path> paths;
    Args argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    argv.insert(argv.end(), input.begin(), input.end());
    std::vector<std::string> fresh;
    {
      std::lock_guard lock(mutex_);
      for (const auto& o : outputs) {
        paths.push_back(dir_ / o.name);
        if (made_.count(o.name)) continue;
        argv.insert(argv.end(), o.options.begin(), o.options.end());
        argv.push_back(paths.back().string());
        fresh.push_back(o.name);
      }
    }
    if (fresh.empty()) return paths;
    run(argv);
    std::lock_guard lock(mutex_);
    for (const auto& name : fresh) made_.emplace(name, dir_ / name);
    return paths;
  }

  // A 16-bit PCM WAV file of a sine at amplitude 1/8, the same on every
  // channel.
  std::filesystem::path tone_wav(const std::string& name, double seconds, std::uint32_t rate, std::uint16_t channels,
                                 double frequency = 440) {
    return make(name, [&](const std::filesystem::path& out) {
      auto frames = static_cast<std::uint32_t>(seconds * rate);
      std::uint32_t data_bytes = frames * channels * 2;
      std::vector<std::uint8_t> b;
      b.reserve(44 + data_bytes);
      auto put = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      };
      auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
      };
      tag("RIFF"), put(36 + data_bytes, 4), tag("WAVE");
      tag("fmt "), put(16, 4), put(1, 2), put(channels, 2), put(rate, 4), put(rate * channels * 2, 4);
      put(channels * 2, 2), put(16, 2);
      tag("data"), put(data_bytes, 4);
      for (std::uint32_t i = 0; i < frames; ++i) {
        auto v = static_cast<std::int16_t>(std::lround(4096.0 * std::sin(2 * M_PI * frequency * i / rate)));
        for (int c = 0; c < channels; ++c) put(static_cast<std::uint16_t>(v), 2);
      }
      std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    });
  }

  // sox <args> dir/name, e.g. sox("n.wav", {"-n", "-r", "8000", "-c", "1"}, {"synth", "1", "sine", "300"}).
  std::filesystem::path sox(const std::string& name, const Args& before, const Args& after = {}) {
    return make(name, [&](const std::filesystem::path& out) {
      Args argv = {"sox"};
      argv.insert(argv.end(), before.begin(), before.end());
      argv.push_back(out.string());
      argv.insert(argv.end(), after.begin(), after.end());
      run(argv);
    });
  }

  // A file holding exactly `data`.
  std::filesystem::path bytes(const std::string& name, std::span<const std::uint8_t> data) {
    return make(name, [&](const std::filesystem::path& out) {
      std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                 static_cast<std::streamsize>(data.size()));
    });
  }

  // A copy of `from` changed in place by a program: `command`, then the
  // copy's path (a tag editor, e.g. {"id3", "-t", "Title"}).
  std::filesystem::path edited(const std::string& name, const std::filesystem::path& from, const Args& command) {
    return make(name, [&](const std::filesystem::path& out) {
      std::filesystem::copy_file(from, out, std::filesystem::copy_options::overwrite_existing);
      Args argv = command;
      argv.push_back(out.string());
      run(argv);
    });
  }

  // The first `keep` bytes of `from`.
  std::filesystem::path truncated(const std::string& name, const std::filesystem::path& from, std::size_t keep) {
    auto data = read(from);
    data.resize(std::min(keep, data.size()));
    return bytes(name, data);
  }

  static std::vector<std::uint8_t> read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // ffmpeg input: a sine at amplitude 1/8, the same on every channel.
  static Args tone(double seconds, int rate, int channels, int frequency = 440) {
    return evaluated("0.125*sin(2*PI*" + std::to_string(frequency) + "*t)", seconds, rate, channels);
  }

  // ffmpeg input: silence until `onset` seconds, then a 440 Hz sine at
  // amplitude 1/2; shows where a seek landed.
  static Args onset(double seconds, double onset, int rate, int channels) {
    return evaluated("if(gte(t," + std::to_string(onset) + "),0.5*sin(2*PI*440*t),0)", seconds, rate, channels);
  }

  private:
  Fixtures() = default;

  static Fixtures* instance(bool make) {
    static std::atomic<Fixtures*> made{nullptr};
    if (make) {
      static Fixtures fixtures;
      made.store(&fixtures);
      return &fixtures;
    }
    return made.load();
  }

  static Args evaluated(const std::string& expr, double seconds, int rate, int channels) {
    std::string exprs = "'" + expr;
    for (int c = 1; c < channels; ++c) exprs += "|" + expr;
    exprs += "'";
    return {"-f", "lavfi", "-i",
            "aevalsrc=exprs=" + exprs + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds)};
  }

  template <class Make>
  std::filesystem::path make(const std::string& name, Make&& make_file) {
    std::lock_guard lock(mutex_);
    auto found = made_.find(name);
    if (found != made_.end()) return found->second;
    auto path = dir_ / name;
    make_file(path);
    made_.emplace(name, path);
    return path;
  }

  static void run(const Args& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::string line;
      for (const auto& a : args) line += a + " ";
      throw std::runtime_error("fixture command failed: " + line);
    }
  }

  base::testing::TempDir dir_;  // removed at exit
  std::mutex mutex_;
  std::map<std::string, std::filesystem::path> made_;
};

}  // namespace audio_engine::testing
