#pragma once
// Fetching track audio into the audio cache: the one sequence every download
// goes through (claim the key, write a ".dl." temporary, recognise its
// container, move it into place, trim the cache), and the ways of filling the
// temporary: yt-dlp for the video site and SoundCloud pages, a plain HTTP
// download for direct file links and stream addresses.
//
// Everything runs on the caller's thread and blocks; cancellation is the
// calling thread's playback request, checked before the key is claimed,
// while it is waited for, after it is claimed, before every 64 KiB of a body
// and after the fetch. A failed or cancelled download leaves no file behind.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/library/library_offline.hpp"
#include "platform/http.hpp"

namespace desktop {

inline constexpr std::chrono::seconds kAudioConnectTimeout{8};
inline constexpr std::chrono::seconds kAudioDownloadTimeout{90};
inline constexpr std::string_view kYtdlpSavedNoAudio = "yt-dlp не сохранил аудиофайл";

// Fills the temporary file of a download.
using FetchStep = std::function<base::Result<void>(const std::filesystem::path& temporary)>;

// The common sequence for `key`: a file another holder of the key has just
// stored is taken as it is; otherwise `fetch` fills "<key>.<uuid>.dl.<kind>"
// in the cache folder, which becomes "<key>.<ext>": the sniffed container
// when `kind` is "audio", else `kind` itself. Gives the final path.
base::Result<std::filesystem::path> store_download_in_cache(const AppDirs& app, std::string_view key,
                                                            std::string_view kind, const FetchStep& fetch);

// A direct audio address into the cache under the caller's key.
base::Result<std::filesystem::path> download_url_to_cache(const AppDirs& app, std::string_view key,
                                                          std::string_view url, std::string_view kind);

// A video's audio through yt-dlp, every player client in turn.
base::Result<void> ytdlp_download_watch_audio(std::string_view video_id, const std::filesystem::path& temporary);
// A SoundCloud page's audio through yt-dlp; "Некорректная ссылка на трек" for
// an address that is not http(s) on SoundCloud's domain or a subdomain of it.
base::Result<void> ytdlp_download_page_audio(std::string_view page_url, const std::filesystem::path& temporary);
// A plain GET of the address (no user agent of its own).
base::Result<void> download_direct_audio(std::string_view url, const std::filesystem::path& temporary);

// Sends `request` (with "Range: bytes=0-") and copies the body into
// `temporary` in 64 KiB pieces. With `attachment_required`, the answer must
// carry a printable Content-Disposition that begins "attachment".
base::Result<void> http_download_audio(const platform::http::Client& client, platform::http::Request request,
                                       const std::filesystem::path& temporary, bool attachment_required);

}  // namespace desktop
