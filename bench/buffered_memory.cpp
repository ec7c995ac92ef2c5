// A three-hour MP3 fetched whole over loopback as an `HttpBuffered` source,
// played through the real output path (the mixer and the SDL device; run it
// with SDL_AUDIODRIVER=dummy on a machine without sound) and sought across
// its length, printing the process's resident memory at each step. The
// loopback server reads the file from disk piece by piece, so the body held
// in memory is the player's alone.
//
//   buffered_memory [HOURS]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "audio_engine/backend/http_buffered.hpp"
#include "audio_engine/backend/output.hpp"
#include "net_fakes.hpp"
#include "proc_status.hpp"

namespace {

using audio_engine::testing::Fixtures;
using audio_engine::testing::Station;
using Seconds = std::chrono::duration<double>;

using bench::status_kib;

double seconds(audio_engine::Duration d) { return Seconds(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::stod(argv[1]) : 3.0;
  auto& fx = Fixtures::get();
  // Ten minutes encoded once, then its frames copied end to end.
  auto piece = fx.ffmpeg("piece.mp3", Fixtures::tone(600.0, 44100, 2), {"-c:a", "libmp3lame", "-b:a", "128k"});
  int copies = static_cast<int>(hours * 6 + 0.5);
  {
    std::ofstream list(fx.dir() / "pieces.txt");
    for (int i = 0; i < copies; ++i) list << "file '" << piece.string() << "'\n";
  }
  auto file = fx.ffmpeg("long.mp3", {"-f", "concat", "-safe", "0", "-i", (fx.dir() / "pieces.txt").string()},
                        {"-c", "copy"});
  const auto size = std::filesystem::file_size(file);

  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  Station station;
  station.routes().Get("/long.mp3", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "audio/mpeg", [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      char buffer[64 * 1024];
      auto n = ::pread(fd, buffer, std::min(length, sizeof buffer), static_cast<off_t>(offset));
      return n > 0 && sink.write(buffer, static_cast<std::size_t>(n));
    });
  });
  station.start();

  auto output = audio_engine::OutputStream::open(audio_engine::device_output_factory());
  if (!output) {
    std::fprintf(stderr, "no output: %s\n", output.error().c_str());
    return 1;
  }
  auto sink = audio_engine::new_sink(output->mixer_handle());
  platform::Runtime runtime;
  long before_open = status_kib("VmRSS:");
  auto start = std::chrono::steady_clock::now();
  auto source = audio_engine::open_http_buffered_source(station.url("/long.mp3"), runtime);
  if (!source) {
    std::fprintf(stderr, "open failed: %s\n", audio_engine::format_backend_error(source.error()).c_str());
    return 1;
  }
  double open_s = Seconds(std::chrono::steady_clock::now() - start).count();
  auto total = source->total_duration();
  audio_engine::sink_append(*sink, std::make_unique<audio_engine::BufferedSource>(std::move(*source)));

  std::printf("body %.1f MiB, length %.0f s, opened in %.2f s; decoded whole it would be %.0f MiB of samples\n",
              double(size) / (1 << 20), total ? seconds(*total) : -1.0, open_s,
              total ? seconds(*total) * 44100 * 2 * 4 / (1 << 20) : -1.0);
  std::printf("%-24s %10s %10s %12s %14s\n", "step", "rss_kib", "peak_kib", "position_s", "to_sound_ms");
  auto report = [&](const char* step, double to_sound_ms) {
    std::printf("%-24s %10ld %10ld %12.1f %14.0f\n", step, status_kib("VmRSS:"), status_kib("VmHWM:"),
                seconds(audio_engine::sink_position(*sink)), to_sound_ms);
    std::fflush(stdout);
  };
  std::printf("%-24s %10ld\n", "before the open", before_open);
  report("opened", 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  report("played 3 s", 0);
  bool ok = true;
  for (double target : {3600.0, 7200.0, hours * 3600 - 60, 1800.0, 5.0}) {
    auto asked = std::chrono::steady_clock::now();
    auto sought = audio_engine::sink_seek(*sink, std::chrono::duration_cast<audio_engine::Duration>(Seconds(target)));
    ok = ok && sought.has_value();
    // From the seek to the first 50 ms heard after the target.
    while (seconds(audio_engine::sink_position(*sink)) < target + 0.05 &&
           std::chrono::steady_clock::now() - asked < std::chrono::seconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double to_sound = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double at = seconds(audio_engine::sink_position(*sink));
    ok = ok && at > target + 1.0 && at < target + 3.0;
    char step[40];
    std::snprintf(step, sizeof step, "sought %.0f s, +2 s", target);
    report(step, to_sound);
  }
  ::close(fd);
  return ok ? 0 : 1;
}
