// The vibe store over a folder import (bench/README.md): `files` analyses
// stored one after another, the store's clock moved `step_ms` between them
// as the analysis of one file would. Counts the replacements of vibes.json
// (inotify on the folder) and the bytes they wrote, and times the stores.
//
//   vibe_writes <folder on the disk under test> [files=1000] [step_ms=250]
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "desktop/taste/vibe_store.hpp"

namespace {

namespace fs = std::filesystem;

// The store of before the batched writes has no flush: it wrote at every store.
template <class Store>
void flush_if_batched(Store& store) {
  if constexpr (requires { store.flush(); }) store.flush();
}

struct Replacements {
  int fd = inotify_init1(IN_NONBLOCK);
  Replacements(const fs::path& folder) { inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE); }
  ~Replacements() { close(fd); }
  // vibes.json replaced since the last call.
  int count() {
    int n = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) return n;
      for (char* p = buffer; p < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && std::string(event->name) == "vibes.json") ++n;
        p += sizeof(inotify_event) + event->len;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vibe_writes <folder> [files] [step_ms]\n");
    return 2;
  }
  const fs::path folder = argv[1];
  const int files = argc > 2 ? std::stoi(argv[2]) : 1000;
  const auto step = std::chrono::milliseconds(argc > 3 ? std::stoi(argv[3]) : 250);
  fs::remove_all(folder);
  fs::create_directories(folder);

  base::ManualClock clock(1'700'000'000'000);
  auto store = desktop::VibeStore::load(folder, clock);
  Replacements replaced(folder);
  const std::vector<float> embedding(desktop::kStoredEmbeddingSize, 0.25f);
  int rewrites = 0;
  std::uintmax_t bytes = 0;
  std::chrono::nanoseconds spent{0}, longest{0};
  for (int i = 0; i < files; ++i) {
    clock.advance(step);
    char key[32];
    std::snprintf(key, sizeof key, "loc-%016llx", 0x9e3779b97f4a7c15ull * static_cast<unsigned long long>(i + 1));
    const auto start = std::chrono::steady_clock::now();
    store->store_vibe_result(key, {0.5f, 0.4f, 0.3f}, embedding);
    const auto took = std::chrono::steady_clock::now() - start;
    spent += took;
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
    if (const int n = replaced.count(); n > 0) {
      rewrites += n;
      bytes += fs::file_size(folder / "vibes.json");
    }
  }
  const auto start = std::chrono::steady_clock::now();
  flush_if_batched(*store);
  spent += std::chrono::steady_clock::now() - start;
  if (const int n = replaced.count(); n > 0) {
    rewrites += n;
    bytes += fs::file_size(folder / "vibes.json");
  }
  std::printf("%d files, %lld ms apart: %d rewrites of vibes.json, %.1f MiB written, %.1f ms in the stores "
              "(longest %.2f ms)\n",
              files, static_cast<long long>(step.count()), rewrites, static_cast<double>(bytes) / (1 << 20),
              std::chrono::duration<double, std::milli>(spent).count(),
              std::chrono::duration<double, std::milli>(longest).count());
  return 0;
}
