#include "desktop/library/audio_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "desktop/core/blocking_task.hpp"
#include "desktop/core/track_keys.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_store.hpp"
#include "platform/shell/app.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace desktop {

namespace fs = std::filesystem;

// ---- cache keys ----

bool is_valid_cache_key(std::string_view key) { return is_valid_id(key); }

namespace {

struct InFlightKeys {
  std::mutex mutex;
  std::condition_variable released;
  std::unordered_set<std::string> keys;
  std::uint32_t changes = 0;
};

InFlightKeys& in_flight() {
  static InFlightKeys* keys = new InFlightKeys();  // lives until exit, never destroyed
  return *keys;
}

}  // namespace

CacheKeyGuard::CacheKeyGuard(CacheKeyGuard&& other) noexcept
    : key_(std::move(other.key_)), held_(std::exchange(other.held_, false)) {}

CacheKeyGuard::~CacheKeyGuard() {
  if (held_) release_cache_key(key_);
}

base::Result<CacheKeyGuard> lock_cache_key(std::string_view key) {
  auto& set = in_flight();
  std::unique_lock lock(set.mutex);
  for (;;) {
    if (set.keys.emplace(key).second) return CacheKeyGuard(std::string(key));
    if (auto cancelled = check_playback_cancelled(); !cancelled) {
      return base::fail(std::move(cancelled.error()));
    }
    // A missed wake-up costs at most 100 ms; cancellation is checked each round.
    std::uint32_t seen = set.changes;
    set.released.wait_for(lock, std::chrono::milliseconds(100), [&] { return set.changes != seen; });
  }
}

void release_cache_key(std::string_view key) {
  auto& set = in_flight();
  {
    std::lock_guard lock(set.mutex);
    if (auto it = set.keys.find(std::string(key)); it != set.keys.end()) set.keys.erase(it);
    ++set.changes;
  }
  set.released.notify_all();
}

// ---- files ----

base::Result<void> replace_file_retrying(const fs::path& temporary, const fs::path& final_path) {
  // An empty file is what a copy or download cut short leaves: no audio to
  // keep. Every writer of a key holds its claim, so nothing fills it meanwhile.
  std::error_code ec;
  const bool empty =
      fs::is_regular_file(fs::symlink_status(final_path, ec)) && fs::file_size(final_path, ec) == 0 && !ec;
  return base::rename_retrying(temporary, final_path,
                               empty ? base::IfTargetExists::Replace : base::IfTargetExists::KeepExisting);
}

// ---- disk write errors ----

std::string disk_write_error_text(std::string_view step, std::string_view cause) {
  return fmt::format("{} ({}): {}", kDiskWriteError, step, cause);
}

bool is_disk_write_error(std::string_view text) {
  // Access denied, sharing and lock violations as Windows and yt-dlp word
  // them, and no space, a read-only file system and permission denied as the
  // Linux error texts end.
  static constexpr std::array<std::string_view, 9> kMarkers = {
      "os error 5)",  "os error 32)",  "os error 33)",  "WinError 5]",  "WinError 32]",
      "WinError 33]", "os error 28)", "os error 30)", "os error 13)",
  };
  if (text.starts_with(kDiskWriteError)) return true;
  if (text.find(base::sqlite::kNoSpaceText) != std::string_view::npos) return true;
  for (auto marker : kMarkers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// ---- the folder ----

base::Result<std::string> sniff_audio_container(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::os_error_text(errno));
  std::array<unsigned char, 290> head{};
  ssize_t got;
  do {
    got = ::read(fd, head.data(), head.size());
  } while (got < 0 && errno == EINTR);
  int read_error = errno;
  ::close(fd);
  if (got < 0) return base::fail(base::os_error_text(read_error));
  const std::size_t n = static_cast<std::size_t>(got);
  auto at = [&](std::size_t offset, std::string_view bytes) {
    return offset + bytes.size() <= n && std::memcmp(head.data() + offset, bytes.data(), bytes.size()) == 0;
  };

  if (n >= 4 && at(0, "fLaC")) return std::string("flac");
  if (n >= 12 && at(0, "RIFF") && at(8, "WAVE")) return std::string("wav");
  if (n >= 4 && at(0, "\x1a\x45\xdf\xa3")) return std::string("webm");
  if (n >= 8 && at(4, "ftyp")) return std::string("m4a");
  if (n >= 27 && at(0, "OggS")) {
    // The first packet follows the page's segment table.
    const std::size_t packet = 27 + head[26];
    if (packet > n) return base::fail("Неизвестный формат аудио Ogg");
    if (at(packet, "OpusHead")) return std::string("opus");
    if (at(packet, std::string_view("\x01vorbis", 7))) return std::string("ogg");
    return base::fail("Неизвестный формат аудио Ogg");
  }
  if (n >= 4 && at(0, "ID3")) return std::string("mp3");
  // An MPEG layer III frame header: sync, not the reserved version, a usable
  // bitrate index (free format allowed) and sample rate.
  if (n >= 4 && head[0] == 0xFF && (head[1] & 0xE6) == 0xE2 && (head[1] & 0x18) != 0x08 && head[2] < 0xF0 &&
      (head[2] & 0x0C) != 0x0C) {
    return std::string("mp3");
  }
  return base::fail("Неизвестный контейнер аудио; файл не сохранён в кэш");
}

namespace {

bool is_temporary_name(std::string_view name) {
  return name.find(kDownloadMarker) != std::string_view::npos || name.find(".part") != std::string_view::npos;
}

// The key a cache file belongs to: its name up to the first dot.
std::string_view key_of(std::string_view name) { return name.substr(0, name.find('.')); }

struct CachedFile {
  fs::file_time_type modified;
  std::uint64_t size;
  fs::path path;
};

// Deletes a file of the cache folder unless its key is claimed: a download
// or an offline copy of that key is under way, and the file may be the one
// its holder is about to hand out. The look and the delete happen under the
// set's mutex, so nobody claims the key in between.
bool remove_unless_claimed(const fs::path& file) {
  const std::string name = file.filename().string();
  auto& set = in_flight();
  std::lock_guard lock(set.mutex);
  if (set.keys.contains(std::string(key_of(name)))) return false;
  return ::unlink(file.c_str()) == 0;
}

}  // namespace

void trim_audio_cache(const fs::path& folder) {
  std::vector<CachedFile> files;
  std::uint64_t total = 0;
  std::error_code ec;
  const auto stale_before = fs::file_time_type::clock::now() - kStaleDownloadAge;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_error;
    const auto status = it->symlink_status(entry_error);
    if (entry_error || !fs::is_regular_file(status)) continue;
    const std::string name = it->path().filename().string();
    if (is_temporary_name(name)) {
      if (name.find(kDownloadMarker) != std::string::npos) {
        const auto modified = it->last_write_time(entry_error);
        if (!entry_error && modified < stale_before) (void)remove_unless_claimed(it->path());
      }
      continue;
    }
    const auto size = it->file_size(entry_error);
    if (entry_error) continue;
    const auto modified = it->last_write_time(entry_error);
    if (entry_error) continue;
    total += size;
    files.push_back({modified, size, it->path()});
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const CachedFile& a, const CachedFile& b) { return a.modified < b.modified; });
  // A file whose key is being written stays, though it counts: the file just
  // moved into place is one of them.
  for (const auto& file : files) {
    if (total <= kAudioCacheLimit) break;
    if (remove_unless_claimed(file.path)) total -= std::min(total, file.size);
  }
}

void remove_dead_downloads(const AppDirs& app) {
  auto dirs = resolve_audio_dirs(app);
  if (!dirs) return;
  std::error_code ec;
  fs::directory_iterator it(dirs->cache, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().find(kDownloadMarker) == std::string::npos) continue;
    (void)remove_unless_claimed(it->path());
  }
}

// ---- stored audio ----

std::optional<fs::path> find_cached_audio(const AppDirs& app, std::string_view key) {
  if (!is_valid_cache_key(key)) return std::nullopt;
  auto dirs = resolve_audio_dirs(app);
  if (!dirs) return std::nullopt;
  if (auto offline = find_stored_audio_file(dirs->offline, key)) return offline;
  auto cached = find_stored_audio_file(dirs->cache, key);
  if (!cached) return std::nullopt;
  // The modification time is the cache's use time; a failure costs nothing
  // but an earlier eviction.
  (void)::utimensat(AT_FDCWD, cached->c_str(), nullptr, 0);
  return cached;
}

base::Result<std::vector<SavedTrack>> list_offline_tracks(const AppDirs& app, BlacklistSlot& blacklist) {
  auto entries = load_offline_entries(app);
  if (!entries) return entries;
  std::erase_if(*entries, [&](const SavedTrack& t) { return is_blacklisted(t.key, t.title, t.artist, blacklist); });
  return entries;
}

// ---- the cache commands ----

std::pair<std::uint64_t, std::uint64_t> measure_folder(const fs::path& folder, bool audio_only) {
  std::uint64_t bytes = 0, count = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (audio_only && !audio_file_extension(it->path())) continue;
    std::error_code entry_error;
    const auto status = it->symlink_status(entry_error);
    if (entry_error || !fs::is_regular_file(status)) continue;
    const auto size = it->file_size(entry_error);
    if (entry_error) continue;
    bytes += size;
    ++count;
  }
  return {bytes, count};
}

base::Result<CacheStats> measure_cache_folders(const AppDirs& app) {
  auto dirs = resolve_audio_dirs(app);
  if (!dirs) return base::fail(std::move(dirs.error()));
  auto [cache_bytes, cache_files] = measure_folder(dirs->cache, false);
  auto [offline_bytes, offline_files] = measure_folder(dirs->offline, true);
  return CacheStats{cache_bytes, cache_files, offline_bytes, offline_files};
}

base::Result<CacheStats> clear_audio_cache(const AppDirs& app, const base::Clock& clock) {
  auto dirs = resolve_audio_dirs(app);
  if (!dirs) return base::fail(std::move(dirs.error()));
  std::error_code ec;
  fs::directory_iterator it(dirs->cache, ec);
  if (ec) return base::fail(base::os_error_text(ec.value()));
  const auto now = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(clock.now_unix_ms()));
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = base::text::from_utf8_lossy(it->path().filename().string());
    if (is_temporary_name(name)) {
      // A download still being written is spared for an hour; one whose
      // time lies ahead (the clock was changed) is not.
      std::error_code time_error;
      const auto written = it->last_write_time(time_error);
      if (!time_error) {
        const auto at = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(written));
        if (at <= now && now - at < std::chrono::hours(1)) continue;
      }
    }
    // unlink refuses folders, which stay.
    (void)remove_unless_claimed(it->path());
  }
  return measure_cache_folders(app);
}

platform::Task<base::Result<CacheStats>> cache_stats(const platform::shell::AppHandle& app) {
  return run_player_task([dirs = app_dirs(app)] { return measure_cache_folders(dirs); });
}

platform::Task<base::Result<CacheStats>> cache_clear(const platform::shell::AppHandle& app) {
  return run_player_task([dirs = app_dirs(app)] { return clear_audio_cache(dirs); });
}

}  // namespace desktop
