// The assistant's voice: a line from the voice cache beside the same line
// from a loopback voice server that answers at once, and the speech output's
// WAV reader on a 10 s reply beside the ffmpeg command decoding it to floats.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.hpp"
#include "platform/testkit/fake_server.hpp"
#include "voice_core/voice_server.hpp"
#include "voice_core/wav.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A tone as 16-bit PCM, the form the voice server answers in.
std::string tone_wav(double seconds, std::uint32_t rate, std::uint16_t channels) {
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::string data;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 220.0 * i / rate));
    for (int c = 0; c < channels; ++c) put16(data, static_cast<std::uint16_t>(s));
  }
  std::string wav = "RIFF";
  put32(wav, 36 + static_cast<std::uint32_t>(data.size()));
  wav += "WAVEfmt ";
  put32(wav, 16);
  put16(wav, 1);
  put16(wav, channels);
  put32(wav, rate);
  put32(wav, rate * channels * 2);
  put16(wav, channels * 2);
  put16(wav, 16);
  wav += "data";
  put32(wav, static_cast<std::uint32_t>(data.size()));
  return wav + data;
}

fs::path temp_folder(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// A two-second line at 24 kHz mono, about what one short reply is.
const std::string kLine = tone_wav(2.0, 24000, 1);

void cached_line(benchmark::State& state) {
  const auto dir = temp_folder("voice-cache-");
  voice_core::VoiceServerClient client{.base_url = "http://127.0.0.1:1", .cache_dir = dir};
  (void)base::write_file_atomic(voice_core::voice_cache_path(client, "Включаю.", "ru"), kLine);
  for (auto _ : state) benchmark::DoNotOptimize(voice_core::synthesize_line(client, "Включаю.", "ru", false));
  fs::remove_all(dir);
}
BENCHMARK(cached_line)->Unit(benchmark::kMicrosecond);

void loopback_line(benchmark::State& state) {
  platform::testkit::FakeServer server;
  server.routes().Post("/speak", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kLine, "audio/wav");
  });
  server.start();
  // No cache folder: every line is asked for and none is kept.
  voice_core::VoiceServerClient client{.base_url = "http://127.0.0.1:" + std::to_string(server.port()),
                                       .cache_dir = "/nonexistent/voice_cache"};
  for (auto _ : state) benchmark::DoNotOptimize(voice_core::synthesize_line(client, "Включаю.", "ru", false));
}
BENCHMARK(loopback_line)->Unit(benchmark::kMicrosecond);

// Ten seconds at 48 kHz stereo.
const std::string kLong = tone_wav(10.0, 48000, 2);

void wav_reader(benchmark::State& state) {
  for (auto _ : state) {
    auto header = voice_core::read_wav_header(kLong);
    benchmark::DoNotOptimize(voice_core::decode_wav_samples(kLong, *header));
  }
}
BENCHMARK(wav_reader)->Unit(benchmark::kMicrosecond);

void ffmpeg_f32le(benchmark::State& state) {
  const auto dir = temp_folder("voice-wav-");
  const auto file = dir / "x.wav";
  std::ofstream(file, std::ios::binary) << kLong;
  const std::string path = file.string();
  const char* argv[] = {"ffmpeg", "-v", "error", "-i", path.c_str(), "-f", "f32le", "-", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "ffmpeg", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      state.SkipWithError("ffmpeg is not installed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  fs::remove_all(dir);
}
BENCHMARK(ffmpeg_f32le)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
