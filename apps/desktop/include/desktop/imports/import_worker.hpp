#pragma once
// Running an import job: one run thread per job owns a copy of it, resets the
// tracks it is asked to retry, and lets one or two worker threads find,
// download and keep each pending track as an offline copy. Failures that
// look like the video site limiting requests back both workers off and
// requeue the track; six in a row pause the run. Every step is reported as a
// "vk-progress" event, the run's end once more with `finished` set.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop/catalogue/audius.hpp"
#include "desktop/imports/vk_import.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/online/track_audio.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

inline constexpr std::string_view kVkProgressEvent = "vk-progress";
inline constexpr std::string_view kRateLimitedWaiting = "YouTube ограничивает запросы — жду и повторю";
inline constexpr std::string_view kRateLimitedPause =
    "YouTube временно ограничил запросы (проверка «вы не бот»). Подождите и нажмите «Продолжить»";
// A run's worker waits in slices of this, so that a cancel is seen soon.
inline constexpr std::chrono::milliseconds kImportWaitSlice{250};
inline constexpr std::size_t kImportRunStack = 2 * 1024 * 1024;

enum class ImportErrorKind { DiskWrite, Permanent, NotFound, RateLimited };

// A disk-write failure; then the seven phrases of failures no retry mends;
// then "ничего не найдено"; anything else counts as the site limiting requests.
ImportErrorKind classify_import_error(std::string_view text);

// The wait after the n-th limited failure in a row: 20 s doubled per
// failure, at most 300 s.
std::chrono::seconds import_backoff(std::uint32_t n);

// The payload of "vk-progress".
struct VkProgress {
  std::string id;
  std::uint32_t index = 0;
  ImportStatus status = ImportStatus::Pending;
  std::optional<std::string> key;
  std::optional<std::string> thumbnail;
  std::optional<std::string> error;
  std::uint64_t ready = 0;
  std::uint64_t failed = 0;
  std::uint64_t total = 0;
  bool finished = false;
  std::optional<std::string> paused;
  friend bool operator==(const VkProgress&, const VkProgress&) = default;
};

// What a run works with; tests replace the clock, the sleep, the way a
// track's audio is got and where the events go.
struct ImportRunner {
  AppDirs app = {};
  Library library = {};
  // The offline copy of a track: its preferred reference downloaded, or a
  // search for its artist and title (strict: exact matches only).
  std::function<base::Result<ResolvedTrackAudio>(const ImportTrack& track, bool strict)> get_audio = {};
  std::function<void(const VkProgress&)> emit = {};
  const base::Clock* clock = &base::system_clock();
  std::function<void(std::chrono::milliseconds)> sleep = {};
};

// The program's runner: the catalogue services of `audius`, events through
// the shell, the system clock and real sleeps.
ImportRunner import_runner(const platform::shell::AppHandle& app, std::shared_ptr<AudiusClient> audius);

// The preferred reference downloaded and kept under the key it was stored
// under, with the import track's own title and artist.
base::Result<ResolvedTrackAudio> get_preferred_audio(const AppDirs& app, const TrackSearch& search,
                                                     const ImportTrack& track);

// The body of a run's thread: works through the job, stores it and sends the
// last event, then removes the job's entry from `jobs`; all of that also
// when a worker failed. A job whose row was deleted meanwhile is not written
// back.
void run_import_job(const ImportRunner& runner, ImportList job, std::string id,
                    std::shared_ptr<ImportRunFlags> flags, bool retry_failed, ImportJobs& jobs);

// Held by a run from its look at the job's deleted mark to the end of each
// save, and by vk_delete from setting the mark to the end of deleting the row.
std::mutex& import_save_lock();

// Starts the job's run unless it runs already (then nothing happens).
base::Result<void> vk_start(const ImportRunner& runner, ImportJobs& jobs, const std::string& id,
                            bool retry_failed);
// Tells a running job to stop; nothing for any other id.
void vk_cancel(ImportJobs& jobs, const std::string& id);

}  // namespace desktop

template <>
struct base::json::Record<desktop::VkProgress> {
  using T = desktop::VkProgress;
  static constexpr std::string_view name = "VkProgress";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),         field("index", &T::index),   field("status", &T::status),
      field("key", &T::key),       field("thumbnail", &T::thumbnail), field("error", &T::error),
      field("ready", &T::ready),   field("failed", &T::failed), field("total", &T::total),
      field("finished", &T::finished), field("paused", &T::paused),
  };
};
