#include "desktop/online/edits_folder.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <set>

#include <fmt/format.h>

namespace desktop {

namespace fs = std::filesystem;

std::string format_clip_read_error(std::string_view cause) {
  return fmt::format("не удалось прочитать клип: {}", cause);
}

namespace {

// The pid in a clip file's name "<id>-<pid>.<ext>", when it has one.
std::optional<pid_t> clip_file_pid(const fs::path& file) {
  std::string stem = file.stem().string();
  auto dash = stem.rfind('-');
  if (dash == std::string::npos || dash + 1 == stem.size()) return std::nullopt;
  long pid = 0;
  auto [end, ec] = std::from_chars(stem.data() + dash + 1, stem.data() + stem.size(), pid);
  if (ec != std::errc() || end != stem.data() + stem.size() || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

struct FilesInUse {
  std::mutex mutex;
  std::multiset<fs::path> files;
};

FilesInUse& files_in_use() {
  // Never destroyed: a download may end while the process does.
  static auto* in_use = new FilesInUse();
  return *in_use;
}

}  // namespace

ClipFileInUse::ClipFileInUse(fs::path file) : file_(std::move(file)) {
  FilesInUse& in_use = files_in_use();
  std::lock_guard lock(in_use.mutex);
  in_use.files.insert(file_);
}

ClipFileInUse::~ClipFileInUse() {
  FilesInUse& in_use = files_in_use();
  std::lock_guard lock(in_use.mutex);
  in_use.files.erase(in_use.files.find(file_));
}

std::once_flag& edits_purge_once() {
  static std::once_flag once;
  return once;
}

void purge_edits_folder_once(const fs::path& folder, std::once_flag& once) {
  std::call_once(once, [&folder] {
    // Held throughout, so that no download of this process can begin on a
    // name between its check and its removal.
    FilesInUse& in_use = files_in_use();
    std::lock_guard lock(in_use.mutex);
    const pid_t own = ::getpid();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& file = it->path();
      if (auto pid = clip_file_pid(file); pid && (*pid == own ? in_use.files.contains(file) : process_alive(*pid)))
        continue;
      // unlink refuses folders, which stay.
      (void)::unlink(file.c_str());
    }
  });
}

}  // namespace desktop
