/*
 * Keeps import jobs, the stored lists of tracks to be fetched, and finds and reads the text files
 * they are made from. A parsed list becomes a job whose tracks are sorted into folders by main
 * artist. Saving a job writes its row, then brings the summaries in memory up to date, then the
 * playlist made from it. Listings are answered from those summaries as long as their revision
 * matches the store's. The lock on the running jobs tells who is running, and a separate save lock
 * keeps a delete out of the middle of a run's save.
 */
#include "desktop/imports/vk_import.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>

#include "base/file.hpp"
#include "base/text.hpp"
#include "desktop/imports/import_export.hpp"
#include "desktop/imports/import_sources.hpp"
#include "desktop/imports/import_worker.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/playlists.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/core/playback_request.hpp"
#include "desktop/catalogue/youtube_search.hpp"

namespace desktop {

// ---- folders ----

namespace {

namespace text = base::text;

// Searched for in lower-cased text, so they must be lower case themselves. The spaces around short
// ones such as " x " and " ft " keep names like Max or Daft whole. Their order does not matter, as
// the earliest place in the text wins.
constexpr std::array<std::string_view, 18> kArtistMarkers = {
    " feat.", " feat ", " ft.", " ft ", " featuring ", "(feat", "[feat", "(ft", "[ft",
    " при уч", " & ", " x ", " × ", ", ", " и ", " vs ", " vs. ", " / "};
constexpr std::string_view kDanglingChars = "(,&[";
constexpr std::string_view kInitialFolderPrefix = "Разное · ";

bool is_char_boundary(std::string_view s, std::size_t at) {
  // In UTF-8 the bytes inside a character have the form 10xxxxxx, and a cut just before one of
  // them would split it. The start, the end and anything past it count as boundaries.
  return at == 0 || at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

// "Разное · " and the upper-cased first letter of the artist, "#" when its
// first letter or digit is a digit or it has none.
std::string initial_folder(std::string_view artist) {
  for (char32_t c : text::code_points(artist)) {
    // Leading signs and spaces are passed over, and the first letter or digit decides: "(beta"
    // goes under B and "2beta" under #.
    if (!text::is_alphanumeric(c)) continue;
    // Upper-casing one character can give several in Unicode, as ß gives SS, hence a string. Just
    // its first code point goes into the folder name, cut by its length in bytes.
    const std::string upper = text::char_to_uppercase(c);
    auto first = text::code_points(upper).begin();
    const char32_t u = *first;
    if (!text::is_alphabetic(u)) break;
    return std::string(kInitialFolderPrefix) + upper.substr(0, first.length());
  }
  return std::string(kInitialFolderPrefix) + "#";
}

}  // namespace

// Cuts a credit at its earliest marker: in "Alpha & Beta feat. Gamma" the " & " at 5 comes before
// the " feat." at 12, so "Alpha" is left. Where a cut would leave nothing, the whole trimmed
// artist is returned, so the result is empty only for blank input.
std::string primary_artist(std::string_view artist) {
  const std::string whole(text::trim(artist));
  const std::string lower = text::to_lowercase(artist);
  std::size_t at = std::string::npos;
  // A marker that is not found gives npos, the largest value, and so does not lower the minimum.
  for (auto marker : kArtistMarkers) at = std::min(at, lower.find(marker));

  std::string_view candidate = artist;
  // The place was found in the lower-cased copy. If that differs in byte length, the place may
  // point elsewhere in the original, so no marker is cut at all. A marker at the very start has no
  // name before it.
  if (at != std::string::npos && lower.size() == artist.size()) {
    if (at == 0) return whole;
    // Lower-casing kept every byte length, so the place carries over when
    // it starts a character of the artist.
    if (is_char_boundary(artist, at)) candidate = artist.substr(0, at);
  }
  candidate = text::trim(candidate);
  if (candidate.empty()) return whole;
  // Takes off what a cut or a careless credit leaves behind. "Alpha &" holds no marker, since no
  // space follows the sign, and becomes "Alpha" here and in the trim below.
  while (!candidate.empty() && kDanglingChars.find(candidate.back()) != std::string_view::npos)
    candidate.remove_suffix(1);
  candidate = text::trim(candidate);
  return candidate.empty() ? whole : std::string(candidate);
}

// Needs two passes, because a folder depends on counts over the whole list. The first counts
// tracks by main artist, the second hands out folders: an artist with enough tracks gets one of
// their own, unknown artists share a fixed one, and the rest go by initial. Earlier folders are
// overwritten.
void regroup_import_folders(std::vector<ImportTrack>& tracks, std::uint64_t min_folder_tracks) {
  struct Group {
    std::uint64_t count = 0;
    std::map<std::string, std::uint64_t> spellings;  // byte order
  };
  // Goes through split_title_words like the group keys, so that the two can be compared.
  const std::string unknown_key = split_title_words(kUnknownImportArtist);
  std::vector<std::pair<std::string, std::string>> artists;  // primary artist, key
  artists.reserve(tracks.size());
  std::unordered_map<std::string, Group> groups;
  for (const ImportTrack& track : tracks) {
    std::string primary = primary_artist(track.artist);
    std::string key = split_title_words(primary);
    Group& group = groups[key];
    ++group.count;
    // The counts must be taken before the spelling and key are moved into the artists vector
    // below.
    ++group.spellings[primary];
    artists.emplace_back(std::move(primary), std::move(key));
  }

  const std::uint64_t threshold = std::max<std::uint64_t>(min_folder_tracks, 1);
  std::unordered_map<std::string, std::string> folders;
  for (const auto& [key, group] : groups) {
    // The unknown artist is left out whatever its count, so that its tracks reach the fixed folder
    // further down.
    if (group.count < threshold || key == unknown_key) continue;
    // The most frequent spelling; the first in byte order among equals.
    const std::string* best = nullptr;
    std::uint64_t best_count = 0;
    for (const auto& [spelling, count] : group.spellings) {
      // Strictly greater, so the earlier spelling stays on a tie: with "ALPHA" and "Alpha" twice
      // each, "ALPHA" wins. A group has at least one spelling with a count of one or more, so best
      // is set after the loop.
      if (count > best_count) {
        best = &spelling;
        best_count = count;
      }
    }
    folders.emplace(key, *best);
  }

  for (std::size_t i = 0; i < tracks.size(); ++i) {
    // The artists were collected in track order, so entry i belongs to track i.
    const auto& [primary, key] = artists[i];
    if (auto found = folders.find(key); found != folders.end()) {
      tracks[i].folder = found->second;
    } else if (key == unknown_key) {
      tracks[i].folder = std::string(kUnknownArtistFolder);
    } else {
      tracks[i].folder = initial_folder(primary);
    }
  }
}

// ---- the job store ----

bool is_valid_import_id(std::string_view id) {
  // An empty id is refused, and so is anything outside ASCII digits and letters. The ranges are
  // spelled out so that the answer does not depend on the locale.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

base::Result<std::vector<ImportList>> load_import_jobs(const std::filesystem::path& data_dir) {
  return load_collection<ImportList>(data_dir, kImportsCollection);
}

namespace {

// The summaries of the stored jobs of one database, derived from their rows
// and kept in memory for the revision they stand for, so that a listing need
// not read every job whole. This process's saves and deletes keep them in
// step; any other revision has the rows read again.
struct StoredSummaries {
  std::string folder;  // the data directory, lexically normal
  std::int64_t revision = 0;
  std::vector<std::pair<std::string, ImportSummary>> jobs;  // row key, summary (none running), stored order
};

base::Mutex<std::optional<StoredSummaries>>& stored_summaries() {
  // Made with new and not deleted, so it stays valid for threads still at work while statics are
  // being destroyed at exit.
  static auto* kept = new base::Mutex<std::optional<StoredSummaries>>();
  return *kept;
}

// Makes a/./b and a/b the same folder. It works on the text alone, so symbolic links are not
// resolved.
std::string folder_key(const std::filesystem::path& data_dir) { return data_dir.lexically_normal().string(); }

// After a change of one row that left `revision`: applied when the kept
// summaries stand for the revision just before it; kept summaries that are
// older than that have missed a change and are dropped.
void note_job_change(const std::filesystem::path& data_dir, std::int64_t revision, std::string_view row_key,
                     const std::optional<ImportSummary>& summary) {
  auto kept = stored_summaries().lock_ignoring_poison();
  // Nothing is done when no summaries are kept, when they belong to another directory, or when a
  // fresh read already covers this change.
  if (!*kept || (*kept)->folder != folder_key(data_dir) || (*kept)->revision >= revision) return;
  // With summaries at revision 7, a change that left 8 is applied, while one that left 9 drops
  // them, because change 8 was missed. The next listing then reads the rows again.
  if ((*kept)->revision != revision - 1) {
    kept->reset();
    return;
  }
  auto& jobs = (*kept)->jobs;
  auto found = std::find_if(jobs.begin(), jobs.end(), [&](const auto& job) { return job.first == row_key; });
  if (!summary) {
    if (found != jobs.end()) jobs.erase(found);
  } else if (found != jobs.end()) {
    found->second = *summary;  // a saved row keeps its place
  } else {
    jobs.emplace_back(std::string(row_key), *summary);  // a new one takes the last
  }
  (*kept)->revision = revision;
}

// The summaries of every stored job in stored order, none running.
base::Result<std::vector<ImportSummary>> stored_job_summaries(const std::filesystem::path& data_dir) {
  // Asks the store for rows only if its revision differs from the kept one. The lock is not held
  // during that read, so the summaries can change or vanish meanwhile; this is why they are
  // checked again afterwards and why there is a loop.
  const std::string folder = folder_key(data_dir);
  auto kept_now = [&]() -> std::optional<std::int64_t> {
    auto kept = stored_summaries().lock_ignoring_poison();
    if (!*kept || (*kept)->folder != folder) return std::nullopt;
    return (*kept)->revision;
  };
  std::optional<std::int64_t> known = kept_now();
  for (;;) {
    auto read = read_collection_unless(data_dir, kImportsCollection, known);
    if (!read) return base::fail(std::move(read.error()));
    // No rows means the store still stands at the revision asked about.
    if (!read->rows) {
      auto kept = stored_summaries().lock_ignoring_poison();
      // Dropped meanwhile: read the rows after all.
      if (!*kept || (*kept)->folder != folder || (*kept)->revision < read->revision) {
        known = std::nullopt;
        continue;
      }
      std::vector<ImportSummary> summaries;
      summaries.reserve((*kept)->jobs.size());
      for (const auto& job : (*kept)->jobs) summaries.push_back(job.second);
      return summaries;
    }
    // These views point into the rows, which must stay untouched until the payloads are parsed.
    // The row keys are moved out only after that.
    std::vector<std::string_view> payloads;
    payloads.reserve(read->rows->size());
    for (const auto& row : *read->rows) payloads.push_back(row.second);
    auto jobs = parse_collection<ImportList>(payloads);
    if (!jobs) return base::fail(std::move(jobs.error()));
    StoredSummaries fresh{folder, read->revision, {}};
    fresh.jobs.reserve(jobs->size());
    std::vector<ImportSummary> summaries;
    summaries.reserve(jobs->size());
    // Job i is taken to belong to row i, which relies on parse_collection giving one job for each
    // payload in the same order.
    for (std::size_t i = 0; i < jobs->size(); ++i) {
      summaries.push_back(summarize_import_job((*jobs)[i], false));
      fresh.jobs.emplace_back(std::move((*read->rows)[i].first), summaries.back());
    }
    auto kept = stored_summaries().lock_ignoring_poison();
    // Another thread may have noted a later revision during the read. Replacing it with this older
    // state would lose a change, so this result then goes to the caller alone.
    if (!*kept || (*kept)->folder != folder || (*kept)->revision < fresh.revision) *kept = std::move(fresh);
    return summaries;
  }
}

}  // namespace

// Loads the whole collection to pick one job. The form of the id is checked first, so a malformed
// one fails with its own message and without a read.
base::Result<ImportList> find_import_job(const AppDirs& app, std::string_view id) {
  if (!is_valid_import_id(id)) return base::fail(std::string(kBadImportId));
  auto data_dir = app.data_dir();
  if (!data_dir) return base::fail(std::move(data_dir.error()));
  auto jobs = load_import_jobs(*data_dir);
  if (!jobs) return base::fail(std::move(jobs.error()));
  for (ImportList& job : *jobs)
    if (job.id == id) return std::move(job);
  return base::fail(std::string(kImportNotFound));
}

// Carries keys, thumbnails and lengths from the job's tracks to the entries of its playlist. It
// neither adds nor removes entries, and tracks without a key are passed over, so an entry does not
// lose its key to a track that is still waiting.
base::Result<void> update_import_playlist(const ImportList& job, const Library& library) {
  auto guard = lock_playlists(library.playlists);
  if (!guard) return base::fail(std::move(guard.error()));
  PlaylistStore& store = **guard;
  Playlist* playlist = find_import_playlist(store, job.id);
  if (!playlist) return base::ok();

  std::unordered_map<std::string_view, const ImportTrack*> by_identity;
  std::unordered_map<std::string, const ImportTrack*> by_key;
  for (const ImportTrack& track : job.tracks) {
    if (!track.key) continue;
    if (track.source_identity) by_identity[*track.source_identity] = &track;  // the later one counts
    by_key.emplace(make_track_key(track.title, track.artist), &track);       // the earlier one counts
  }

  std::vector<Playlist> before;
  bool changed = false;
  for (std::size_t i = 0; i < playlist->tracks.size(); ++i) {
    const PlaylistTrack& entry = playlist->tracks[i];
    const ImportTrack* match = nullptr;
    // An entry with an identity is matched by that alone. Falling back to title and artist could
    // give it the recording of another song with the same name.
    if (entry.import_identity) {
      if (auto found = by_identity.find(*entry.import_identity); found != by_identity.end()) match = found->second;
    } else if (auto found = by_key.find(make_track_key(entry.title, entry.artist)); found != by_key.end()) {
      match = found->second;
    }
    if (!match) continue;
    // Entries already in step are passed over, so a job save that changes none of them neither
    // copies nor writes the playlists.
    if (entry.key == match->key && entry.thumbnail == match->thumbnail && entry.duration_secs == match->duration_secs)
      continue;
    if (!changed) {
      // Copied once, at the first difference and before it is applied, so this is the state to
      // return to if the save fails.
      before = store.playlists;
      changed = true;
    }
    PlaylistTrack& target = playlist->tracks[i];
    target.key = match->key;
    // Derived from the key so that the two agree: "yt-abc" gives "abc", and a key without the
    // prefix clears the field.
    target.yt = match->key->starts_with("yt-") ? std::optional<std::string>(match->key->substr(3)) : std::nullopt;
    target.thumbnail = match->thumbnail;
    target.duration_secs = match->duration_secs;
  }
  if (!changed) return base::ok();
  playlist->updated_at = library.now_secs();
  if (auto saved = save_playlists(store); !saved) {
    store.playlists = std::move(before);
    return saved;
  }
  return base::ok();
}

base::Result<void> save_import_job(const AppDirs& app, const ImportList& job, const Library& library) {
  auto data_dir = app.data_dir();
  if (!data_dir) return base::fail(std::move(data_dir.error()));
  // The row goes first, because the revision this write returns is what the kept summaries are
  // compared with.
  auto saved = upsert_library_row(*data_dir, kImportsCollection, job.id, serialize_import_list(job));
  if (!saved) return base::fail(std::move(saved.error()));
  // Kept as not running, since whether a job runs is not stored; vk_list adds that from the live
  // set.
  note_job_change(*data_dir, *saved, job.id, summarize_import_job(job, false));
  // If this fails, the caller gets the error although the row is already stored. A later save of
  // the job tries the playlist again.
  return update_import_playlist(job, library);
}

std::string next_import_job_id(const base::Clock& clock) {
  // Two jobs made in one loop, or by two commands at once, must not share
  // an id: the second save would replace the first job.
  static std::atomic<std::int64_t> last{-1};
  // The id is the time in nanoseconds, or one more than the last id if the clock stands still or
  // goes back: after 500, a reading of 480 gives 501. Readings before 1970 count as 0, so no minus
  // sign can appear, which is_valid_import_id would refuse.
  const std::int64_t now = std::max<std::int64_t>(clock.now_unix_ns(), 0);
  std::int64_t previous = last.load();
  std::int64_t id;
  // When the exchange fails, it loads the current value into previous, so the next round works
  // from the latest id. The weak form may also fail without cause, which the loop takes care of.
  do {
    id = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, id));
  return std::to_string(id);
}

base::Result<ImportSummary> create_import_job(const AppDirs& app, std::string name, std::span<const ArtistTitle> tracks,
                                              std::optional<std::string> source, std::uint64_t min_folder_tracks,
                                              const Library& library) {
  ImportList job;
  job.tracks.reserve(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) job.tracks.push_back(new_import_track(i, tracks[i].artist, tracks[i].title));
  // Needs the complete track list, and must come before the save so that the folders are stored
  // with the job.
  regroup_import_folders(job.tracks, min_folder_tracks);
  job.id = next_import_job_id(library.clock);
  job.created_at = library.now_secs();
  job.name = std::move(name);
  job.min_folder_tracks = min_folder_tracks;
  job.source = std::move(source);
  if (auto saved = save_import_job(app, job, library); !saved) return base::fail(std::move(saved.error()));
  return summarize_import_job(job, false);
}

// Each list becomes a job saved on its own. If one fails, those before it stay stored and only the
// error is returned.
base::Result<std::vector<ImportSummary>> create_import_jobs(const AppDirs& app, std::span<const ParsedList> lists,
                                                            const std::optional<std::string>& source,
                                                            std::uint64_t min_folder_tracks, const Library& library) {
  std::vector<ImportSummary> summaries;
  for (const ParsedList& list : lists) {
    auto summary = create_import_job(app, list.name, list.tracks, source, min_folder_tracks, library);
    if (!summary) return base::fail(std::move(summary.error()));
    summaries.push_back(std::move(*summary));
  }
  return summaries;
}

// ---- the job commands ----

base::Result<std::vector<ImportSummary>> vk_list(const AppDirs& app, ImportJobs& jobs) {
  // Held while the summaries are read, so no run can enter or leave the set between the listing
  // and its running marks.
  auto running = jobs.running.lock();
  if (!running) return base::fail(std::string(kImportJobsPoisoned));
  auto data_dir = app.data_dir();
  if (!data_dir) return base::fail(std::move(data_dir.error()));
  auto summaries = stored_job_summaries(*data_dir);
  if (!summaries) return summaries;
  // Newest first. Creation times are whole seconds, so jobs made from one file often share one;
  // the stable sort leaves those in stored order.
  std::stable_sort(summaries->begin(), summaries->end(),
                   [](const ImportSummary& a, const ImportSummary& b) { return a.created_at > b.created_at; });
  for (ImportSummary& summary : *summaries) summary.running = (*running)->contains(summary.id);
  return summaries;
}

base::Result<ImportList> vk_get(const AppDirs& app, const std::string& id) { return find_import_job(app, id); }

base::Result<void> vk_delete(const AppDirs& app, ImportJobs& jobs, const std::string& id) {
  std::shared_ptr<ImportRunFlags> run;
  {
    auto running = jobs.running.lock();
    if (!running) return base::fail(std::string(kImportJobsPoisoned));
    if (auto found = (*running)->find(id); found != (*running)->end()) {
      // The run is told to stop before the steps below can fail. Shared ownership keeps its flags
      // valid once the lock is released, even if the run leaves the map.
      found->second->cancel = true;
      run = found->second;
    }
  }
  if (!is_valid_import_id(id)) return base::fail(std::string(kBadImportId));
  auto data_dir = app.data_dir();
  if (!data_dir) return base::fail(std::move(data_dir.error()));
  // A running job is marked deleted and its row deleted between two saves
  // of its run, so that no save can bring the row back.
  std::unique_lock<std::mutex> between_saves;
  if (run) {
    // Taken only after the lock on the running jobs has been released, so this function does not
    // hold both at once. It then stays held to the end, past the removal of the row and its
    // summary.
    between_saves = std::unique_lock(import_save_lock());
    run->deleted = true;
  }
  auto deleted = delete_library_row(*data_dir, kImportsCollection, id);
  if (!deleted) return base::fail(std::move(deleted.error()));
  note_job_change(*data_dir, *deleted, id, std::nullopt);
  return base::ok();
}

base::Result<ImportList> vk_regroup(const AppDirs& app, const std::string& id, std::uint64_t min_folder_tracks,
                                    const Library& library) {
  auto job = find_import_job(app, id);
  if (!job) return job;
  // Stored with the job, so that a later rebuild from an export groups by the same threshold.
  job->min_folder_tracks = std::max<std::uint64_t>(min_folder_tracks, 1);
  regroup_import_folders(job->tracks, job->min_folder_tracks);
  if (auto saved = save_import_job(app, *job, library); !saved) return base::fail(std::move(saved.error()));
  return job;
}

// ---- VK export files ----

namespace {

// The text after the name's last full stop; none for a name whose only full
// stop is its first character.
std::optional<std::string_view> file_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  // "a.b.txt" gives "txt", ".txt" gives none, and "list." gives an empty extension.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::int64_t timespec_ns(const struct timespec& t) {
  // Widened before the multiplication, as tv_sec may be a narrower type. A signed 64-bit count of
  // nanoseconds since 1970 lasts until the year 2262.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::uint64_t non_blank_lines(std::string_view content) {
  std::uint64_t n = 0;
  for (std::string_view line : text_lines(content))
    if (!text::trim(line).empty()) ++n;
  return n;
}

}  // namespace

// Looks through one folder, without entering those below it, for text files that read like track
// lists. The tests run from cheap to costly: name, kind, size, age, earlier import, and last the
// content. A file that fails one is passed over in silence; an error comes only from loading the
// jobs or opening the folder.
base::Result<std::vector<ExportCandidate>> find_export_candidates(const std::filesystem::path& folder,
                                                                  const std::filesystem::path& data_dir,
                                                                  const base::Clock& clock) {
  auto jobs = load_import_jobs(data_dir);
  if (!jobs) return base::fail(std::move(jobs.error()));
  std::set<std::string> imported;
  for (const ImportList& job : *jobs)
    if (job.source) imported.insert(*job.source);

  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return base::fail(base::os_error_text(errno));
  // Closes the directory on every way out of the function, exceptions included.
  struct DirCloser {
    DIR* dir;
    ~DirCloser() { ::closedir(dir); }
  } closer{dir};

  struct Found {
    ExportCandidate candidate;
    std::int64_t modified_ns;
  };
  std::vector<Found> found;
  const std::int64_t now_ns = clock.now_unix_ns();
  while (struct dirent* entry = ::readdir(dir)) {
    // Points into the directory entry, which the next readdir may overwrite, so whatever outlives
    // this round has to be copied.
    const std::string_view name = entry->d_name;
    auto extension = file_extension(name);
    if (!extension || !text::eq_ignore_ascii_case(*extension, "txt")) continue;
    const std::filesystem::path path = folder / std::string(name);
    struct stat st;
    // lstat does not follow links, so a symbolic link is passed over even if it leads to a regular
    // file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < kExportMinBytes || size > kExportMaxBytes) continue;
    const std::int64_t modified_ns = timespec_ns(st.st_mtim);
    // Files dated in the future are left out first, which also keeps the age from being negative.
    if (modified_ns > now_ns || now_ns - modified_ns >= kExportMaxAgeSecs * 1'000'000'000) continue;
    std::string path_text = text::from_utf8_lossy(path.native());
    // A file counts as imported when its path text equals the source of a stored job exactly.
    if (imported.contains(path_text)) continue;
    auto content = base::read_regular_file(path, kExportMaxBytes);
    if (!content || !text::is_valid_utf8(*content)) continue;

    const std::vector<ParsedList> lists = parse_vk_export_text(*content);
    ExportCandidate candidate{std::move(path_text), text::from_utf8_lossy(name), {}, 0};
    for (const ParsedList& list : lists) {
      candidate.playlists.push_back(ExportPlaylist{list.name, list.tracks.size()});
      candidate.total += list.tracks.size();
    }
    // Counting no lines as one makes a file without tracks fail the share test below, where 0
    // against 0 would pass.
    const std::uint64_t lines = std::max<std::uint64_t>(non_blank_lines(*content), 1);
    // Tracks must make up at least 80 percent of the non-blank lines, reckoned in whole numbers:
    // of 50 lines, 40 tracks pass with 400 against 400, and 39 fail with 390. The minimum number
    // of tracks applies as well.
    if (candidate.total < kExportMinTracks || candidate.total * 10 < lines * 8) continue;
    found.push_back(Found{std::move(candidate), modified_ns});
  }

  // The most recently changed file comes first; equal times stay in the order the directory gave
  // them.
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.modified_ns > b.modified_ns; });
  std::vector<ExportCandidate> candidates;
  candidates.reserve(found.size());
  for (Found& f : found) candidates.push_back(std::move(f.candidate));
  return candidates;
}

base::Result<std::vector<ExportCandidate>> vk_find_exports(const AppDirs& app, const platform::shell::EnvLookup& env) {
  const std::optional<std::filesystem::path> downloads = platform::shell::downloads_dir(env);
  // A downloads folder that cannot be told means there is nothing to offer, which is not an error.
  if (!downloads) return std::vector<ExportCandidate>{};
  auto data_dir = app.data_dir();
  if (!data_dir) return base::fail(std::move(data_dir.error()));
  return find_export_candidates(*downloads, *data_dir);
}

base::Result<std::vector<ImportSummary>> vk_import_file(const AppDirs& app, const std::string& path,
                                                        std::optional<std::uint64_t> min_folder_tracks,
                                                        const Library& library) {
  auto bytes = base::read_regular_file(path, kMaxImportFileBytes);
  if (!bytes) return base::fail(fmt::format(fmt::runtime(kFileUnreadable), bytes.error()));
  // Bytes that are not UTF-8 are replaced here and the import goes on, whereas the search for
  // export files passes over such a file.
  const std::string content = text::from_utf8_lossy(*bytes);

  // The stem of the last component; "." components and trailing slashes do
  // not count, and a path that ends in ".." has none.
  std::string name = "Импорт";
  std::filesystem::path file;
  // "/a/list.v2.txt" gives the name "list.v2" and "/a/list/" gives "list", while "/" has no
  // component and keeps the default. A name whose only full stop comes first, such as ".txt", is
  // used whole.
  for (const auto& part : std::filesystem::path(path).relative_path()) {
    if (!part.empty() && part != ".") file = part;
  }
  if (!file.empty() && file != "..") {
    const std::string component = text::from_utf8_lossy(file.native());
    const std::size_t dot = component.rfind('.');
    name = dot == std::string::npos || dot == 0 ? component : component.substr(0, dot);
  }
  // No threshold given means 2, and an explicit 0 is raised to 1.
  const std::uint64_t min_tracks = min_folder_tracks ? std::max<std::uint64_t>(*min_folder_tracks, 1) : 2;

  const std::vector<ParsedList> lists = parse_track_list(content, name);
  if (lists.empty()) return base::fail(std::string(kNoTracksInFile));
  // The path is stored as the source of each job, which is how find_export_candidates later knows
  // the file as imported.
  return create_import_jobs(app, lists, path, min_tracks, library);
}

}  // namespace desktop
