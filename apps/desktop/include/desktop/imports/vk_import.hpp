#pragma once
// Import jobs: their folders by artist, their store in the library database
// (one row of "imports" per job; in memory only the jobs' summaries, for
// listing), the registry of running jobs, the VK export files found in the
// Downloads folder, and the commands that list, show, regroup, delete and
// create jobs.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "desktop/library/library_caches.hpp"
#include "platform/shell/paths.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/online/track_audio.hpp"
#include "desktop/online/track_download.hpp"

namespace desktop {

// ---- folders ----

inline constexpr std::string_view kUnknownArtistFolder = "Разное · без исполнителя";

// The artist a folder is named after: the text before the first of the
// joining markers (" feat.", " & ", ", ", " x ", " и ", " / " ...), with a
// dangling "(", ",", "&" or "[" cut; the whole trimmed artist when nothing
// sensible is left.
std::string primary_artist(std::string_view artist);

// Gives every track its folder: its primary artist's (spelled as most of its
// tracks spell it) when the artist has at least `min_folder_tracks` tracks
// (0 counts as 1), else "Разное · <initial>" ("#" for no letter), and
// "Разное · без исполнителя" for the unknown artist. Changes nothing else.
void regroup_import_folders(std::vector<ImportTrack>& tracks, std::uint64_t min_folder_tracks);

// ---- running jobs ----

// What the registry shares with a job's run.
struct ImportRunFlags {
  std::atomic<bool> cancel{false};
  // The job's row was deleted while it ran: the run must not write it back.
  std::atomic<bool> deleted{false};
};

// The jobs that run now: job id → the flags of its run. A job counts as
// running exactly while its id is here; the run removes its own entry.
struct ImportJobs {
  base::Mutex<std::map<std::string, std::shared_ptr<ImportRunFlags>>> running;
};

// ---- the job store ----

inline constexpr std::string_view kBadImportId = "некорректный идентификатор импорта";
inline constexpr std::string_view kImportNotFound = "импорт не найден";
inline constexpr std::string_view kImportJobsPoisoned = "poisoned lock: another task failed inside";

// Not empty, ASCII letters and digits only.
bool is_valid_import_id(std::string_view id);

// Every stored job in stored order; the first payload that does not read as
// a job fails the whole load with the reader's text.
base::Result<std::vector<ImportList>> load_import_jobs(const std::filesystem::path& data_dir);

base::Result<ImportList> find_import_job(const AppDirs& app, std::string_view id);

// Writes the job's row (a new job takes the next ordinal), then brings the
// playlist "import-<id>" in step with it. The row stays written when the
// playlist step fails.
base::Result<void> save_import_job(const AppDirs& app, const ImportList& job, const Library& library = {});

// The entries of the job's playlist whose track is downloaded get its key,
// video id, thumbnail and length; the playlists are written only when one
// changed, and the cache is put back when that write fails.
base::Result<void> update_import_playlist(const ImportList& job, const Library& library = {});

// A fresh job id: the clock in nanoseconds, or one more than the last id this
// process gave when the clock has not moved past it.
std::string next_import_job_id(const base::Clock& clock);

// Makes, groups and stores a job of the pairs.
base::Result<ImportSummary> create_import_job(const AppDirs& app, std::string name, std::span<const ArtistTitle> tracks,
                                              std::optional<std::string> source, std::uint64_t min_folder_tracks,
                                              const Library& library = {});

// One job per list, in order; the first failure ends it (the jobs made
// before it stay).
base::Result<std::vector<ImportSummary>> create_import_jobs(const AppDirs& app, std::span<const ParsedList> lists,
                                                            const std::optional<std::string>& source,
                                                            std::uint64_t min_folder_tracks,
                                                            const Library& library = {});

// ---- the job commands ----

// Newest first (equal times in stored order), `running` from the registry.
// The summaries come from memory while the collection's revision is the one
// they were read or kept at (this process's saves and deletes keep them in
// step); otherwise every job is read whole again.
base::Result<std::vector<ImportSummary>> vk_list(const AppDirs& app, ImportJobs& jobs);
base::Result<ImportList> vk_get(const AppDirs& app, const std::string& id);
// Tells a running job to stop, then deletes its row; the run is not waited for.
base::Result<void> vk_delete(const AppDirs& app, ImportJobs& jobs, const std::string& id);
base::Result<ImportList> vk_regroup(const AppDirs& app, const std::string& id, std::uint64_t min_folder_tracks,
                                    const Library& library = {});

// ---- VK export files ----

// Named files are read whole only when they are regular files of at most
// this size.
inline constexpr std::uint64_t kMaxImportFileBytes = 256ull * 1024 * 1024;
inline constexpr std::string_view kFileUnreadable = "не удалось прочитать файл: {}";
inline constexpr std::string_view kNoTracksInFile = "в файле не найдено треков вида «Исполнитель — Название»";

struct ExportPlaylist {
  std::string name;
  std::uint64_t count = 0;
  friend bool operator==(const ExportPlaylist&, const ExportPlaylist&) = default;
};

// A track-list file found in the Downloads folder.
struct ExportCandidate {
  std::string path;
  std::string file_name;
  std::vector<ExportPlaylist> playlists;
  std::uint64_t total = 0;
  friend bool operator==(const ExportCandidate&, const ExportCandidate&) = default;
};

// The limits of a scan.
inline constexpr std::uint64_t kExportMinBytes = 40;
inline constexpr std::uint64_t kExportMaxBytes = 16ull * 1024 * 1024;
inline constexpr std::int64_t kExportMaxAgeSecs = 7'776'000;
inline constexpr std::uint64_t kExportMinTracks = 5;

// The ".txt" files of `folder` (no subfolders, no links) of 40 bytes to
// 16 MiB, changed in the last 90 days, whose path no stored job has as its
// source, that are UTF-8 and read as at least 5 tracks making up 80 % of
// their non-blank lines; newest first.
base::Result<std::vector<ExportCandidate>> find_export_candidates(const std::filesystem::path& folder,
                                                                  const std::filesystem::path& data_dir,
                                                                  const base::Clock& clock = base::system_clock());

// The candidates of the Downloads folder; none without one.
base::Result<std::vector<ExportCandidate>> vk_find_exports(const AppDirs& app,
                                                           const platform::shell::EnvLookup& env =
                                                               platform::shell::process_env);

// Reads a text, CSV or Spotify export file and makes one job per list, the
// path as the source; lists without a heading are named after the file.
base::Result<std::vector<ImportSummary>> vk_import_file(const AppDirs& app, const std::string& path,
                                                        std::optional<std::uint64_t> min_folder_tracks,
                                                        const Library& library = {});

}  // namespace desktop

// A list of a found file, written as [name, count].
template <>
struct base::json::Codec<desktop::ExportPlaylist> {
  static Status decode(Decoder& d, desktop::ExportPlaylist&) { return d.fail("a found playlist is only written"); }
  static void encode(Encoder& e, const desktop::ExportPlaylist& p) {
    e.begin_array();
    e.string(p.name);
    e.u64(p.count);
    e.end_array();
  }
};

template <>
struct base::json::Record<desktop::ExportCandidate> {
  using T = desktop::ExportCandidate;
  static constexpr std::string_view name = "ExportCandidate";
  static constexpr auto fields = std::tuple{
      field("path", &T::path),
      field("file_name", &T::file_name),
      field("playlists", &T::playlists),
      field("total", &T::total),
  };
};
