#pragma once
// Fan-edit clips for the playing song: the finder that searches the video
// site for short fan-made videos and picks one, the memory of what was shown
// and what did not match (edit_seen.json, edit_mismatch.json), the clip's
// video download, the check that a clip's sound is really the song (and where
// in the song it starts), and the three clip commands, which run one at a
// time and back off from the site for ten minutes after its rate-limit reply.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/catalogue/youtube_search.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/command.hpp"

namespace platform::shell {
class AppHandle;
}

namespace desktop {

// ---- records ----

// A clip the finder chose: the video's id and its title as the site gives it.
struct Clip {
  std::string id;
  std::string title;
  friend bool operator==(const Clip&, const Clip&) = default;
};

// One ranked clip of a song.
struct EditCandidate {
  double score = 0.0;
  std::string id;
  std::string title;
  friend bool operator==(const EditCandidate&, const EditCandidate&) = default;
};

// The answer of the sound check: {false, false, 0, none} when the track has
// no local audio, {true, false, 0, none} when the clip's sound is not in it,
// {true, true, start, beat period or none} when it is.
struct Sync {
  bool verifiable = false;
  bool matched = false;
  std::uint32_t offset_ms = 0;
  std::optional<std::uint32_t> beat_ms;
  friend bool operator==(const Sync&, const Sync&) = default;
};

// ---- the memory files ----

inline constexpr std::string_view kEditSeenFile = "edit_seen.json";
inline constexpr std::string_view kEditMismatchFile = "edit_mismatch.json";
// Only this many songs are written to either file.
inline constexpr std::size_t kEditFileMaxSongs = 500;
inline constexpr std::size_t kEditMismatchesPerSong = 50;

// Song key → the clip shown last.
using EditSeen = std::map<std::string, std::string>;
// Song key → the clips whose sound did not match, in the order found.
using EditMismatches = std::map<std::string, std::vector<std::string>>;

// The files in the data folder; none when it cannot be had.
std::optional<std::filesystem::path> edit_seen_path(const AppDirs& app);
std::optional<std::filesystem::path> edit_mismatch_path(const AppDirs& app);

// A file's content, or an empty map when it is missing, unreadable, not
// UTF-8 or not exactly one object of the right values. Never fails.
EditSeen load_edit_seen(const AppDirs& app);
EditMismatches load_edit_mismatch(const AppDirs& app);

// Writes the first 500 songs of the map, compact, through a flushed
// temporary in the same folder renamed over the file, so that a torn write
// never costs the memory already saved. The folder is made when missing;
// every failure passes silently.
void save_edit_seen(const AppDirs& app, const EditSeen& seen);
void save_edit_mismatch(const AppDirs& app, const EditMismatches& mismatches);

// ---- the clip state of one run ----

struct EditClipDeps {
  const base::Clock& clock = base::system_clock();
  base::Random& random = base::system_random();
  // The pause before each command's work; tests move a manual clock instead.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  SearchCache& search_cache = desktop::search_cache();
  BlacklistSlot& blacklist = blacklist_slot();
};

// Everything the clip commands keep while the program runs: the finder's
// maps, the two memory maps (each read from its file on first use, with the
// folders of that first user), the one-at-a-time lock, the pause and the
// sound checks already answered. Each map has its own lock; none is held
// while another is taken, except that a command holds `search_lock` for its
// whole work.
class EditClips {
 public:
  explicit EditClips(EditClipDeps deps = {}) : deps(std::move(deps)) {}
  EditClips(const EditClips&) = delete;
  EditClips& operator=(const EditClips&) = delete;

  // The memory maps, loaded exactly once.
  base::Mutex<EditSeen>& last_shown(const AppDirs& app);
  base::Mutex<EditMismatches>& mismatched(const AppDirs& app);

  EditClipDeps deps;
  // Song key → its ranked clips, best first, at most 8 (also none).
  base::Mutex<std::map<std::string, std::vector<EditCandidate>>> candidates;
  // Clip id → the song it was shown for.
  base::Mutex<std::map<std::string, std::string>> clip_song;
  // Song key → the clips shown for it in this run, in order.
  base::Mutex<std::map<std::string, std::vector<std::string>>> shown;
  // Guards no data: the clip commands run one at a time.
  base::Mutex<bool> search_lock;
  base::Mutex<std::optional<std::chrono::steady_clock::time_point>> pause_until;
  // "<track id>|<clip id>" → the answer given.
  base::Mutex<std::map<std::string, Sync>> sync_cache;

 private:
  std::once_flag last_shown_loaded_;
  base::Mutex<EditSeen> last_shown_;
  std::once_flag mismatched_loaded_;
  base::Mutex<EditMismatches> mismatched_;
};

// The program's clip state.
EditClips& edit_clips();

// Remembers that the clip's sound is not the song's: appended once to the
// song's list while it holds fewer than 50 ids, then the file is written
// (also when the list was full). Nothing when the id is listed already or
// the map is poisoned.
void record_edit_mismatch(EditClips& clips, const AppDirs& app, std::string_view song_key,
                          std::string_view clip_id);

// ---- the finder ----

// The key of a song in the clip maps and files: the title words of the
// artist, "|", the title words of the title.
std::string edit_song_key(std::string_view artist, std::string_view title);

// The title without its bracketed parts, as title words. A stray closing
// bracket only vanishes; an unclosed opening one drops the rest.
std::string title_words_outside_brackets(std::string_view title);

// One candidate drawn at random with weight score − the lowest score + 1,
// best first. With two or more, they are ranked and `exclude` is left out;
// a single candidate is chosen even when it is `exclude`.
std::optional<Clip> pick_weighted_clip(std::vector<EditCandidate> candidates,
                                       const std::optional<std::string>& exclude, base::Random& random);

// A failure of a clip command's own work; `rate_limited` when it is the video
// site's rate-limit reply, which only a text that came from yt-dlp can be.
struct EditFailure {
  std::string text;
  bool rate_limited = false;
};

// The clip to show for the song: its candidates from up to three searches
// (once per run and song), without those shown for other songs, without
// those whose sound did not match, preferring those not yet shown and never
// the one shown last while another remains. Nothing when there is none;
// the first search's failure as it stands.
std::expected<std::optional<Clip>, EditFailure> find_edit_clip(EditClips& clips, const AppDirs& app,
                                                               std::string_view artist, std::string_view title);

// ---- the commands' bodies ----

inline constexpr std::string_view kEditPaused = "YouTube просит не торопиться: эдиты на паузе на несколько минут";
inline constexpr std::chrono::seconds kEditPause{600};
// Clip requests reach the site at least this far apart.
inline constexpr std::chrono::milliseconds kEditSpacing{800};

inline const std::vector<std::string> VIDEO_FORMAT_ARGS = {
    "-f",
    "bv*[height<=720][vcodec^=avc1]/bv*[height<=720][vcodec^=vp9]/b[height<=720][vcodec^=avc1]/bv*[height<=720]",
    "--max-filesize",
    "40M",
};
inline constexpr std::string_view kYtdlpSavedNoVideo = "yt-dlp не сохранил видео";

// Seconds as whole milliseconds, halves away from zero; 0 for a negative or
// not-a-number value, the u32 maximum above it.
std::uint32_t sync_ms(double seconds);

// Whether the pause after a rate-limit reply is still on.
bool is_edit_search_paused(EditClips& clips);

// Each body: refused with the pause text while the pause is on, before and
// again after it gets the one-at-a-time lock; then 800 ms under the lock,
// then the work. A failure that is the site's rate-limit reply starts a new
// ten-minute pause.
base::Result<std::optional<Clip>> run_edit_clip_find(EditClips& clips, const AppDirs& app, std::string_view artist,
                                                     std::string_view title);
// The clip's video (at most 720 lines) as bytes; the file is gone afterwards.
base::Result<std::string> download_edit_clip(EditClips& clips, const AppDirs& app, std::string_view clip_id);
// Whether the clip's sound is in the track's local audio, and where. An
// answer is kept for the pair of ids for the rest of the run.
base::Result<Sync> sync_edit_clip(EditClips& clips, const AppDirs& app, std::string_view track_id,
                                  std::string_view artist, std::string_view title, std::string_view clip_id);

// ---- the commands ----

inline constexpr std::string_view kEditTaskFailed = "edit task failed: ";

platform::Task<base::Result<std::optional<Clip>>> edit_clip_find(const platform::shell::AppHandle& app,
                                                                 std::string artist, std::string title);
platform::Task<base::Result<platform::shell::Bytes>> edit_clip_bytes(const platform::shell::AppHandle& app,
                                                                     std::string id);
platform::Task<base::Result<Sync>> edit_clip_sync(const platform::shell::AppHandle& app, std::string track_id,
                                                  std::string artist, std::string title, std::string clip_id);

}  // namespace desktop

template <>
struct base::json::Record<desktop::Clip> {
  static constexpr std::string_view name = "Clip";
  static constexpr auto fields = std::tuple{
      field("id", &desktop::Clip::id),
      field("title", &desktop::Clip::title),
  };
};

template <>
struct base::json::Record<desktop::Sync> {
  static constexpr std::string_view name = "Sync";
  static constexpr auto fields = std::tuple{
      field("verifiable", &desktop::Sync::verifiable),
      field("matched", &desktop::Sync::matched),
      field("offset_ms", &desktop::Sync::offset_ms),
      field("beat_ms", &desktop::Sync::beat_ms),
  };
};
