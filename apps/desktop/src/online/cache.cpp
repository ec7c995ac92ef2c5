/*
 * Gives each cache key one holder at a time within the process. lock_cache_key enters the key in a
 * shared set and hands back a guard; the guard's destructor calls release_cache_key, which wakes
 * the waiters. The helpers around it check key names, put finished files in place, and word and
 * recognise disk write errors.
 */
#include "desktop/online/cache.hpp"

#include "base/file.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace desktop {

namespace fs = std::filesystem;

// ---- cache keys ----

bool is_valid_cache_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    // Dots and path separators fail here, so a valid key is one plain name.
    if (!ok) return false;
  }
  return true;
}

namespace {

struct InFlightKeys {
  std::mutex mutex;
  std::condition_variable released;
  std::unordered_set<std::string> keys;
  // Guarded by the mutex and only compared for inequality, so wrapping to 0 does no harm.
  std::uint32_t changes = 0;
};

InFlightKeys& in_flight() {
  static InFlightKeys* keys = new InFlightKeys();  // lives until exit, never destroyed
  return *keys;
}

}  // namespace

// The source gives up held_, so its destructor does not release a key the new guard now holds.
CacheKeyGuard::CacheKeyGuard(CacheKeyGuard&& other) noexcept
    : key_(std::move(other.key_)), held_(std::exchange(other.held_, false)) {}

CacheKeyGuard::~CacheKeyGuard() {
  if (held_) release_cache_key(key_);
}

base::Result<CacheKeyGuard> lock_cache_key(std::string_view key) {
  auto& set = in_flight();
  std::unique_lock lock(set.mutex);
  for (;;) {
    // A free key is taken before cancellation is looked at; only a caller that has to wait can
    // fail.
    if (set.keys.emplace(key).second) return CacheKeyGuard(std::string(key));
    if (auto cancelled = check_playback_cancelled(); !cancelled) {
      return base::fail(std::move(cancelled.error()));
    }
    // A missed wake-up costs at most 100 ms; cancellation is checked each round.
    std::uint32_t seen = set.changes;
    // The counter moves on the release of any key, so a woken waiter goes round and tries its own
    // key again.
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
  return base::rename_retrying(temporary, final_path, base::IfTargetExists::KeepExisting);
}

// ---- disk write errors ----

std::string disk_write_error_text(std::string_view step, std::string_view cause) {
  // The text must begin with kDiskWriteError: is_disk_write_error looks for it as a prefix.
  return fmt::format("{} ({}): {}", kDiskWriteError, step, cause);
}

bool is_disk_write_error(std::string_view text) {
  // The transient write failures (EACCES, EBUSY, ETXTBSY) as the OS error
  // texts word them and as yt-dlp (Python) reports them.
  static constexpr std::array<std::string_view, 6> kMarkers = {
      "os error 13)", "os error 16)", "os error 26)", "[Errno 13]", "[Errno 16]", "[Errno 26]",
  };
  // Other texts are searched anywhere for a marker; its closing bracket keeps "os error 13)" from
  // matching "os error 130)".
  if (text.starts_with(kDiskWriteError)) return true;
  for (auto marker : kMarkers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace desktop
