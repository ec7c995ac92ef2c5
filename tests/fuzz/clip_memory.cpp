// The clip memory files (the clip shown last per song, the clips that did not
// match) as read from the data folder. The first byte picks the file; what
// is read, written as the save writes it (compact JSON, up to 500 songs),
// reads back equal. The save itself flushes to disk, too slow to run here.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/online/edit_video.hpp"
#include "fuzz_check.hpp"

namespace fs = std::filesystem;

namespace {

// A private folder for the run, removed when the fuzzer exits.
struct DataDir {
  fs::path path;
  DataDir() {
    // In memory where the system has it: the loader reads a real file each run.
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "fuzz-clip-memory-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    path = pattern;
  }
  ~DataDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& data_dir() {
  static const DataDir dir;
  return dir.path;
}

template <class Map, class Load>
void round_trip(const desktop::AppDirs& app, const fs::path& file, std::string_view bytes, Load load) {
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good());
  }
  const Map read = load(app);
  auto back = base::json::from_str<Map>(base::json::to_string(read));
  FUZZ_CHECK(back.has_value() && *back == read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  desktop::AppDirs app;
  app.data_dir = []() -> base::Result<fs::path> { return data_dir(); };
  app.cache_dir = []() -> base::Result<fs::path> { return data_dir(); };
  if (data[0] % 2 == 0) {
    round_trip<desktop::EditSeen>(app, data_dir() / desktop::kEditSeenFile, bytes, desktop::load_edit_seen);
  } else {
    round_trip<desktop::EditMismatches>(app, data_dir() / desktop::kEditMismatchFile, bytes,
                                        desktop::load_edit_mismatch);
  }
  return 0;
}
