#pragma once
// Playlists: the stored record, the process-wide store behind one mutex, the
// cover files, the listening figures, the nine playlist commands and the
// share codes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/library_store.hpp"

namespace desktop {

struct PlaylistTrack {
  std::optional<std::string> key;
  std::string title;
  std::string artist;
  std::optional<std::string> thumbnail;
  std::optional<std::string> yt;
  std::int64_t duration_secs = 0;
  std::uint64_t added_at = 0;
  std::optional<std::string> import_identity;
  friend bool operator==(const PlaylistTrack&, const PlaylistTrack&) = default;
};

struct Playlist {
  std::string id;
  std::string name;
  std::string description;
  std::string kind = "playlist";
  std::string visibility = "private";
  std::uint32_t accent = 0;
  bool has_cover = false;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::vector<PlaylistTrack> tracks;
  friend bool operator==(const Playlist&, const Playlist&) = default;
};

// The process-wide playlists: the data directory (the database and the
// "playlist_covers" folder lie in it) and the list in stored order.
struct PlaylistStore {
  std::filesystem::path data_dir;
  std::vector<Playlist> playlists;
};
bool set_playlist_store(PlaylistStore store, PlaylistSlot& slot = playlist_slot());

// Walks one stored record (and the entries of its "tracks") for the source
// keys it names and gives each its recording. Runs inside the caller's
// transaction.
base::Result<void> collect_source_keys(base::sqlite::Connection& db, const base::json::Value& value);

}  // namespace desktop

template <>
struct base::json::Record<desktop::PlaylistTrack> {
  static constexpr std::string_view name = "PlaylistTrack";
  static constexpr auto fields = std::tuple{
      field("key", &desktop::PlaylistTrack::key),
      field("title", &desktop::PlaylistTrack::title),
      field("artist", &desktop::PlaylistTrack::artist),
      field("thumbnail", &desktop::PlaylistTrack::thumbnail),
      field("yt", &desktop::PlaylistTrack::yt).or_default(),
      field("duration_secs", &desktop::PlaylistTrack::duration_secs).or_default(),
      field("added_at", &desktop::PlaylistTrack::added_at).or_default(),
      field("import_identity", &desktop::PlaylistTrack::import_identity).or_default().skip_none(),
  };
};

template <>
struct base::json::Record<desktop::Playlist> {
  static constexpr std::string_view name = "Playlist";
  static constexpr auto fields = std::tuple{
      field("id", &desktop::Playlist::id),
      field("name", &desktop::Playlist::name),
      field("description", &desktop::Playlist::description).or_default(),
      field("kind", &desktop::Playlist::kind).or_default(),
      field("visibility", &desktop::Playlist::visibility).or_default(),
      field("accent", &desktop::Playlist::accent).or_default(),
      field("has_cover", &desktop::Playlist::has_cover).or_default(),
      field("created_at", &desktop::Playlist::created_at),
      field("updated_at", &desktop::Playlist::updated_at),
      field("tracks", &desktop::Playlist::tracks).or_default(),
  };
};
