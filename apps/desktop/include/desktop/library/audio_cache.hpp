#pragma once
// The audio cache: one flat folder of finished audio files named
// "<key>.<ext>". Its rules (which keys may name a file, the claim that keeps
// two writers of one key apart, recognising a download's container, moving a
// finished file into place, the size limit), how a failure to write to disk
// is worded and recognised later, the look-up of a key's stored audio, and
// the two cache commands.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/core/playback_request.hpp"
#include "platform/runtime.hpp"

namespace platform::shell {
class AppHandle;
}

namespace desktop {

// ---- cache keys ----

// Non-empty, ASCII letters, digits, "-" and "_" only: is_valid_id.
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
// the final name is kept and the temporary file deleted, unless that file is
// empty: then it is replaced. A rename refused for a transient reason
// (EACCES, EBUSY, ETXTBSY) is retried after 40, 80, 160 and 320 ms; the error
// is the operating system's text of the last failure.
base::Result<void> replace_file_retrying(const std::filesystem::path& temporary,
                                         const std::filesystem::path& final_path);

// ---- disk write errors ----

inline constexpr std::string_view kDiskWriteError = "Не удалось записать трек на диск";

// "Не удалось записать трек на диск ({step}): {cause}"
std::string disk_write_error_text(std::string_view step, std::string_view cause);

// True for a text made by `disk_write_error_text`, and for any text that
// carries an OS error of writing (the access, sharing and lock violations as
// Windows and yt-dlp word them; no space, a read-only file system and
// permission denied as Linux does), also when it has passed through other
// messages.
bool is_disk_write_error(std::string_view text);

// ---- the folder ----

// The most the cache folder holds after a download is stored, counted over
// its finished files.
inline constexpr std::uint64_t kAudioCacheLimit = 536'870'912;

// A name holding this is a download in progress ("<key>.<uuid>.dl.<kind>").
inline constexpr std::string_view kDownloadMarker = ".dl.";

// The container of a downloaded file by its first 290 bytes: "flac", "wav",
// "webm", "m4a", "opus", "ogg" or "mp3". An Ogg file with neither Opus nor
// Vorbis inside fails with "Неизвестный формат аудио Ogg", anything else
// unknown with "Неизвестный контейнер аудио; файл не сохранён в кэш"; an
// unreadable file with the system's text.
base::Result<std::string> sniff_audio_container(const std::filesystem::path& file);

// A download's temporary file older than this belongs to a run that died.
inline constexpr std::chrono::hours kStaleDownloadAge{24};

// Deletes the least recently used finished files, oldest first, until the
// folder holds at most kAudioCacheLimit bytes. Downloads in progress are not
// counted, and nothing of a key being written (the file just stored among
// them) is deleted; a download's temporary file older than
// kStaleDownloadAge goes too. Reports nothing; a file that will not go stays.
void trim_audio_cache(const std::filesystem::path& folder);

// At start-up, when this program holds the data folder: every download's
// temporary file in the cache folder is left from a run that ended.
void remove_dead_downloads(const AppDirs& app);

// ---- stored audio ----

// The audio file stored for `key`: the offline copy first, else the cached
// file (whose use time is then set to now, so the trim keeps it longer).
// Nothing for a key that is no valid file-name stem, without touching the
// disk, and nothing when the folders cannot be had.
std::optional<std::filesystem::path> find_cached_audio(const AppDirs& app, std::string_view key);

// The offline copies whose audio file exists, newest first, without the
// blacklisted ones.
base::Result<std::vector<SavedTrack>> list_offline_tracks(const AppDirs& app,
                                                          BlacklistSlot& blacklist = blacklist_slot());

// ---- the cache commands ----

struct CacheStats {
  std::uint64_t cache_bytes = 0;    // every regular file of the cache folder
  std::uint64_t cache_files = 0;
  std::uint64_t offline_bytes = 0;  // the audio files of the offline folder
  std::uint64_t offline_files = 0;
  friend bool operator==(const CacheStats&, const CacheStats&) = default;
};

// (bytes, files) of the regular files directly in `folder`, only those with
// an audio extension when `audio_only`; (0, 0) when it cannot be listed.
std::pair<std::uint64_t, std::uint64_t> measure_folder(const std::filesystem::path& folder, bool audio_only);

base::Result<CacheStats> measure_cache_folders(const AppDirs& app);

// Deletes the files of the cache folder, sparing downloads in progress that
// were written within the last hour and every file of a key being written
// (its holder may be about to hand that file out), then measures both
// folders. The offline folder is never changed.
base::Result<CacheStats> clear_audio_cache(const AppDirs& app, const base::Clock& clock = base::system_clock());

// The commands, on the blocking pool.
platform::Task<base::Result<CacheStats>> cache_stats(const platform::shell::AppHandle& app);
platform::Task<base::Result<CacheStats>> cache_clear(const platform::shell::AppHandle& app);

}  // namespace desktop

template <>
struct base::json::Record<desktop::CacheStats> {
  static constexpr std::string_view name = "CacheStats";
  static constexpr auto fields = std::tuple{
      field("cache_bytes", &desktop::CacheStats::cache_bytes),
      field("cache_files", &desktop::CacheStats::cache_files),
      field("offline_bytes", &desktop::CacheStats::offline_bytes),
      field("offline_files", &desktop::CacheStats::offline_files),
  };
};
