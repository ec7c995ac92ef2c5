/*
 * Takes a finished or partly finished import job and either copies its cached audio into a folder
 * tree or stores its track list as a playlist. Both paths begin by finding the job by id. The
 * export builds each path from sanitized names and copies through a temporary file, skipping
 * tracks that have no audio yet. The playlist path works under the playlists lock and derives the
 * playlist's id from the job's, so saving the same job again finds the first playlist.
 */
#include "desktop/imports/import_export.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/file.hpp"
#include "base/text.hpp"
#include "desktop/imports/vk_import.hpp"
#include "desktop/library/playlists.hpp"
#include "desktop/library/audio_cache.hpp"

namespace desktop {

namespace text = base::text;

namespace {

// Windows refuses these in file names, so an exported folder can also be moved to such a disk; the
// slash would split the name on Linux too.
constexpr std::string_view kRefusedChars = "<>:\"/\\|?*";
constexpr std::size_t kMaxNameChars = 110;
// A Linux name stops at 255 bytes, and the copy is first written under the
// name and ".part".
constexpr std::size_t kMaxNameBytes = 250;

// Copies through a temporary sibling, replacing a file of the same name.
base::Result<void> copy_replacing(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  // Five more bytes: a name of 250 bytes becomes 255, just within the Linux limit.
  temporary += ".part";
  std::error_code ec;
  std::filesystem::copy_file(source, temporary, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return base::fail(base::os_error_text(ec.value()));
  }
  // The finished copy takes the target's name in one step, so a copy that breaks off halfway
  // leaves an earlier file of that name untouched.
  if (auto moved = base::rename_retrying(temporary, target); !moved) {
    std::filesystem::remove(temporary, ec);
    return moved;
  }
  return base::ok();
}

// At most 110 characters and `max_bytes` bytes, cut on a character boundary.
std::string sanitize_name_within(std::string_view input, std::size_t max_bytes) {
  // Replace, trim, drop trailing dots, trim, then cut. "A/B: Live..." becomes "A_B_ Live", and
  // ".." ends up as "_" instead of naming the parent folder.
  std::string replaced;
  replaced.reserve(input.size());
  const auto chars = text::code_points(input);
  for (auto it = chars.begin(); it != chars.end(); ++it) {
    const char32_t c = *it;
    // The test for c < 0x80 must come before the cast: U+012F narrowed to one byte would be 0x2F,
    // a slash, and a harmless letter would be replaced.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c < 0x80 && kRefusedChars.find(static_cast<char>(c)) != std::string_view::npos)) {
      replaced += '_';
    } else {
      replaced.append(input.substr(it.offset(), it.length()));
    }
  }
  std::string_view t = text::trim(replaced);
  while (t.ends_with('.')) t.remove_suffix(1);
  // Removing dots can uncover a space, as in "Name .", so the text is trimmed again.
  t = text::trim(t);
  std::string out;
  std::size_t count = 0;
  const auto kept = text::code_points(t);
  for (auto it = kept.begin(); it != kept.end() && count < kMaxNameChars; ++it, ++count) {
    // Whichever bound is met first ends the name. Two-byte Cyrillic letters reach 110 characters
    // at 220 bytes, while four-byte emoji stop at 62, since a 63rd would make 252 bytes.
    if (out.size() + it.length() > max_bytes) break;
    out.append(t.substr(it.offset(), it.length()));
  }
  return out.empty() ? std::string("_") : out;
}

}  // namespace

std::string sanitize_file_name(std::string_view input) { return sanitize_name_within(input, kMaxNameBytes); }

std::string export_file_name(const ImportTrack& track, std::size_t track_count, const std::filesystem::path& audio) {
  // Padded to three digits or more so that names sort in track order: track 7 of 12 is "007", and
  // of 1200 it is "0007".
  const std::size_t width = std::max<std::size_t>(3, std::to_string(track_count).size());
  std::string extension = audio.extension().native();
  if (!extension.empty()) extension.erase(0, 1);
  // A file without an extension, or with one that is not valid UTF-8, is given m4a.
  if (extension.empty() || !text::is_valid_utf8(extension)) extension = "m4a";
  // The whole name, extension included, keeps within the bound.
  const std::size_t stem_bytes = kMaxNameBytes > extension.size() + 1 ? kMaxNameBytes - extension.size() - 1 : 1;
  // The stem is sanitized after it is put together, so a slash in an artist cannot start a new
  // folder. With "m4a" it may take 250 - 3 - 1 = 246 bytes.
  const std::string stem = sanitize_name_within(
      fmt::format("{:0{}} - {} - {}", track.index, width, track.artist, track.title), stem_bytes);
  return stem + "." + extension;
}

// Returns how many files were copied. The first failure ends the export with an error, and files
// copied before it stay in place.
base::Result<std::uint64_t> vk_export(const AppDirs& app, const std::string& id, const std::string& dest) {
  auto job = find_import_job(app, id);
  if (!job) return base::fail(std::move(job.error()));
  // A relative folder would land under whatever folder the program was
  // started in.
  if (!dest.starts_with('/')) return base::fail(fmt::format(fmt::runtime(kExportDestNotAbsolute), dest));
  // The job's name and each track's folder are sanitized into single path components, which keeps
  // them below the chosen folder.
  const std::filesystem::path folder = std::filesystem::path(dest) / sanitize_file_name(job->name);
  std::uint64_t copied = 0;
  for (const ImportTrack& track : job->tracks) {
    if (track.status != ImportStatus::Ready || !track.key) continue;
    const std::optional<std::filesystem::path> audio = find_cached_audio(app, *track.key);
    // A track marked ready whose audio is no longer in the cache is passed over and not counted.
    if (!audio) continue;
    const std::filesystem::path track_folder = folder / sanitize_file_name(track.folder);
    if (auto made = base::create_dirs(track_folder); !made) return base::fail(std::move(made.error()));
    // The number's width comes from the whole job, skipped tracks included, so it is the same for
    // each file of an export.
    const std::filesystem::path target = track_folder / export_file_name(track, job->tracks.size(), *audio);
    if (auto done = copy_replacing(*audio, target); !done) return base::fail(std::move(done.error()));
    ++copied;
  }
  return copied;
}

// The pointer leads into store.playlists, so it holds only while the lock is held and the vector
// is not changed.
Playlist* find_import_playlist(PlaylistStore& store, std::string_view job_id) {
  const std::string id = fmt::format("import-{}", job_id);
  for (Playlist& p : store.playlists)
    if (p.id == id) return &p;
  return nullptr;
}

PlaylistTrack import_playlist_track(const ImportTrack& track, std::uint64_t added_at) {
  // Filled by position, so the order here has to follow the fields of PlaylistTrack.
  return PlaylistTrack{track.key,           track.title, track.artist, track.thumbnail, std::nullopt,
                       track.duration_secs, added_at,    track.source_identity};
}

base::Result<std::string> vk_save_playlist(const AppDirs& app, const std::string& id, const Library& library) {
  auto job = find_import_job(app, id);
  if (!job) return base::fail(std::move(job.error()));
  auto guard = lock_playlists(library.playlists);
  if (!guard) return base::fail(std::move(guard.error()));
  PlaylistStore& store = **guard;
  const std::string playlist_id = "import-" + job->id;
  // Checked before the size limit: a job saved earlier returns its id and changes nothing.
  if (find_import_playlist(store, job->id)) return playlist_id;
  if (job->tracks.size() > kImportPlaylistLimit)
    return base::fail(fmt::format(fmt::runtime(kImportPlaylistTooLong), kImportPlaylistLimit));

  Playlist playlist = new_playlist(job->name, "playlist", library);
  // Replaces the id that new_playlist gave, since find_import_playlist recognises an import by
  // this one alone.
  playlist.id = playlist_id;
  playlist.description = clean_text(job->description.value_or(""), 600);
  // All tracks are taken whatever their status, each with the playlist's creation time as its time
  // of adding.
  for (const ImportTrack& track : job->tracks) playlist.tracks.push_back(import_playlist_track(track, playlist.created_at));
  // Kept to put the list back if saving fails, so that memory does not hold a playlist the caller
  // was told is not saved.
  std::vector<Playlist> before = store.playlists;
  store.playlists.push_back(std::move(playlist));
  if (auto saved = save_playlists(store); !saved) {
    store.playlists = std::move(before);
    return base::fail(std::move(saved.error()));
  }
  return playlist_id;
}

}  // namespace desktop
