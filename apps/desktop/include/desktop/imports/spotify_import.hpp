#pragma once
// Spotify account-data exports: the document read into named lists of songs,
// the export file with the digest of its bytes, and the identity keys that
// match a song to the offline copies.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop/library/library_records.hpp"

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
