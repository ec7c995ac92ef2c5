// Scans one folder the way the folder import does and prints how many tracks
// it found and how long the scan took, for bench/scan_vs_mpd.sh.
#include <chrono>
#include <cstdio>
#include <vector>

#include "audio_engine/catalog.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: scan_folder <folder>\n");
    return 2;
  }
  std::vector<audio_engine::ScannedEntry> found;
  auto start = std::chrono::steady_clock::now();
  audio_engine::scan_library_dir(argv[1], found);
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("%zu %.1f\n", found.size(), took.count());
  return 0;
}
