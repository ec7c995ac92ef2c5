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
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/catalogue/audius.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/catalogue/youtube_search.hpp"
#include "platform/http.hpp"

namespace desktop {

inline constexpr std::chrono::seconds kAudioConnectTimeout{8};
inline constexpr std::chrono::seconds kAudioDownloadTimeout{90};
inline constexpr std::string_view kYtdlpSavedNoAudio = "yt-dlp не сохранил аудиофайл";
// No track is near this long; a body past it is stopped and not cached.
inline constexpr std::uint64_t kAudioFileLimit = std::uint64_t{256} << 20;
inline constexpr std::string_view kAudioTooLarge = "аудиофайл слишком большой; файл не сохранён в кэш";

// The ways a catalogue search result's audio is downloaded.
enum class AudioRoute { VideoPage, SoundcloudPage, Funkwhale, DirectLink };

// The way that fits a result's source: yt-dlp for a video id (no url) and a
// SoundCloud page, the configured Funkwhale server for a Funkwhale url, a
// plain download for a trusted direct file link; "Нет ссылки на аудио" for
// anything else. Decided from the id and the url alone.
base::Result<AudioRoute> choose_audio_route(std::string_view track_id, const std::optional<std::string>& url);

// The audio of a catalogue search result: the file stored under "yt-<id>",
// or a new download by its choose_audio_route.
base::Result<std::filesystem::path> fetch_track_audio(const AppDirs& app, std::string_view track_id,
                                                      const std::optional<std::string>& url);

// Fills the temporary file of a download.
using FetchStep = std::function<base::Result<void>(const std::filesystem::path& temporary)>;

// The common sequence for `key`: a file another holder of the key has just
// stored is taken as it is; otherwise `fetch` fills "<key>.<uuid>.dl.<kind>"
// in the cache folder, which becomes "<key>.<ext>": the sniffed container
// when `kind` is "audio", else `kind` itself. Gives the final path. Only a
// body that sniffs as audio and stays within kAudioFileLimit is kept, and it
// is flushed before it takes its name; the temporary file goes on every
// failure.
base::Result<std::filesystem::path> store_download_in_cache(const AppDirs& app, std::string_view key,
                                                            std::string_view kind, const FetchStep& fetch);

// A direct audio address into the cache under the caller's key; its
// redirects follow the key's audio_redirect_rule.
base::Result<std::filesystem::path> download_url_to_cache(const AppDirs& app, std::string_view key,
                                                          std::string_view url, std::string_view kind);

// A video's audio through yt-dlp, every player client in turn.
base::Result<void> ytdlp_download_watch_audio(std::string_view video_id, const std::filesystem::path& temporary);
// A SoundCloud page's audio through yt-dlp; "Некорректная ссылка на трек" for
// an address that is not http(s) on SoundCloud's domain or a subdomain of it.
base::Result<void> ytdlp_download_page_audio(std::string_view page_url, const std::filesystem::path& temporary);
// A track of the configured Funkwhale server, with its credential; only
// addresses of that server, and only an answer that is an attachment.
base::Result<void> download_funkwhale_audio(std::string_view track_url, const std::filesystem::path& temporary);
// A plain GET of the address (no user agent of its own), its redirects only
// where `redirect_allowed` accepts when one is given.
base::Result<void> download_direct_audio(
    std::string_view url, const std::filesystem::path& temporary,
    std::function<bool(const platform::Url&)> redirect_allowed = nullptr);

// Sends `request` (with "Range: bytes=0-") and copies the body into
// `temporary` in 64 KiB pieces. With `attachment_required`, the answer must
// carry a printable Content-Disposition that begins "attachment". Stops
// with kAudioTooLarge once the body passes `limit` bytes.
base::Result<void> http_download_audio(const platform::http::Client& client, platform::http::Request request,
                                       const std::filesystem::path& temporary, bool attachment_required,
                                       std::uint64_t limit = kAudioFileLimit);

// ---- resolving a track known by artist and title ----

inline constexpr std::string_view kUnknownArtist = "Неизвестный исполнитель";
inline constexpr std::string_view kChooseRecordingVersion = "Выберите версию записи в предпросмотре Spotify";
inline constexpr std::string_view kNoFullLengthRecording = "Ничего не найдено среди полноразмерных записей";

// The search text: the title alone for a blank or unknown artist, else the
// artist without its featured names, a space and the title.
std::string build_track_query(std::string_view artist, std::string_view title);

// A candidate of a fitting length (within 12 s of a known one, else 60 to
// 600 s), confidence at least 65, whose title holds the track's title as
// whole words.
bool is_acceptable_candidate(std::int64_t expected_secs, std::string_view title, const MatchCandidate& candidate);

// The catalogue services the audio resolution asks: the search over every
// free source (ranked, and de-duplicated to ten for an exact match) and
// Audius with its stream resolution. An empty search finds nothing (tests
// leave out what they do not need); an empty Audius search means no
// fallback.
struct TrackSearch {
  std::function<base::Result<std::vector<MatchCandidate>>(std::string_view query,
                                                          std::optional<std::int64_t> expected_secs)>
      all_sources;
  std::function<base::Result<std::vector<MatchCandidate>>(std::string_view query,
                                                          std::optional<std::int64_t> expected_secs)>
      all_sources_dedup;
  std::function<base::Result<std::vector<OnlineTrack>>(std::string_view query, std::uint32_t limit)> audius;
  std::function<base::Result<std::string>(const OnlineTrack& track)> audius_stream;
};

// The program's own catalogue services; without an Audius client, no
// fallback and no catalogue streams.
TrackSearch catalogue_track_search(std::shared_ptr<AudiusClient> audius);

// The search's candidates that pass `is_acceptable_candidate`, in its order.
base::Result<std::vector<MatchCandidate>> search_track_candidates(const TrackSearch& search, std::string_view artist,
                                                                  std::string_view title, std::int64_t expected_secs);

struct ResolvedTrackAudio {
  std::string key;
  std::optional<std::string> thumbnail;
  std::int64_t duration_secs = 0;
  friend bool operator==(const ResolvedTrackAudio&, const ResolvedTrackAudio&) = default;
};

// Keeps the entry's cached audio as an offline copy.
base::Result<ResolvedTrackAudio> save_candidate_offline(const AppDirs& app, const SavedTrack& entry);

// Finds, downloads and keeps as an offline copy the audio of a track known
// by artist and title: at most three candidates, stored ones first and the
// best of each source before second choices, then one Audius match. Strict
// asks for exact matches of one length. `excluded_key` is never used.
base::Result<ResolvedTrackAudio> resolve_track_audio(const AppDirs& app, const TrackSearch& search,
                                                     std::string_view artist, std::string_view title,
                                                     const std::optional<std::string>& excluded_key,
                                                     std::int64_t expected_secs, bool strict);

// ---- catalogue tracks that need a match ----

inline constexpr std::string_view kNoExactRecording = "Точная запись не найдена";

// The video-site or free-catalogue reference that stands in for a catalogue
// track marked as needing a match: the first exact result of the search for
// its artist and title. None when the reference needs no match.
base::Result<std::optional<TrackRef>> find_exact_video_match(const TrackRef& track, const TrackSearch& search);

}  // namespace desktop
