#include "desktop/imports/spotify_import.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "desktop/imports/import_sources.hpp"
#include "desktop/imports/vk_import.hpp"
#include "desktop/catalogue/youtube_search.hpp"

namespace desktop {

namespace text = base::text;

namespace {

constexpr std::string_view kTrackUriPrefix = "spotify:track:";
constexpr std::string_view kPlaylistUriPrefix = "spotify:playlist:";
constexpr std::string_view kSavedSongsKey = "spotify:library";

std::string list_id(std::string_view key) { return "spotify" + base::hex_lower(base::sha256(key)); }

// The songs of one list, each identity made unique with "#n".
void number_identities(std::vector<Song>& songs) {
  std::map<std::string, std::uint64_t> seen;
  for (Song& song : songs) song.identity = fmt::format("{}#{}", song.identity, ++seen[song.identity]);
}

}  // namespace

std::optional<Song> make_song(std::string_view artist, std::string_view title,
                              const std::optional<std::string>& identity) {
  const std::string_view a = text::trim(artist);
  const std::string_view t = text::trim(title);
  if (t.empty()) return std::nullopt;
  std::string id = identity && !identity->empty() ? *identity : identity_key(a, t);
  return Song{std::move(id), std::string(a), std::string(t)};
}

std::vector<SpotifyList> parse_spotify_export_json(std::string_view input) {
  auto document = base::json::read_str<SpotifyExportDocument>(strip_byte_order_marks(input));
  if (!document) return {};

  struct Keyed {
    std::string key;
    SpotifyList list;
  };
  std::vector<Keyed> keyed;

  std::vector<Song> saved;
  for (const SpotifySavedTrack& track : document->tracks) {
    if (!track.uri.starts_with(kTrackUriPrefix)) continue;
    if (auto song = make_song(track.artist, track.track, track.uri)) saved.push_back(std::move(*song));
  }
  if (!saved.empty()) {
    keyed.push_back({std::string(kSavedSongsKey), SpotifyList{{}, std::string(kSavedSongsName), std::nullopt, std::move(saved)}});
  }

  // Playlists without a usable uri are told apart by name and their count
  // of that name so far, taken before their songs are read.
  std::map<std::string, std::uint64_t> name_counts;
  for (const SpotifyExportPlaylist& playlist : document->playlists) {
    std::string name(text::trim(playlist.name));
    std::string key;
    if (playlist.uri && playlist.uri->starts_with(kPlaylistUriPrefix)) {
      key = *playlist.uri;
    } else {
      key = fmt::format("spotify:playlist-name:{}:{}", name, ++name_counts[name]);
    }
    std::vector<Song> songs;
    for (const PlaylistItem& item : playlist.items) {
      const std::optional<PlaylistSong>& song = item.track ? item.track : item.local_track;
      if (!song) continue;
      if (auto made = make_song(song->artist_name, song->track_name, song->track_uri)) songs.push_back(std::move(*made));
    }
    if (songs.empty()) continue;
    keyed.push_back({std::move(key), SpotifyList{{}, std::move(name), playlist.description, std::move(songs)}});
  }

  std::vector<SpotifyList> lists;
  std::set<std::string> ids;
  for (Keyed& entry : keyed) {
    entry.list.id = list_id(entry.key);
    if (!ids.insert(entry.list.id).second) continue;
    number_identities(entry.list.tracks);
    lists.push_back(std::move(entry.list));
  }
  return lists;
}

base::Result<SpotifyExport> read_spotify_export(const std::filesystem::path& path) {
  auto bytes = read_import_file(path);
  if (!bytes) return base::fail(fmt::format(fmt::runtime(kSpotifyFileUnreadable), bytes.error()));
  std::string version = base::hex_lower(base::sha256(*bytes));
  if (!text::is_valid_utf8(*bytes)) return base::fail(std::string(kSpotifyNotUtf8));
  std::vector<SpotifyList> lists = parse_spotify_export_json(*bytes);
  if (lists.empty()) return base::fail(std::string(kSpotifyNoLists));
  return SpotifyExport{std::move(version), std::move(lists)};
}

std::string fold_identity_text(std::string_view input) { return normalize_match_key(input); }

std::string identity_key(std::string_view artist, std::string_view title) { return make_track_key(title, artist); }

LibraryIndex index_library_tracks(std::span<const SavedTrack> tracks) {
  LibraryIndex index;
  for (const SavedTrack& track : tracks) index[identity_key(track.artist, track.title)].push_back(&track);
  return index;
}

}  // namespace desktop
