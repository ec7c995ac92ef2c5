#pragma once
// The audio cache's shared rules: which keys may name a file, the claim that
// keeps two writers of one key apart, moving a finished file into place, and
// how a failure to write to disk is worded and recognised later.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/online/playback_jobs.hpp"

namespace desktop {

// ---- cache keys ----

// Non-empty, ASCII letters, digits, "-" and "_" only.
bool is_valid_cache_key(std::string_view key);

// The claim on one key; dropping it releases the key and wakes every waiter.
class CacheKeyGuard {
 public:
  CacheKeyGuard(CacheKeyGuard&& other) noexcept;
  CacheKeyGuard& operator=(CacheKeyGuard&&) = delete;
  CacheKeyGuard(const CacheKeyGuard&) = delete;
  CacheKeyGuard& operator=(const CacheKeyGuard&) = delete;
  ~CacheKeyGuard();

  const std::string& key() const { return key_; }

 private:
  friend base::Result<CacheKeyGuard> lock_cache_key(std::string_view key);
  explicit CacheKeyGuard(std::string key) : key_(std::move(key)), held_(true) {}
  std::string key_;
  bool held_ = false;
};

// Waits until no other holder has `key`, then claims it. The only failure is
// the cancellation of the calling thread's playback request, checked before
// every wait. A holder must not claim a key it already holds.
base::Result<CacheKeyGuard> lock_cache_key(std::string_view key);

// Removes `key` from the in-flight set and wakes every waiter.
void release_cache_key(std::string_view key);

// ---- files ----

// Moves a finished temporary file to its final name. A regular file already at
// the final name is kept and the temporary file deleted. A rename refused for
// a transient reason (EACCES, EBUSY, ETXTBSY) is retried after 40, 80, 160 and
// 320 ms; the error is the operating system's text of the last failure.
base::Result<void> replace_file_retrying(const std::filesystem::path& temporary,
                                         const std::filesystem::path& final_path);

// ---- disk write errors ----

inline constexpr std::string_view kDiskWriteError = "Не удалось записать трек на диск";

// "Не удалось записать трек на диск ({step}): {cause}"
std::string disk_write_error_text(std::string_view step, std::string_view cause);

// True for a text made by `disk_write_error_text`, and for any text that
// carries one of the transient write errors (as the OS or yt-dlp words them),
// also when it has passed through other messages.
bool is_disk_write_error(std::string_view text);

}  // namespace desktop
