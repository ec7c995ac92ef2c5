/*
 * Finds, downloads and synchronises the video clips shown with a track. The three task functions
 * at the end copy their arguments and run the work through run_player_task on the one shared
 * EditClips. Each passes through run_clip_command, which keeps the commands apart and turns an
 * EditFailure into a plain error text. The sync compares the clip's sound with the track's local
 * audio; a mismatch is recorded and steers the finder's later picks.
 */
#include "desktop/online/edit_video.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "audio_engine/align.hpp"
#include "audio_engine/buffered.hpp"
#include "audio_engine/errors.hpp"
#include "base/file.hpp"
#include "base/uuid.hpp"
#include "desktop/core/blocking_task.hpp"
#include "desktop/core/remove_quietly.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/library/track_provenance.hpp"
#include "desktop/online/edits_folder.hpp"
#include "desktop/online/ytdlp_download.hpp"
#include "desktop/online/track_audio.hpp"

namespace desktop {

namespace fs = std::filesystem;

namespace {

// The sound of both sides, as the envelope alignment wants it.
constexpr std::uint32_t kSyncSampleRate = 11025;
// Just above the 180 seconds the finder allows, so a clip it picked is decoded whole.
constexpr float kClipSoundSeconds = 190.0f;
constexpr float kTrackSoundSeconds = 420.0f;

// Inside a command, failures carry the rate_limited flag that run_clip_command needs; callers
// outside get only the text.
template <class T>
using Work = std::expected<T, EditFailure>;

std::unexpected<EditFailure> own_failure(std::string text) { return std::unexpected(EditFailure{std::move(text)}); }

// Measured on the monotonic clock, so setting the system time neither shortens nor extends the
// pause.
void start_edit_pause(EditClips& clips) {
  auto until = clips.pause_until.lock();
  if (!until) return;
  **until = clips.deps.clock.monotonic() + kEditPause;
}

// The frame of every clip command: refused during the pause, one at a time,
// spaced out, and a rate-limit reply starts the pause.
template <class T, class F>
base::Result<T> run_clip_command(EditClips& clips, F&& work) {
  // Refuses at once instead of queueing for the lock.
  if (is_edit_search_paused(clips)) return base::fail(std::string(kEditPaused));
  // A holder that failed left nothing half done: the lock guards no data.
  auto held = clips.search_lock.lock_ignoring_poison();
  // Calls queued behind one that met the rate limit must not reach the site.
  if (is_edit_search_paused(clips)) return base::fail(std::string(kEditPaused));
  // Slept with the lock held, so the work of two commands is always at least this far apart, even
  // when the answer is already in memory.
  clips.deps.sleep(kEditSpacing);
  Work<T> result = work();
  if (!result) {
    // The pause starts before the lock is released, so the next command in the queue sees it.
    if (result.error().rate_limited) start_edit_pause(clips);
    return base::fail(std::move(result.error().text));
  }
  return std::move(*result);
}

// The classifier reads phrases only, so the output path and the clip id
// that the texts quote never read as the site's "429".
EditFailure download_failure(std::string text) {
  // Must be read before text is moved into the result.
  const bool limited = is_ytdlp_rate_limited(text);
  return EditFailure{std::move(text), limited};
}

// <cache dir>/edits, made when missing.
Work<fs::path> clip_folder(const AppDirs& app) {
  auto cache = app.cache_dir();
  if (!cache) return own_failure(fmt::format("нет папки кэша: {}", cache.error()));
  fs::path folder = *cache / "edits";
  // Like the audio cache: the clips' names say what the user watched.
  for (const fs::path& private_folder : {*cache, folder}) {
    if (auto made = base::create_private_dirs(private_folder); !made) return own_failure(std::move(made.error()));
  }
  return folder;
}

// "<id>-<pid>.<ext>": two running copies of the program never share a file,
// and the purge spares a file whose process still runs.
fs::path clip_file(const fs::path& folder, std::string_view clip_id, std::string_view extension) {
  return folder / fmt::format("{}-{}.{}", clip_id, ::getpid(), extension);
}

Work<std::string> download_clip_work(const AppDirs& app, std::string_view clip_id) {
  auto url = youtube_watch_url(clip_id);
  if (!url) return own_failure(std::move(url.error()));
  auto folder = clip_folder(app);
  if (!folder) return std::unexpected(std::move(folder.error()));
  purge_edits_folder_once(*folder);
  // The process id in the name separates programs, not threads; within this one, search_lock keeps
  // two commands off the same file.
  const fs::path path = clip_file(*folder, clip_id, "mp4");
  const ClipFileInUse in_use(path);

  // Wrapped in a lambda so that success and every failure lead to the removal below. The file is
  // only a stopover: the caller gets its bytes.
  auto fetched = [&]() -> Work<std::string> {
    auto saved = run_ytdlp_download(*url, path, VIDEO_FORMAT_ARGS, kYtdlpSavedNoVideo, YOUTUBE_PLAYER_CLIENTS);
    if (!saved) return std::unexpected(download_failure(std::move(saved.error())));
    auto bytes = base::read_file(path);
    if (!bytes) return own_failure(format_clip_read_error(bytes.error()));
    return std::move(*bytes);
  }();
  remove_quietly(path);
  return fetched;
}

// The track's own audio file: by the key remembered for its engine id, else
// by the first offline copy of the same artist and title.
std::optional<fs::path> find_track_audio(EditClips& clips, const AppDirs& app, std::string_view track_id,
                                         std::string_view artist, std::string_view title) {
  if (auto id = base::Uuid::parse(track_id)) {
    if (auto key = lookup_recording_source(*id)) {
      // A remembered key whose file is gone falls through to the search by name.
      if (auto path = find_cached_audio(app, *key)) return path;
    }
  }
  auto offline = list_offline_tracks(app, clips.deps.blacklist);
  if (!offline) return std::nullopt;
  const std::string want_artist = split_title_words(artist);
  const std::string want_title = split_title_words(title);
  for (const auto& entry : *offline) {
    if (split_title_words(entry.artist) == want_artist && split_title_words(entry.title) == want_title) {
      // The first match decides: if its file is missing, later entries are not tried.
      return find_cached_audio(app, entry.key);
    }
  }
  return std::nullopt;
}

// Both sides are decoded at the same rate, so their envelopes can be compared directly.
Work<std::vector<float>> decode_sound(const fs::path& file, float max_seconds) {
  auto samples = audio_engine::decode_file_to_samples(file, max_seconds, kSyncSampleRate);
  if (!samples) return own_failure(audio_engine::format_backend_error(samples.error()));
  return std::move(*samples);
}

// Where the clip's sound sits in the track's audio.
Work<Sync> compare_clip_sound(EditClips& clips, const AppDirs& app, const fs::path& track_audio,
                              std::string_view artist, std::string_view title, std::string_view clip_id) {
  // Checked only now: a clip of a track without local audio is not verifiable
  // whatever its id.
  auto url = youtube_watch_url(clip_id);
  if (!url) return own_failure(std::move(url.error()));
  auto folder = clip_folder(app);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const fs::path path = clip_file(*folder, clip_id, "m4a");
  const ClipFileInUse in_use(path);

  auto clip_sound = [&]() -> Work<std::vector<float>> {
    auto saved = run_ytdlp_download(*url, path, AUDIO_FORMAT_ARGS, kYtdlpSavedNoAudio, YOUTUBE_PLAYER_CLIENTS);
    if (!saved) return std::unexpected(download_failure(std::move(saved.error())));
    return decode_sound(path, kClipSoundSeconds);
  }();
  remove_quietly(path);
  // Looked at only after the removal, so a failed download or decode leaves no file behind.
  if (!clip_sound) return std::unexpected(std::move(clip_sound.error()));

  // The track is decoded last, so a failed clip download doesn't cost this work.
  auto track_sound = decode_sound(track_audio, kTrackSoundSeconds);
  if (!track_sound) return std::unexpected(std::move(track_sound.error()));
  const auto track_envelope = audio_engine::onset_envelope(*track_sound);
  const auto clip_envelope = audio_engine::onset_envelope(*clip_sound);
  auto aligned = audio_engine::align_buffers(track_envelope, clip_envelope);
  // No alignment is an answer, not an error: the caller gets matched = false, and find_edit_clip
  // skips the clip for this song from now on.
  if (!aligned) {
    record_edit_mismatch(clips, app, edit_song_key(artist, title), clip_id);
    return Sync{.verifiable = true, .matched = false, .offset_ms = 0, .beat_ms = std::nullopt};
  }
  std::optional<std::uint32_t> beat;
  // Stays empty when the alignment found no beat period.
  if (aligned->beat_period_seconds) beat = sync_ms(*aligned->beat_period_seconds);
  return Sync{.verifiable = true, .matched = true, .offset_ms = sync_ms(aligned->offset_seconds), .beat_ms = beat};
}

// Results are remembered per pair of track and clip, so a repeated request neither downloads nor
// decodes.
Work<Sync> sync_clip_work(EditClips& clips, const AppDirs& app, std::string_view track_id, std::string_view artist,
                          std::string_view title, std::string_view clip_id) {
  const std::string key = fmt::format("{}|{}", track_id, clip_id);
  if (auto cache = clips.sync_cache.lock()) {
    if (auto found = (*cache)->find(key); found != (*cache)->end()) return found->second;
  }
  Sync sync;
  if (auto audio = find_track_audio(clips, app, track_id, artist, title)) {
    auto compared = compare_clip_sound(clips, app, *audio, artist, title, clip_id);
    // Leaves before the cache is written, so a failed comparison is tried again next time.
    if (!compared) return compared;
    sync = *compared;
  }
  // A track without local audio is remembered as well, with the default Sync.
  if (auto cache = clips.sync_cache.lock()) (**cache)[key] = sync;
  return sync;
}

}  // namespace

std::uint32_t sync_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  // Written as a negation so that NaN ends here too.
  if (!(ms > 0.0)) return 0;
  // Converting a double too large for the target type is undefined, so large values and infinity
  // stop at the maximum.
  if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(ms);
}

bool is_edit_search_paused(EditClips& clips) {
  auto until = clips.pause_until.lock();
  // No pause set, or a lock that can't be had, counts as not paused.
  if (!until || !**until) return false;
  // The pause runs out by itself; nothing has to clear it.
  return ***until > clips.deps.clock.monotonic();
}

base::Result<std::optional<Clip>> run_edit_clip_find(EditClips& clips, const AppDirs& app, std::string_view artist,
                                                     std::string_view title) {
  // Capturing by reference is fine here: the work runs before run_clip_command returns.
  return run_clip_command<std::optional<Clip>>(clips, [&] { return find_edit_clip(clips, app, artist, title); });
}

base::Result<std::string> download_edit_clip(EditClips& clips, const AppDirs& app, std::string_view clip_id) {
  return run_clip_command<std::string>(clips, [&] { return download_clip_work(app, clip_id); });
}

base::Result<Sync> sync_edit_clip(EditClips& clips, const AppDirs& app, std::string_view track_id,
                                  std::string_view artist, std::string_view title, std::string_view clip_id) {
  return run_clip_command<Sync>(clips,
                                [&] { return sync_clip_work(clips, app, track_id, artist, title, clip_id); });
}

// ---- the commands ----

platform::Task<base::Result<std::optional<Clip>>> edit_clip_find(const platform::shell::AppHandle& app,
                                                                 std::string artist, std::string title) {
  // The folders are read from app before the task starts, and the lambda owns everything it uses,
  // so it does not depend on the caller's arguments.
  return run_player_task(
      [dirs = app_dirs(app), artist = std::move(artist), title = std::move(title)] {
        return run_edit_clip_find(edit_clips(), dirs, artist, title);
      },
      kEditTaskFailed);
}

platform::Task<base::Result<platform::shell::Bytes>> edit_clip_bytes(const platform::shell::AppHandle& app,
                                                                     std::string id) {
  // The return type is spelled out because the two returns differ in type.
  return run_player_task(
      [dirs = app_dirs(app), id = std::move(id)]() -> base::Result<platform::shell::Bytes> {
        auto bytes = download_edit_clip(edit_clips(), dirs, id);
        if (!bytes) return base::fail(std::move(bytes.error()));
        return platform::shell::Bytes{std::move(*bytes)};
      },
      kEditTaskFailed);
}

platform::Task<base::Result<Sync>> edit_clip_sync(const platform::shell::AppHandle& app, std::string track_id,
                                                  std::string artist, std::string title, std::string clip_id) {
  return run_player_task(
      [dirs = app_dirs(app), track_id = std::move(track_id), artist = std::move(artist), title = std::move(title),
       clip_id = std::move(clip_id)] { return sync_edit_clip(edit_clips(), dirs, track_id, artist, title, clip_id); },
      kEditTaskFailed);
}

}  // namespace desktop
