#pragma once
// Downloads through yt-dlp: the audio format selection, the video site's
// player clients, the watch address of a video, and the download of one
// address into a file over the runner.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/core/ytdlp_runner.hpp"

namespace desktop {

// https://<video site>/watch?v=<id>; "Некорректный идентификатор видео" for
// an empty id or one with a character other than ASCII letters, digits, "-"
// and "_".
base::Result<std::string> youtube_watch_url(std::string_view id);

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
// file, or when no attempt ran. A run that failed or left no file for want of
// room (the tool says "No space left on device", or the disk has no byte
// left) ends the call with the disk-write text, "нет места на диске" and the
// run's failure in it. A failed call leaves no file at the path.
// The url always follows "--", so it can never be read as an option.
base::Result<void> run_ytdlp_download(std::string_view url, const std::filesystem::path& output_path,
                                      const std::vector<std::string>& format_args,
                                      std::string_view missing_file_text,
                                      const std::vector<std::optional<std::string>>& player_clients,
                                      std::chrono::milliseconds budget = kYtdlpDownloadBudget);

}  // namespace desktop
