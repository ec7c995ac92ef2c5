#pragma once
// Running the yt-dlp tool: the one blocking runner that every run of the tool
// goes through (search, radio mixes, playlist import, audio and clip
// downloads), the audio download on top of it, and the playback-request
// token that lets the engine stop work nobody waits for any more.
#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/handle.hpp"
#include "base/result.hpp"

namespace desktop {

struct AppDirs;
struct TrackSearch;

// ---- playback-request cancellation ----
//
// The token of one playback request: the engine makes one for every track
// resolution it starts and sets it when a newer request replaces that one;
// the holders only read it. Every tool run, download and cache wait below a
// resolution job checks it through the calling thread's slot.
using PlaybackRequest = audio_engine::CancelFlag;

inline constexpr std::string_view kPlaybackCancelled = "Playback request cancelled";

// A token that is not cancelled.
PlaybackRequest make_playback_request();

// Puts `request` (or none, when null) in the calling thread's slot and gives
// back what the slot held, so that a job can put it back when it is done.
PlaybackRequest set_playback_request(PlaybackRequest request);

// "Playback request cancelled" when the calling thread's token is set; ok
// otherwise, also on a thread that never held one.
base::Result<void> check_playback_cancelled();

// ---- the deferred-track resolver ----

// The body of one resolution the engine starts for a deferred entry: with
// `token` in the calling thread's slot for its whole run (what the slot held
// before is put back on every path), `reference` is read as a TrackRef and
// its audio fetched. Gives the local file, or the cancellation text, the JSON
// reader's message or the download's own text.
base::Result<std::filesystem::path> resolve_track_ref_job(std::string reference, PlaybackRequest token,
                                                          const AppDirs& app, const TrackSearch& search);

// The engine's resolver: resolve_track_ref_job over these folders and
// catalogue services, callable from any thread.
audio_engine::TrackResolver make_track_resolver(AppDirs app, TrackSearch search);

// ---- the runner ----

struct YtdlpError {
  enum class Kind {
    Start,  // the tool could not be started
    Run,    // refused by cancellation, or it started and then failed, was cancelled or overran
  };
  Kind kind;
  std::string text;
};

// Runs yt-dlp with its common options (the JavaScript runtime when one
// answers, the cookie settings, a 20 s socket time-out) before `args`, each
// passed as one argument. Blocks until the tool ends, the deadline passes
// (the tool's process group is killed) or the calling thread's playback
// request is cancelled (likewise, checked every 50 ms). Gives the tool's
// whole standard output on success.
//
// The program is TAVILUNE_YTDLP when it is not blank, else the installed
// pinned release, else "yt-dlp" on the search path. A program that is not
// there starts the pinned release's install (unless one runs already).
std::expected<std::string, YtdlpError> run_ytdlp(const std::vector<std::string>& args,
                                                 std::chrono::milliseconds deadline);

// Whether "node --version" starts and exits with 0. The runner asks once per
// process, on its first run.
bool probe_node_runtime();

// https://<video site>/watch?v=<id>; "Некорректный идентификатор видео" for
// an empty id or one with a character other than ASCII letters, digits, "-"
// and "_".
base::Result<std::string> youtube_watch_url(std::string_view id);

// "не удалось прочитать клип: {cause}"
std::string format_clip_read_error(std::string_view cause);

// The first call in the process deletes the files in `folder` (not its
// subfolders), ignoring every failure; later calls do nothing, and
// concurrent first callers wait for the first. A file named "<id>-<pid>.<ext>"
// whose pid is a live process is spared: another running copy of the program
// may be writing it. `once` is the process's own unless a caller gives one.
std::once_flag& edits_purge_once();
void purge_edits_folder_once(const std::filesystem::path& folder, std::once_flag& once = edits_purge_once());

// ---- the download ----

// The audio format selection every audio caller passes: lossless first,
// previews refused, the higher bitrate and then sample rate preferred.
inline const std::vector<std::string> AUDIO_FORMAT_ARGS = {
    "-f",
    "bestaudio[ext=flac]/bestaudio[acodec=alac][ext=m4a]/bestaudio[ext=wav]/"
    "bestaudio[format_id!$=_preview][acodec~='^(opus|mp4a|aac|mp3)']/"
    "bestaudio[format_id!$=_preview][ext~='^(m4a|mp3|opus)$']",
    "--format-sort-force",
    "-S",
    "abr,asr",
};

// The video site's player clients, tried in this order; none is the tool's
// own choice.
inline const std::vector<std::optional<std::string>> YOUTUBE_PLAYER_CLIENTS = {
    "youtube:player_client=tv_embedded",
    "youtube:player_client=android_music",
    std::nullopt,
    "youtube:player_client=tv",
    "youtube:player_client=android_vr",
    "youtube:player_client=web_safari",
};

inline constexpr std::chrono::seconds kYtdlpDownloadBudget{90};

// Saves the media behind `url` into `output_path`, one tool run per player
// client in order, all within `budget`. A failure that says the video cannot
// be had (private, removed, age-restricted, …) ends the call; other failures
// try the next client. Gives the first failure's text, or
// `missing_file_text` when the tool succeeded without leaving a non-empty
// file, or when no attempt ran. A failed call leaves no file at the path.
// The url always follows "--", so it can never be read as an option.
base::Result<void> run_ytdlp_download(std::string_view url, const std::filesystem::path& output_path,
                                      const std::vector<std::string>& format_args,
                                      std::string_view missing_file_text,
                                      const std::vector<std::optional<std::string>>& player_clients,
                                      std::chrono::milliseconds budget = kYtdlpDownloadBudget);

// True when the text, lower-cased, holds "not a bot", "429" or "too many
// requests": the video site is refusing the tool for a while.
bool is_ytdlp_rate_limited(std::string_view text);

}  // namespace desktop
