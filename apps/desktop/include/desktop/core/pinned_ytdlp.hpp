#pragma once
// The pinned yt-dlp: one release of the tool named in the signed yt-dlp
// catalogue, installed under the data folder's "components" (never under a
// source tree). The yt-dlp runner asks find_pinned_ytdlp which program to
// start and spawn_ytdlp_install when it finds none; the setup starts one
// install at start-up, outside smoke runs. The install reports only through
// "[yt-dlp] " lines on standard error.
#include <atomic>
#include <chrono>
#include <string>
#include <filesystem>
#include <optional>

#include "base/lock.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

// Filled by the setup just before its spawn_ytdlp_install, outside smoke
// runs; while it is empty nothing is found and nothing is installed.
extern base::SetOnce<platform::shell::AppHandle> APP_HANDLE;

// True from the moment an install thread is decided until it ends; the
// runner answers a missing program with its still-downloading text meanwhile.
extern std::atomic<bool> YTDLP_INSTALL_RUNNING;

inline constexpr std::string_view kPinnedYtdlpId = "yt-dlp";

// The installed, intact pinned yt-dlp of this platform, its execute bits set
// (they are restored when missing); none on any failure.
std::optional<std::filesystem::path> find_pinned_ytdlp();
// The same under a given application's data folder.
std::optional<std::filesystem::path> find_pinned_ytdlp(const platform::shell::AppHandle& app);

// An install that failed is not tried again sooner than this: without a
// network every run of the tool would start one.
inline constexpr std::chrono::minutes kYtdlpInstallRetryPace{2};

// Starts the install thread unless one runs, the last one failed less than
// kYtdlpInstallRetryPace ago, or APP_HANDLE is empty; returns at once.
void spawn_ytdlp_install();

// Records how the last install ended: its failure's cause, or none after a
// success.
void note_ytdlp_install_outcome(std::optional<std::string> failure);
// The cause of the last install's failure while it is younger than
// kYtdlpInstallRetryPace.
std::optional<std::string> recent_ytdlp_install_failure();

// Told by the runner when the yt-dlp on the search path refused one of the
// options every run passes: from then on the install no longer steps aside
// for it.
void note_path_ytdlp_outdated();

// Once per process, on the first download failure that looks like the video
// site blocking the tool: logs that an intact pinned release needs a signed
// app update, or starts its install when there is none. Later calls do
// nothing.
void ensure_pinned_release();

// The data folder's "components"; none when the shell has no data folder.
std::optional<std::filesystem::path> app_components_dir(const platform::shell::AppHandle& app);

// The install thread's body: nothing when TAVILUNE_YTDLP names a program,
// when the pinned copy is intact, or when a working yt-dlp is on PATH (one
// that answers "--version" and was not found outdated); otherwise the pinned
// release is downloaded and verified.
void install_pinned_ytdlp(platform::shell::AppHandle app);

}  // namespace desktop
