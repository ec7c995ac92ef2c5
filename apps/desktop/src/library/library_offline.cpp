// Offline copies: a "offline" row and an audio file <key>.<ext> in the offline
// folder, made from audio already in the audio cache; and the credits of
// freely licensed tracks. Every call reads the database and the folder afresh.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/library/audio_cache.hpp"
#include "library/library_files.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/library_offline.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// Both narrow_cache_folders and resolve_audio_dirs build their path from this name, so the folder
// that is narrowed is the one that holds the audio.
constexpr std::string_view kAudioCacheFolder = "audio-hq-v2";
constexpr std::string_view kOfflineFolder = "offline";

// The files an offline entry may have left: its audio and the older format's JSON.
constexpr std::array<std::string_view, 8> kOfflineFileExtensions = {"flac", "wav", "webm", "opus",
                                                                    "ogg",  "m4a", "mp3",  "json"};

// Undoes the join made in resolve_audio_dirs: an offline folder of /d/offline gives back /d, the
// folder the database lives in. A bare relative name has no parent and is refused, since an empty
// path would mean the working directory.
base::Result<fs::path> data_dir_of(const AudioDirs& dirs) {
  if (!dirs.offline.has_parent_path()) return base::fail("Invalid offline path");
  return dirs.offline.parent_path();
}

// Copies the whole of `in` into `out` in 8 KiB chunks, then flushes `out`.
base::Result<void> copy_and_flush(int in, int out) {
  std::array<char, 8192> buffer;
  for (;;) {
    // One read may return fewer bytes than the buffer holds, so only the n bytes that arrived are
    // written, and only a count of 0 means the end of the file. A read interrupted by a signal is
    // tried again.
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::os_error_text(errno));
    }
    if (n == 0) break;
    if (auto r = detail::write_all(out, buffer.data(), static_cast<std::size_t>(n)); !r) return r;
  }
  // The data must reach the disk before copy_file_into_place gives the file its final name;
  // otherwise a power cut could leave that name on an incomplete file.
  if (::fsync(out) != 0) return base::fail(base::os_error_text(errno));
  return base::ok();
}

}  // namespace

// Each lambda holds its own copy of the handle, so the result does not depend on the caller's
// reference staying alive. The folders are looked up at each call, and a failure shows up there
// rather than here.
AppDirs app_dirs(const platform::shell::AppHandle& app) {
  return AppDirs{[app] { return app.data_dir(); }, [app] { return app.cache_dir(); }};
}

// Best effort: an unknown cache folder ends it quietly, and a folder that cannot be narrowed is
// logged while the loop goes on to the next.
void narrow_cache_folders(const AppDirs& app) {
  auto cache = app.cache_dir();
  if (!cache) return;
  for (const fs::path& folder : {*cache, *cache / kAudioCacheFolder}) {
    if (auto narrowed = base::narrow_to_owner(folder); !narrowed) {
      base::log("[library] ", "cannot make the cache folder {} private: {}", folder.string(), narrowed.error());
    }
  }
}

// On success the cache, its audio folder and the offline folder all exist, so callers can open
// files in them at once. The first failure is returned with a message for the user; folders made
// before it stay.
base::Result<AudioDirs> resolve_audio_dirs(const AppDirs& app) {
  auto cache = app.cache_dir();
  if (!cache) return base::fail(fmt::format("нет папки кэша: {}", cache.error()));
  auto data = app.data_dir();
  if (!data) return base::fail(fmt::format("нет папки данных: {}", data.error()));
  AudioDirs dirs{*cache / kAudioCacheFolder, *data / kOfflineFolder};
  // The cached files' names say what the user played.
  for (const fs::path& folder : {*cache, dirs.cache}) {
    if (auto r = base::create_private_dirs(folder); !r) {
      return base::fail(disk_write_error_text("открыть папку кэша", r.error()));
    }
  }
  if (auto r = base::create_dirs(dirs.offline); !r) {
    return base::fail(disk_write_error_text("открыть папку офлайн-библиотеки", r.error()));
  }
  return dirs;
}

// Gives the extension without its dot if it is one of the accepted audio types. The match is exact
// and case-sensitive: "a.mp3" gives "mp3", while "a.MP3" and "a.json" give nothing.
std::optional<std::string> audio_file_extension(const fs::path& path) {
  // std::filesystem gives no extension to ".mp3" and "..", as wanted.
  std::string ext = path.filename().extension().string();
  // Covers a name without an extension and one that ends in a dot, whose extension is just ".".
  if (ext.size() < 2) return std::nullopt;
  ext.erase(0, 1);
  for (std::string_view accepted : {"wav", "ogg", "m4a", "mp3", "flac", "webm", "opus"}) {
    if (ext == accepted) return ext;
  }
  return std::nullopt;
}

// Joins the rows with the folder: an entry is listed only if a file named after its key is there
// too. A row whose file has gone is left out of the result but not deleted, so it shows again once
// the file is back.
base::Result<std::vector<SavedTrack>> load_offline_entries(const AppDirs& app) {
  auto dirs = resolve_audio_dirs(app);
  if (!dirs) return base::fail(std::move(dirs.error()));
  auto data = data_dir_of(*dirs);
  if (!data) return base::fail(std::move(data.error()));
  auto entries = load_collection<SavedTrack>(*data, kOfflineCollection);
  if (!entries) return entries;

  std::unordered_set<std::string> stems;
  std::error_code ec;
  fs::directory_iterator it(dirs->offline, ec);
  if (ec) return base::fail(base::os_error_text(ec.value()));
  // A read of the folder that fails part-way leaves the iterator at its end
  // (no entry to step over): what was read before it is listed.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    // Also passes over the temporary copies of copy_file_into_place, whose extension starts with
    // ".pin-".
    if (!audio_file_extension(path)) continue;
    std::string stem = path.stem().string();
    if (base::text::is_valid_utf8(stem)) stems.insert(std::move(stem));
  }
  std::vector<SavedTrack> present;
  for (auto& entry : *entries) {
    if (stems.contains(entry.key)) present.push_back(std::move(entry));
  }
  // Turns round the order load_collection gave, so the last stored entry comes first.
  std::reverse(present.begin(), present.end());
  return present;
}

// Writes to a temporary file beside the destination and swaps it in only when it is complete, so a
// reader of the final name does not meet a half-written copy.
base::Result<void> copy_file_into_place(const fs::path& source, const fs::path& destination) {
  fs::path temporary = destination;
  // For k.flac the temporary is k.pin-<uuid>. It sits in the same folder, so the last step does
  // not cross file systems, and the fresh uuid keeps two copies from sharing a name.
  temporary.replace_extension(".pin-" + base::Uuid::new_v4().to_string());

  base::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return base::fail(base::os_error_text(errno));
  base::Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (out.get() < 0) return base::fail(base::os_error_text(errno));

  // Each step runs only if the one before it succeeded. The close is checked before the swap
  // because a write error may first be reported there.
  auto placed = copy_and_flush(in.get(), out.get());
  if (placed) placed = detail::close_reporting(out);
  if (placed) placed = replace_file_retrying(temporary, destination);
  // The error of the clean-up is dropped so that the caller gets the one that stopped the copy.
  if (!placed) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  }
  return placed;
}

base::Result<void> upsert_offline_entry(const fs::path& data_dir, std::string_view key, const SavedTrack& entry) {
  if (auto r = upsert_library_row(data_dir, kOfflineCollection, key, json::to_string(entry)); !r) {
    return base::fail(std::move(r.error()));
  }
  return base::ok();
}

// The file comes first and the row last, so a failure in between leaves at most an unlisted file.
// Saving again then finds that file, skips the copy and carries on with the row.
base::Result<void> save_offline_track(const AppDirs& app, const SavedTrack& track) {
  if (!is_valid_cache_key(track.key)) return base::fail(std::string(kInvalidTrackKey));
  // A download, a save and a removal of one key never overlap.
  auto claim = lock_cache_key(track.key);
  if (!claim) return base::fail(std::move(claim.error()));
  auto dirs = resolve_audio_dirs(app);
  if (!dirs) return base::fail(std::move(dirs.error()));

  // A file already in the offline folder stays whatever it holds.
  if (!find_stored_audio_file(dirs->offline, track.key)) {
    auto cached = find_stored_audio_file(dirs->cache, track.key);
    if (!cached) return base::fail("файл трека не найден в кэше");
    if (!cached->has_filename()) return base::fail("bad file name");
    // The cached name is kept, so k.opus in the cache becomes k.opus offline and the extension
    // still tells the format.
    if (auto r = copy_file_into_place(*cached, dirs->offline / cached->filename()); !r) {
      return base::fail(disk_write_error_text("сохранить офлайн-копию", r.error()));
    }
  }
  auto data = data_dir_of(*dirs);
  if (!data) return base::fail(std::move(data.error()));
  // Get-or-create: saving the same key again keeps the recording id it already has.
  if (auto r = assign_recording_ids(*data, track.key, track.title, track.artist); !r) {
    return base::fail(disk_write_error_text("обновить данные записи", r.error()));
  }
  SavedTrack entry = track;
  // Commons tracks arrive without their credit; the download stored it.
  if (!entry.source_credit && entry.key.starts_with("yt-wc-")) {
    auto credit = read_source_credit(*data, entry.key);
    if (!credit) return base::fail(disk_write_error_text("прочитать сведения об источнике", credit.error()));
    // With no stored credit this stays empty and the entry is saved without one; only a failed
    // read stops the save.
    entry.source_credit = std::move(*credit);
  }
  if (auto r = upsert_offline_entry(*data, entry.key, entry); !r) {
    return base::fail(disk_write_error_text("обновить офлайн-библиотеку", r.error()));
  }
  return base::ok();
}

// The row goes before the files: if the database refuses, the audio is untouched and the entry
// still whole. Removing a key that has no row or files succeeds.
base::Result<void> remove_offline_entry(const AppDirs& app, std::string_view key) {
  if (!is_valid_cache_key(key)) return base::fail(std::string(kInvalidTrackKey));
  auto claim = lock_cache_key(key);
  if (!claim) return base::fail(std::move(claim.error()));
  auto dirs = resolve_audio_dirs(app);
  if (!dirs) return base::fail(std::move(dirs.error()));
  auto data = data_dir_of(*dirs);
  if (!data) return base::fail(std::move(data.error()));
  if (auto r = delete_library_row(*data, kOfflineCollection, key); !r) return base::fail(std::move(r.error()));
  // Without a row the files are no longer listed, so a file that will not go
  // is left behind silently.
  for (std::string_view ext : kOfflineFileExtensions) {
    std::error_code ignored;
    fs::remove(dirs->offline / fmt::format("{}.{}", key, ext), ignored);
  }
  return base::ok();
}

// Keeps three outcomes apart: an error when the row cannot be read or parsed, an empty optional
// when there is no row, and otherwise the credit.
base::Result<std::optional<SourceCredit>> read_source_credit(const fs::path& data_dir, std::string_view key) {
  auto payload = read_library_row(data_dir, kSourceCreditsCollection, key);
  if (!payload) return base::fail(std::move(payload.error()));
  if (!*payload) return std::optional<SourceCredit>();
  auto credit = json::from_str<SourceCredit>(**payload);
  if (!credit) return base::fail(std::move(credit.error()));
  return std::optional<SourceCredit>(std::move(*credit));
}

base::Result<void> save_source_credit(const AppDirs& app, std::string_view key, const SourceCredit& credit) {
  auto data = app.data_dir();
  if (!data) return base::fail(std::move(data.error()));
  auto stored = read_source_credit(*data, key);
  if (!stored) return base::fail(std::move(stored.error()));
  // An equal credit ends here, which spares a write and leaves the collection's revision as it
  // was.
  if (*stored && **stored == credit) return base::ok();
  if (auto r = upsert_library_row(*data, kSourceCreditsCollection, key, json::to_string(credit)); !r) {
    return base::fail(std::move(r.error()));
  }
  return base::ok();
}

}  // namespace desktop
