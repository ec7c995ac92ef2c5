#pragma once
// Spotify account-data exports: the document read into named lists of songs,
// the export file with the digest of its bytes, and the identity keys that
// match a song to the offline copies; and the three steps of their import:
// the preview against the offline copies, the online versions of one song
// (with MusicBrainz's canonical form as a second try), and the confirm that
// makes or updates the list's job.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "desktop/catalogue/musicbrainz.hpp"
#include "desktop/imports/vk_import.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/online/track_audio.hpp"

namespace desktop {

// ---- the document ----

struct SpotifySavedTrack {
  std::string artist;
  std::string track;
  std::string uri;
};

struct PlaylistSong {
  std::string track_name;
  std::string artist_name;
  std::optional<std::string> track_uri;
};

struct PlaylistItem {
  std::optional<PlaylistSong> track;
  std::optional<PlaylistSong> local_track;
};

struct SpotifyExportPlaylist {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> uri;
  std::vector<PlaylistItem> items;
};

struct SpotifyExportDocument {
  std::vector<SpotifySavedTrack> tracks;
  std::vector<SpotifyExportPlaylist> playlists;
};

// ---- what it gives ----

struct Song {
  // Unique within its list: the song's uri (or identity key) and "#n".
  std::string identity;
  std::string artist;
  std::string title;
  friend bool operator==(const Song&, const Song&) = default;
};

struct SpotifyList {
  // "spotify" and the SHA-256 of the list's key in hex.
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::vector<Song> tracks;
  friend bool operator==(const SpotifyList&, const SpotifyList&) = default;
};

struct SpotifyExport {
  // The SHA-256 of the file's bytes in hex.
  std::string version;
  std::vector<SpotifyList> lists;
};

inline constexpr std::string_view kSavedSongsName = "Spotify · Любимые песни";
inline constexpr std::string_view kSpotifyFileUnreadable = "Не удалось открыть файл: {}";
inline constexpr std::string_view kSpotifyNotUtf8 = "Файл Spotify должен быть в UTF-8";
inline constexpr std::string_view kSpotifyNoLists = "В файле Spotify нет музыкальных плейлистов или сохранённых песен";

// The lists of an export document: the saved songs first (as "Spotify ·
// Любимые песни"), then the playlists with songs; empty for text that is no
// acceptable document or holds no song.
std::vector<SpotifyList> parse_spotify_export_json(std::string_view text);

// A song of the trimmed artist and title; none for a blank title. The
// identity is the given one when it is not empty, else the identity key.
std::optional<Song> make_song(std::string_view artist, std::string_view title,
                              const std::optional<std::string>& identity);

// The export file: regular, at most 256 MiB, UTF-8, with at least one list.
base::Result<SpotifyExport> read_spotify_export(const std::filesystem::path& path);

// The letters and digits of a text, each lower-cased without context.
std::string fold_identity_text(std::string_view text);
// The folded artist, "|", the folded title.
std::string identity_key(std::string_view artist, std::string_view title);

// Offline copies by the identity key of their artist and title, in input
// order; it points into `tracks`.
using LibraryIndex = std::unordered_map<std::string, std::vector<const SavedTrack*>>;
LibraryIndex index_library_tracks(std::span<const SavedTrack> tracks);

// ---- the preview ----

// A list of the export with, for each song, the offline copies of its
// artist and title.
struct SpotifyPreviewList {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::vector<Song> tracks;
  std::vector<std::vector<SavedTrack>> matches;
  friend bool operator==(const SpotifyPreviewList&, const SpotifyPreviewList&) = default;
};

struct SpotifyPreview {
  std::string version;
  std::vector<SpotifyPreviewList> lists;
  friend bool operator==(const SpotifyPreview&, const SpotifyPreview&) = default;
};

// Every list and song of the file; reads the library once, writes nothing.
base::Result<SpotifyPreview> preview_spotify_export(const AppDirs& app, const std::string& path,
                                                    BlacklistSlot& blacklist = blacklist_slot());

// ---- the candidates ----

inline constexpr std::size_t kMaxSpotifyCandidates = 5;
// Two recordings of one track whose lengths differ more are two versions.
inline constexpr std::uint64_t kMusicBrainzSameLengthSecs = 12;

// When this process last decided to send a MusicBrainz request; set before
// the request goes out, never cleared.
using MusicBrainzStamp = base::Mutex<std::optional<std::chrono::steady_clock::time_point>>;
MusicBrainzStamp& musicbrainz_last_request();

// What a lookup spaces its requests by; tests bring their own.
struct MusicBrainzSpacing {
  MusicBrainzStamp& stamp = musicbrainz_last_request();
  const base::Clock& clock = base::system_clock();
};

// The one recording MusicBrainz knows for the artist (featured names cut)
// and title; nothing when a request went out less than a second ago, on any
// failure, and when the matching recordings differ in length by more than
// 12 s. Never waits and never reports.
std::optional<MusicBrainzMatch> lookup_musicbrainz_track(std::string_view artist, std::string_view title,
                                                         const MusicBrainzSpacing& spacing = {});

// At most five online versions of a song: the search's own when it found an
// exact match, else those found for MusicBrainz's form of the song, else the
// search's; "Ничего не найдено" is an empty list.
base::Result<std::vector<MatchCandidate>> find_spotify_candidates(const TrackSearch& search, std::string_view artist,
                                                                  std::string_view title,
                                                                  const MusicBrainzSpacing& spacing = {});

// ---- the confirm ----

inline constexpr std::string_view kSpotifyFileChanged = "Файл изменился. Откройте его снова для предпросмотра.";
inline constexpr std::string_view kSpotifyListNotFound = "Плейлист не найден";
inline constexpr std::string_view kSpotifyListRunning =
    "Этот плейлист уже загружается. Дождитесь завершения или остановите загрузку.";
inline constexpr std::string_view kChosenCopyGone = "Выбранная запись больше не доступна";

// The listener's choice for the song at `index` (from 0) of the previewed list.
struct Selection {
  std::uint64_t index = 0;
  std::optional<TrackRef> source;
  std::optional<std::string> local_key;
  friend bool operator==(const Selection&, const Selection&) = default;
};

// Points the track at an offline copy: ready, with the copy's key,
// thumbnail and length, no error.
void apply_offline_match(ImportTrack& track, const SavedTrack& copy);

// Appends the newly added tracks whose identity the job's playlist
// "import-<id>" does not hold yet; nothing without that playlist. The cache
// is put back when the 2000 limit or the write refuses.
base::Result<void> sync_import_playlist(const ImportList& job, std::span<const ImportTrack> added,
                                        const Library& library = {});

// Makes or updates the job of the list (its id the list's): every song with
// its stored state or as a new track, the choices applied, the new tracks
// appended to the job's playlist; refused while the job runs.
base::Result<ImportSummary> confirm_spotify_import(const AppDirs& app, ImportJobs& jobs, SpotifyList list,
                                                   const std::string& path, std::vector<Selection> selections,
                                                   const Library& library = {});

// The file read again and checked against the previewed version, then the
// confirm of its list `list_id`.
base::Result<ImportSummary> spotify_import_confirm(const AppDirs& app, ImportJobs& jobs, const std::string& path,
                                                   const std::string& version, const std::string& list_id,
                                                   std::vector<Selection> selections, const Library& library = {});

}  // namespace desktop

template <>
struct base::json::Record<desktop::SpotifySavedTrack> {
  using T = desktop::SpotifySavedTrack;
  static constexpr std::string_view name = "SpotifySavedTrack";
  static constexpr auto fields = std::tuple{
      field("artist", &T::artist).or_default(),
      field("track", &T::track).or_default(),
      field("uri", &T::uri).or_default(),
  };
};

template <>
struct base::json::Record<desktop::PlaylistSong> {
  using T = desktop::PlaylistSong;
  static constexpr std::string_view name = "PlaylistSong";
  static constexpr auto fields = std::tuple{
      field("trackName", &T::track_name).alias("name").alias("track").or_default(),
      field("artistName", &T::artist_name).alias("artist").or_default(),
      field("trackUri", &T::track_uri).alias("uri").or_default(),
  };
};

// Both values must be there in the array form.
template <>
struct base::json::Record<desktop::PlaylistItem> {
  using T = desktop::PlaylistItem;
  static constexpr std::string_view name = "PlaylistItem";
  static constexpr auto fields = std::tuple{
      field("track", &T::track),
      field("localTrack", &T::local_track),
  };
};

template <>
struct base::json::Record<desktop::SpotifyExportPlaylist> {
  using T = desktop::SpotifyExportPlaylist;
  static constexpr std::string_view name = "SpotifyExportPlaylist";
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
      field("description", &T::description).or_default(),
      field("uri", &T::uri).alias("playlistUri").or_default(),
      field("items", &T::items).or_default(),
  };
};

template <>
struct base::json::Record<desktop::SpotifyExportDocument> {
  using T = desktop::SpotifyExportDocument;
  static constexpr std::string_view name = "Export";
  static constexpr auto fields = std::tuple{
      field("tracks", &T::tracks).or_default(),
      field("playlists", &T::playlists).or_default(),
  };
};

template <>
struct base::json::Record<desktop::Song> {
  using T = desktop::Song;
  static constexpr std::string_view name = "Song";
  static constexpr auto fields = std::tuple{
      field("identity", &T::identity),
      field("artist", &T::artist),
      field("title", &T::title),
  };
};

template <>
struct base::json::Record<desktop::SpotifyPreviewList> {
  using T = desktop::SpotifyPreviewList;
  static constexpr std::string_view name = "List";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),         field("name", &T::name),       field("description", &T::description),
      field("tracks", &T::tracks), field("matches", &T::matches),
  };
};

template <>
struct base::json::Record<desktop::SpotifyPreview> {
  using T = desktop::SpotifyPreview;
  static constexpr std::string_view name = "SpotifyPreview";
  static constexpr auto fields = std::tuple{
      field("version", &T::version),
      field("lists", &T::lists),
  };
};

// An object of snake_case keys, or the array of the three values.
template <>
struct base::json::Record<desktop::Selection> {
  using T = desktop::Selection;
  static constexpr std::string_view name = "Selection";
  static constexpr auto fields = std::tuple{
      field("index", &T::index),
      field("source", &T::source),
      field("local_key", &T::local_key),
  };
};
