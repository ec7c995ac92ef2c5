// A 50 MiB audio file fetched into the audio cache from a loopback server
// (the download sequence: key claim, temporary file, container sniff, atomic
// replace, then the trim over a cache of 2 000 files), beside `curl -o` of
// the same file. Both talk to one in-process server.
//
//   cache_fetch [ROUNDS]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/online/track_audio.hpp"
#include "platform/testkit/fake_server.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// This is a multiple of 8, so the fill loop in main can write whole 64-bit words up to the last
// byte.
constexpr std::size_t kSize = 50u * 1024 * 1024;
constexpr int kCachedFiles = 2000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The vector is taken by value, so sorting leaves the caller's samples in round order. It must not
// be empty. Five samples give index 2, the true middle, and an even count gives the upper of the
// two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A cache folder already holding `count` small finished files.
void fill_cache(const fs::path& folder, int count) {
  fs::create_directories(folder);
  // Each stream is a temporary that closes at the end of its statement, so 2 000 files never hold
  // 2 000 open handles.
  for (int i = 0; i < count; ++i) std::ofstream(folder / ("yt-old" + std::to_string(i) + ".mp3")) << "ID3\x04";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 5;
  auto content = std::make_shared<std::string>(kSize, '\0');
  std::memcpy(content->data(), "fLaC", 4);
  std::uint64_t x = 88172645463325252ull;
  // An xorshift generator fills the body with bytes that do not repeat in short runs. Starting at
  // 8 keeps the FLAC marker in bytes 0 to 3 intact. The seed must not be zero, because xorshift
  // would then yield zero forever.
  for (std::size_t i = 8; i + 8 <= kSize; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(content->data() + i, &x, 8);
  }
  platform::testkit::FakeServer server;
  server.routes().Get("/song.flac", [content](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(content->size(), "audio/flac",
                             [content](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // One call hands over at most 1 MiB, and httplib calls again with a
                               // later offset until the whole length is sent.
                               return sink.write(content->data() + offset, std::min<std::size_t>(length, 1 << 20));
                             });
  });
  server.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/song.flac";

  std::vector<double> ours, peer;
  for (int round = 0; round < rounds; ++round) {
    {
      base::testing::TempDir root;
      // Each round gets a new folder, filled before the clock starts, so neither an earlier
      // download nor the filling counts in the time.
      fill_cache(root.path() / "cache" / "audio-hq-v2", kCachedFiles);
      const fs::path data = root.path() / "data", cache = root.path() / "cache";
      desktop::AppDirs dirs{[data] { return base::Result<fs::path>(data); },
                            [cache] { return base::Result<fs::path>(cache); }};
      const auto start = Clock::now();
      auto done = desktop::download_url_to_cache(dirs, "yt-wc-bench", url, "audio");
      ours.push_back(seconds_since(start));
      if (!done) {
        std::fprintf(stderr, "download failed: %s\n", done.error().c_str());
        return 1;
      }
    }
    {
      base::testing::TempDir root;
      // curl writes to a temporary folder of its own, outside the filled cache, so its time holds
      // no trim.
      const std::string command = "curl -sS --fail -o " + (root.path() / "song.flac").string() + " " + url;
      const auto start = Clock::now();
      // The time includes starting a shell and the curl process, while our side runs inside this
      // process.
      if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
      }
      peer.push_back(seconds_since(start));
    }
  }
  const double mib = kSize / (1024.0 * 1024.0);
  const double a = median(ours), b = median(peer);
  std::printf("50 MiB over loopback http into a cache of %d files, median of %d\n", kCachedFiles, rounds);
  std::printf("download_url_to_cache: %.3f s (%.0f MiB/s)\n", a, mib / a);
  std::printf("curl -o:               %.3f s (%.0f MiB/s)\n", b, mib / b);
  // A ratio above 1 means that our download took longer than curl.
  std::printf("ours / peer: %.2f\n", a / b);
  return 0;
}
