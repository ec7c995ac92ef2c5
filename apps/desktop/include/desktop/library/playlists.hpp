#pragma once
// Playlists: the stored record, the process-wide store behind one mutex, the
// cover files, the listening figures, the nine playlist commands and the
// share codes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_records.hpp"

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

inline constexpr std::string_view kPlaylistsUnavailable = "плейлисты недоступны";
inline constexpr std::string_view kPlaylistsPoisoned = "плейлисты заняты";
inline constexpr std::string_view kPlaylistNotFound = "плейлист не найден";

// The store's mutex (a blocking wait), or its not-set-up / poisoned text.
// Every user holds it for its whole operation, the save included, and puts
// its copy of the list back when it fails after changing it.
base::Result<base::Mutex<PlaylistStore>::Guard> lock_playlists(PlaylistSlot& slot = playlist_slot());

// Rewrites "playlists.json" from the locked store.
base::Result<void> save_playlists(const PlaylistStore& store);

// A new private playlist with a fresh id, the accent that id hashes to, the
// name cleaned to 80 characters (it may come out empty) and no tracks.
Playlist new_playlist(std::string_view name, std::string_view kind, const Library& library = {});
// The hue of an id: h = h * 31 + byte over its UTF-8 bytes (wrapping 32-bit), mod 360.
std::uint32_t playlist_accent(std::string_view id);

// Drops control characters except the line feed, trims white space, and keeps
// the first `max_chars` characters.
std::string clean_text(std::string_view text, std::size_t max_chars);

// Walks one stored record (and the entries of its "tracks") for the source
// keys it names and gives each its recording. Runs inside the caller's
// transaction.
base::Result<void> collect_source_keys(base::sqlite::Connection& db, const base::json::Value& value);

// ---- covers ----

// The folder in the data folder that holds one "<id>.txt" per cover.
inline constexpr std::string_view kCoversFolder = "playlist_covers";

// 1 to 64 bytes, each an ASCII letter, digit or "-": the ids that may name a file.
bool is_safe_cover_id(std::string_view id);
std::filesystem::path playlist_cover_file(const std::filesystem::path& data_dir, std::string_view id);
// The cover text when the file reads as one (an image data URL or an https
// link); none otherwise, and for an id that may not name a file.
std::optional<std::string> read_playlist_cover(const std::filesystem::path& data_dir, std::string_view id);

// ---- listening figures ----

struct ListenTotals {
  std::unordered_map<std::string, std::uint64_t> plays_by_identity;
  std::unordered_map<std::string, std::uint64_t> listened_by_key;
  std::unordered_map<std::string, std::uint64_t> listened_by_identity;
};
ListenTotals collect_listen_totals(const Library& library = {});

struct PlaylistFigures {
  std::uint64_t plays = 0;
  std::uint64_t listened_ms = 0;
};
// A listen with a key counts for the tracks with that key; one without counts
// for every track of its identity. Sums saturate.
PlaylistFigures playlist_totals(const ListenTotals& totals, const std::vector<PlaylistTrack>& tracks);

// ---- replies ----

struct PlaylistSummary {
  std::string id;
  std::string name;
  std::string description;
  std::string kind;
  std::string visibility;
  std::uint32_t accent = 0;
  std::uint64_t count = 0;
  std::int64_t duration_secs = 0;
  std::uint64_t plays = 0;
  std::uint64_t listened_ms = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::string> cover = std::nullopt;
  std::vector<std::string> thumbs = {};
  friend bool operator==(const PlaylistSummary&, const PlaylistSummary&) = default;
};

// The playlist's own fields followed by its cover and figures.
struct PlaylistDetail {
  Playlist playlist;
  std::optional<std::string> cover;
  std::uint64_t plays = 0;
  std::uint64_t listened_ms = 0;
  friend bool operator==(const PlaylistDetail&, const PlaylistDetail&) = default;
};

// With the store locked: the first playlist with the id, its cover and figures.
base::Result<PlaylistDetail> playlist_detail(const PlaylistStore& store, std::string_view id,
                                             const Library& library = {});

// ---- share codes ----

struct SharedTrack {
  std::string title;
  std::string artist;
  std::optional<std::string> yt;
  std::int64_t duration_secs = 0;
  friend bool operator==(const SharedTrack&, const SharedTrack&) = default;
};

struct Shared {
  std::uint32_t v = 1;
  std::string n;
  std::string d;
  std::string k;
  std::vector<SharedTrack> t;
  friend bool operator==(const Shared&, const Shared&) = default;
};

inline constexpr std::string_view kShareCodePrefix = "TVLN1-";
inline constexpr std::size_t kShareCodeTracks = 300;
inline constexpr std::size_t kShareCodeMaxBytes = 600'000;

// Decodes a share code; needs neither the store nor the database.
base::Result<Shared> parse_share_code(std::string_view code);

// ---- commands ----

// The playlist commands on a given set of stores; the free functions below
// run them on the process-wide ones.
class PlaylistCommands {
 public:
  explicit PlaylistCommands(const Library& library = {}) : library_(library) {}

  base::Result<std::vector<PlaylistSummary>> playlists_list() const;
  base::Result<PlaylistDetail> playlist_get(std::string_view id) const;
  base::Result<PlaylistDetail> playlist_create(std::string_view name, std::string_view kind) const;
  base::Result<PlaylistDetail> playlist_update(std::string_view id, const std::optional<std::string>& name,
                                               const std::optional<std::string>& description,
                                               const std::optional<std::string>& kind,
                                               const std::optional<std::string>& visibility,
                                               std::optional<std::uint32_t> accent) const;
  base::Result<void> playlist_delete(std::string_view id) const;
  base::Result<PlaylistDetail> playlist_add(std::string_view id, const std::vector<PlaylistTrack>& tracks) const;
  base::Result<PlaylistDetail> playlist_remove(std::string_view id, std::uint64_t index) const;
  base::Result<PlaylistDetail> playlist_move(std::string_view id, std::uint64_t from, std::uint64_t to) const;
  base::Result<PlaylistDetail> playlist_set_cover(std::string_view id, const std::optional<std::string>& data_url) const;
  base::Result<std::string> playlist_share_code(std::string_view id) const;
  base::Result<PlaylistDetail> playlist_import_code(std::string_view code) const;

 private:
  Library library_;
};

base::Result<std::vector<PlaylistSummary>> playlists_list();
base::Result<PlaylistDetail> playlist_get(const std::string& id);
base::Result<PlaylistDetail> playlist_create(const std::string& name, const std::string& kind);
base::Result<PlaylistDetail> playlist_update(const std::string& id, const std::optional<std::string>& name,
                                             const std::optional<std::string>& description,
                                             const std::optional<std::string>& kind,
                                             const std::optional<std::string>& visibility,
                                             const std::optional<std::uint32_t>& accent);
base::Result<void> playlist_delete(const std::string& id);
base::Result<PlaylistDetail> playlist_add(const std::string& id, const std::vector<PlaylistTrack>& tracks);
base::Result<PlaylistDetail> playlist_remove(const std::string& id, std::uint64_t index);
base::Result<PlaylistDetail> playlist_move(const std::string& id, std::uint64_t from, std::uint64_t to);
base::Result<PlaylistDetail> playlist_set_cover(const std::string& id, const std::optional<std::string>& data_url);
base::Result<std::string> playlist_share_code(const std::string& id);
base::Result<PlaylistDetail> playlist_import_code(const std::string& code);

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

template <>
struct base::json::Record<desktop::PlaylistSummary> {
  static constexpr std::string_view name = "PlaylistSummary";
  static constexpr auto fields = std::tuple{
      field("id", &desktop::PlaylistSummary::id),
      field("name", &desktop::PlaylistSummary::name),
      field("description", &desktop::PlaylistSummary::description),
      field("kind", &desktop::PlaylistSummary::kind),
      field("visibility", &desktop::PlaylistSummary::visibility),
      field("accent", &desktop::PlaylistSummary::accent),
      field("count", &desktop::PlaylistSummary::count),
      field("duration_secs", &desktop::PlaylistSummary::duration_secs),
      field("plays", &desktop::PlaylistSummary::plays),
      field("listened_ms", &desktop::PlaylistSummary::listened_ms),
      field("updated_at", &desktop::PlaylistSummary::updated_at),
      field("cover", &desktop::PlaylistSummary::cover),
      field("thumbs", &desktop::PlaylistSummary::thumbs),
  };
};

// The playlist's fields in declared order, then "cover", "plays" and
// "listened_ms".
template <>
struct base::json::Codec<desktop::PlaylistDetail> {
  static Status decode(Decoder& d, desktop::PlaylistDetail& out);
  static void encode(Encoder& e, const desktop::PlaylistDetail& v);
};

template <>
struct base::json::Record<desktop::Shared> {
  static constexpr std::string_view name = "Shared";
  static constexpr auto fields = std::tuple{
      field("v", &desktop::Shared::v), field("n", &desktop::Shared::n), field("d", &desktop::Shared::d),
      field("k", &desktop::Shared::k), field("t", &desktop::Shared::t),
  };
};

// An array of exactly four members: title, artist, video id or null, duration.
template <>
struct base::json::Codec<desktop::SharedTrack> {
  static Status decode(Decoder& d, desktop::SharedTrack& out);
  static void encode(Encoder& e, const desktop::SharedTrack& v);
};
