// A live station played for a long while through the real output path (the
// mixer and the SDL device; run it with SDL_AUDIODRIVER=dummy for a machine
// without sound), printing the process's memory and the temporary folder's
// size as it goes, so that growth shows.
//
//   live_soak SECONDS INTERVAL
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "net_fakes.hpp"
#include "proc_status.hpp"
#include "audio_engine/backend/output.hpp"
#include "audio_engine/live.hpp"

namespace {

using audio_engine::testing::Fixtures;
using audio_engine::testing::Station;
namespace fs = std::filesystem;

using bench::status_kib;

std::uintmax_t folder_bytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: live_soak SECONDS INTERVAL\n");
    return 2;
  }
  const int seconds = std::stoi(argv[1]);
  const int interval = std::stoi(argv[2]);

  // Whole frames only, so that the file loops without a seam.
  auto file = Fixtures::get().ffmpeg("soak.mp3", Fixtures::tone(10.0, 44100, 2),
                                     {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0"});
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(Fixtures::read(file));

  // From here on the temporary folder is ours alone.
  base::testing::TempDir temp;
  ::setenv("TMPDIR", temp.path().c_str(), 1);

  Station station;
  // 128 kbit/s: 4 KiB every 256 ms, looping the file for ever.
  station.routes().Get("/live", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("audio/mpeg", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset > 0 && station.hold(std::chrono::milliseconds(256))) return false;
      std::size_t at = offset % bytes->size();
      std::size_t n = std::min<std::size_t>(4096, bytes->size() - at);
      return sink.write(reinterpret_cast<const char*>(bytes->data()) + at, n);
    });
  });
  station.start();

  auto output = audio_engine::OutputStream::open(audio_engine::device_output_factory());
  if (!output) {
    std::fprintf(stderr, "no output: %s\n", output.error().c_str());
    return 1;
  }
  auto sink = audio_engine::new_sink(output->mixer_handle());
  auto start = std::chrono::steady_clock::now();
  auto decoder = audio_engine::open_live_source(station.url("/live"));
  if (!decoder) {
    std::fprintf(stderr, "open failed: %s\n", decoder.error().c_str());
    return 1;
  }
  audio_engine::sink_append(*sink, std::make_unique<audio_engine::PacketDecoder>(std::move(*decoder)));

  std::printf("%8s %10s %10s %12s %10s\n", "elapsed_s", "rss_kib", "peak_kib", "temp_bytes", "position_s");
  for (int t = 0; t <= seconds; t += interval) {
    std::this_thread::sleep_until(start + std::chrono::seconds(t));
    double position = std::chrono::duration<double>(audio_engine::sink_position(*sink)).count();
    std::printf("%8d %10ld %10ld %12ju %10.1f\n", t, status_kib("VmRSS:"), status_kib("VmHWM:"), folder_bytes(temp.path()),
                position);
    std::fflush(stdout);
  }
  return audio_engine::sink_count(*sink) == 1 ? 0 : 1;
}
