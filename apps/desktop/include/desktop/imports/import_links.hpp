#pragma once
// Album and playlist links of the music services and video sites: the
// readers of their pages and answers, and the command that imports a link.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop/core/ytdlp_runner.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_records.hpp"

namespace desktop {

// The services' hosts; every reader fetches only these, over https.
inline constexpr std::string_view kSpotifyDomain = "spotify.com";
inline constexpr std::string_view kSpotifyWebPlayerHost = "open.spotify.com";
inline constexpr std::string_view kAppleMusicHost = "music.apple.com";
// Every country domain of the web site: music.yandex.ru, music.yandex.kz, ...
inline constexpr std::string_view kYandexMusicHostPrefix = "music.yandex.";
inline constexpr std::string_view kYandexMusicApiHost = "api.music.yandex.net";

// The pages answer a desktop browser the way the readers expect.
inline constexpr std::string_view kImportBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";
inline constexpr std::chrono::seconds kImportFetchTimeLimit{20};
// Pages and answers are read whole, so their size is bounded.
inline constexpr std::size_t kMaxLinkBodyBytes = std::size_t{256} << 20;
inline constexpr std::chrono::seconds kYtdlpPlaylistBudget{40};
inline constexpr std::string_view kYtdlpPlaylistEnd = "2500";

inline constexpr std::string_view kLinkOpenFailed = "не удалось открыть ссылку: {}";
inline constexpr std::string_view kServiceAnswerUnexpected = "неожиданный ответ сервиса: {}";
inline constexpr std::string_view kNoTracksAtLink = "По этой ссылке не нашлось треков";
inline constexpr std::string_view kImportTaskFailed = "import task failed: ";

// The host of a web link as the importer compares it: between "://" and the
// next "/", lower-cased, every leading "www." removed. A port, user
// information or "?" stays part of it.
std::string link_host(std::string_view link);

// The link's path: after the host, cut at "?" or "#", split at "/", empty
// pieces dropped; neither decoded nor case-folded.
std::vector<std::string> link_path_segments(std::string_view link);

// 22 ASCII letters or digits.
bool is_spotify_id(std::string_view text);

// A link segment put into a service address: unreserved characters and
// well-formed "%XX" escapes stay (real links read as before), every other
// byte is escaped, so a segment can change neither path nor query. None for
// "." or ".." (escaped or not), which would climb the path.
std::optional<std::string> encode_link_segment(std::string_view segment);

// The text of a page fetched with a browser's user agent, 20 s for the
// answer and 20 s for its body, at most `max_bytes`; invalid UTF-8 is
// replaced.
base::Result<std::string> fetch_import_page(const std::string& url, std::size_t max_bytes = kMaxLinkBodyBytes);
base::Result<base::json::Value> fetch_service_json(const std::string& url);

// The `name` texts of an array of objects, joined by ", ".
std::string join_artist_names(const base::json::Value& value);

// The readers of the services' links; each makes at most one request.
base::Result<ParsedList> read_spotify_link(std::string_view link);
base::Result<ParsedList> read_apple_music_link(std::string_view link);
base::Result<ParsedList> import_yandex_music(std::string_view link);
// What they read from the fetched page or answer: the embedded player data
// of a Spotify page, the JSON-LD of an Apple Music playlist page, the lookup
// answer of an Apple Music album, and the answers for a Yandex Music
// playlist and album.
base::Result<ParsedList> read_spotify_page(std::string_view page);
base::Result<ParsedList> read_apple_playlist_page(std::string_view page);
ParsedList read_apple_album_answer(const base::json::Value& answer);
ParsedList read_yandex_playlist_answer(const base::json::Value& answer);
ParsedList read_yandex_album_answer(const base::json::Value& answer);

// Every other site: the playlist listed flat by yt-dlp, at most 2500 items.
using YtdlpRun = std::function<std::expected<std::string, YtdlpError>(const std::vector<std::string>& args,
                                                                      std::chrono::milliseconds budget)>;
base::Result<ParsedList> import_with_ytdlp_playlist(std::string_view link, const YtdlpRun& run = run_ytdlp);
// The (artist, title) pairs of the tool's entries; unavailable, private and
// deleted items are skipped.
std::vector<ArtistTitle> parse_ytdlp_entries(const base::json::Array& entries);
// The title without bracket groups that hold a noise word ("(Official
// Video)", "[HD]"); the whole trimmed title when nothing else would be left
// or a bracket stays open.
std::string clean_video_title(std::string_view title);

// The list behind a link: "spotify:" URIs and the Spotify, Apple Music and
// Yandex Music hosts by their readers (Yandex Music falling back to the
// tool), every other web link through yt-dlp.
base::Result<ParsedList> import_tracks_from_link(std::string_view link);

// One job of the link's list, its source the trimmed link; not started.
base::Result<std::vector<ImportSummary>> import_from_link(const AppDirs& app, const std::string& url,
                                                          const Library& library = {});

}  // namespace desktop
