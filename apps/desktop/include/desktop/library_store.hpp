#pragma once
// The library store: one SQLite database ("library.sqlite3" in the data
// directory) of JSON records grouped into collections, the one-time migration
// of the older JSON files into it, the stored record forms, the process-wide
// caches of likes, play statistics and the blacklist, and the offline copies.
//
// There is no shared connection: every operation opens its own and closes it
// before it returns; SQLite's locking (WAL, busy timeout 5 s) is the only
// coordination at the database.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "base/uuid.hpp"

namespace platform::shell {
class AppHandle;
}

namespace desktop {

// ---- records ----

// The credit of a freely licensed work.
struct SourceCredit {
  std::string creator;
  std::string license;
  std::string page;
  friend bool operator==(const SourceCredit&, const SourceCredit&) = default;
};

// A liked track; `key` is the identity key of its title and artist.
struct Liked {
  std::string key;
  std::string title;
  std::string artist;
  std::optional<std::string> thumbnail;
  std::uint64_t at = 0;
  std::optional<std::string> source_key;
  friend bool operator==(const Liked&, const Liked&) = default;
};

// The play statistics of one track.
struct PlayStat {
  std::string key;
  std::string title;
  std::string artist;
  std::uint32_t plays = 0;
  std::uint64_t last = 0;
  friend bool operator==(const PlayStat&, const PlayStat&) = default;
};

// A blacklisted track.
struct Blocked {
  std::string id;
  std::optional<std::string> key;
  std::string title;
  std::string artist;
  std::optional<std::string> thumbnail;
  friend bool operator==(const Blocked&, const Blocked&) = default;
};

// An offline entry: the track whose audio lies in the offline folder as
// <key>.<ext>.
struct SavedTrack {
  std::string key;
  std::string title;
  std::string artist;
  std::optional<std::string> thumbnail;
  std::int64_t duration_secs = 0;
  std::optional<SourceCredit> source_credit;
  friend bool operator==(const SavedTrack&, const SavedTrack&) = default;
};

// The base address of the public Audius interface, for catalogue tracks
// stored without one.
inline constexpr std::string_view kAudiusApiBase = "https://api.audius.co/v1";

// One track of an online catalogue as the catalogue search listed it.
struct OnlineTrack {
  std::string provider_id;
  std::string title;
  std::string artist;
  std::string genre;
  std::uint64_t duration = 0;
  std::optional<std::string> artwork_url;
  std::string api_base = std::string(kAudiusApiBase);
  bool needs_match = false;
  friend bool operator==(const OnlineTrack&, const OnlineTrack&) = default;
};

// A reference to one playable track that is not yet a local file.
struct TrackRef {
  std::string kind;
  std::string id;
  std::string title;
  std::string artist;
  std::optional<std::string> thumbnail;
  std::int64_t duration_secs = 0;
  std::optional<std::string> url;
  std::optional<OnlineTrack> online;
  std::optional<SourceCredit> source_credit;
  friend bool operator==(const TrackRef&, const TrackRef&) = default;
};

enum class ImportStatus { Pending, Working, Ready, Failed };

// One track of an import job.
struct ImportTrack {
  std::uint32_t index = 0;
  std::string artist;
  std::string title;
  ImportStatus status = ImportStatus::Pending;
  std::optional<std::string> key;
  std::optional<std::string> thumbnail;
  std::int64_t duration_secs = 0;
  std::optional<std::string> error;
  std::string folder;
  std::optional<std::string> source_identity;
  std::optional<TrackRef> preferred;
  friend bool operator==(const ImportTrack&, const ImportTrack&) = default;
};

// An import job, one row of the collection "imports" under its id.
struct ImportList {
  std::string id;
  std::string name;
  std::uint64_t created_at = 0;
  std::uint64_t min_folder_tracks = 0;
  std::optional<std::string> source;
  std::optional<std::string> description;
  std::vector<ImportTrack> tracks;
  friend bool operator==(const ImportList&, const ImportList&) = default;
};

// The job's JSON text: the payload of its row and the reply of the job commands.
std::string serialize_import_list(const ImportList& job);

// A whole-list record in its stored form: every field, keys in byte order.
template <class T>
std::string to_stored_json(const T& record) {
  return base::json::to_string_sorted(base::json::to_value(record));
}

// ---- the database ----

inline constexpr std::string_view kLibraryFile = "library.sqlite3";
inline constexpr std::uint32_t kLibrarySchemaVersion = 2;
inline constexpr std::string_view kMigrationRequired = "Library migration required";
inline constexpr std::string_view kUnsupportedSchema = "Unsupported library schema";

inline constexpr std::string_view kLikesCollection = "likes.json";
inline constexpr std::string_view kPlaysCollection = "plays.json";
inline constexpr std::string_view kBlacklistCollection = "blacklist.json";
inline constexpr std::string_view kPlaylistsCollection = "playlists.json";
inline constexpr std::string_view kListensCollection = "listens.jsonl";
inline constexpr std::string_view kOfflineCollection = "offline";
inline constexpr std::string_view kSourceCreditsCollection = "source_credits";
inline constexpr std::string_view kImportsCollection = "imports";

// The order in which a key's stored audio file is looked for.
inline constexpr std::array<std::string_view, 7> kStoredAudioExtensions = {"flac", "wav",  "webm", "opus",
                                                                          "ogg",  "m4a", "mp3"};

// Creates the data directory (and parents) and opens or creates the database
// in it, with the busy timeout and the WAL / synchronous FULL / foreign keys
// pragmas.
base::Result<base::sqlite::Connection> open_library_db(const std::filesystem::path& data_dir);
base::Result<std::uint32_t> read_library_version(base::sqlite::Connection& db);
// Fails when the row exists (primary key) or the payload is not JSON (check).
base::Result<void> insert_library_row(base::sqlite::Connection& db, std::string_view collection,
                                      std::string_view row_key, std::int64_t ordinal, std::string_view payload);
base::Result<void> bump_collection_revision(base::sqlite::Connection& db, std::string_view collection);

// The recording of a source key, created (with this title and artist) when the
// key has none. The caller holds the transaction.
base::Result<base::Uuid> recording_id_for_source(base::sqlite::Connection& db, std::string_view source_key,
                                                 std::string_view title, std::string_view artist);
// The same on a connection of its own, in an immediate transaction.
base::Result<base::Uuid> assign_recording_ids(const std::filesystem::path& data_dir, std::string_view source_key,
                                              std::string_view title, std::string_view artist);

// <folder>/<key>.<ext> for the first extension of kStoredAudioExtensions that
// names a regular file.
std::optional<std::filesystem::path> find_stored_audio_file(const std::filesystem::path& folder,
                                                            std::string_view key);

// Collection read: the payload texts in list order (ordinal, then row key);
// refuses a database not at the current version with "Library migration required".
base::Result<std::vector<std::string>> read_collection_payloads(const std::filesystem::path& data_dir,
                                                                std::string_view collection);

// Whole-collection rewrite: every row deleted, one row per payload keyed by
// its position, revision bumped, one transaction. Refuses a database not at
// the current version with "Unsupported library schema".
base::Result<void> rewrite_collection(const std::filesystem::path& data_dir, std::string_view collection,
                                      std::span<const std::string> payloads);

// Row upsert: a new key takes the next ordinal, an existing key keeps its
// ordinal; revision bumped. No version test.
base::Result<void> upsert_library_row(const std::filesystem::path& data_dir, std::string_view collection,
                                      std::string_view row_key, std::string_view payload);
// Row delete; the revision is bumped whether or not a row matched.
base::Result<void> delete_library_row(const std::filesystem::path& data_dir, std::string_view collection,
                                      std::string_view row_key);
// Row read; none when there is no such row. No version test.
base::Result<std::optional<std::string>> read_library_row(const std::filesystem::path& data_dir,
                                                          std::string_view collection, std::string_view row_key);

// Reads a collection as a list of T: the payloads are parsed, gathered into
// one array and read element by element; the first failure ends the read.
template <class T>
base::Result<std::vector<T>> load_collection(const std::filesystem::path& data_dir, std::string_view collection) {
  auto payloads = read_collection_payloads(data_dir, collection);
  if (!payloads) return base::fail(std::move(payloads.error()));
  base::json::Array values;
  values.reserve(payloads->size());
  for (const auto& text : *payloads) {
    auto value = base::json::parse(text);
    if (!value) return base::fail(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return base::json::from_value<std::vector<T>>(base::json::Value(std::move(values)));
}

// Rewrites a whole-list collection from records in their stored form.
template <class T>
base::Result<void> save_collection(const std::filesystem::path& data_dir, std::string_view collection,
                                   std::span<const T> records) {
  std::vector<std::string> payloads;
  payloads.reserve(records.size());
  for (const T& record : records) payloads.push_back(to_stored_json(record));
  return rewrite_collection(data_dir, collection, payloads);
}

// ---- migration ----

// Brings the database to the current version: nothing at 2, the recording
// tables at 1, the older JSON files (with a verified backup) at 0. Any other
// version is refused with nothing changed.
base::Result<void> migrate_library(const std::filesystem::path& data_dir);
// Version 1 to 2 in one transaction on an open connection.
base::Result<void> upgrade_library_schema(base::sqlite::Connection& db);
// Creates `destination` as a new file, writes and flushes the bytes, reads the
// file back and compares.
base::Result<void> write_verified_copy(const std::filesystem::path& destination, std::string_view bytes);

// ---- likes and blacklist caches ----

struct LikesCache {
  std::filesystem::path likes_path;  // <data>/likes.json: collection name and data directory
  std::filesystem::path plays_path;  // <data>/plays.json
  std::vector<Liked> likes;
  std::vector<PlayStat> plays;
};

struct BlacklistStore {
  std::filesystem::path path;  // <data>/blacklist.json: only its folder is used
  std::vector<Blocked> entries;
};

// A set-once process-wide slot holding a store behind its lock; empty until
// start-up fills it, never replaced. Tests make slots of their own.
template <class T>
using StoreSlot = base::SetOnce<std::unique_ptr<T>>;
using LikesSlot = StoreSlot<base::RwLock<LikesCache>>;
using BlacklistSlot = StoreSlot<base::RwLock<BlacklistStore>>;

LikesSlot& likes_slot();
BlacklistSlot& blacklist_slot();

// The store's lock, or null while the slot is empty.
template <class T>
T* store_of(StoreSlot<T>& slot) {
  auto* held = slot.get();
  return held ? held->get() : nullptr;
}

// Fills a slot once; false when it was filled already (the first value stays).
bool set_likes_cache(LikesCache cache, LikesSlot& slot = likes_slot());
bool set_blacklist_store(BlacklistStore store, BlacklistSlot& slot = blacklist_slot());

// The stores of the playlists and of the listening log (their modules own them).
struct PlaylistStore;
struct ListenLogStore;
using PlaylistSlot = StoreSlot<base::Mutex<PlaylistStore>>;
using ListenLogSlot = StoreSlot<base::Mutex<ListenLogStore>>;
PlaylistSlot& playlist_slot();
ListenLogSlot& listen_log_slot();

// What the library's operations work on: by default the process-wide stores,
// the system clock and the system's randomness; tests build their own.
struct Library {
  LikesSlot& likes = likes_slot();
  BlacklistSlot& blacklist = blacklist_slot();
  PlaylistSlot& playlists = playlist_slot();
  ListenLogSlot& listens = listen_log_slot();
  const base::Clock& clock = base::system_clock();
  base::Random& random = base::system_random();

  // The current time in whole unix seconds; 0 before 1970.
  std::uint64_t now_secs() const;
};

inline constexpr std::string_view kLikesUnavailable = "лайки недоступны";
inline constexpr std::string_view kLikesPoisoned = "лайки заняты";
inline constexpr std::string_view kBlacklistUnavailable = "чёрный список недоступен";
inline constexpr std::string_view kBlacklistPoisoned = "чёрный список занят";

// Readers never fail: a store not set up or poisoned reads as empty.
bool is_liked(std::string_view title, std::string_view artist, LikesSlot& slot = likes_slot());
std::vector<Liked> snapshot_likes(LikesSlot& slot = likes_slot());
bool is_blacklisted(const std::optional<std::string>& key, std::string_view title, std::string_view artist,
                    BlacklistSlot& slot = blacklist_slot());
std::vector<Blocked> blacklist_snapshot(BlacklistSlot& slot = blacklist_slot());

// Rewrites "blacklist.json" from the store; the caller holds its write lock
// and restores its copy of the list when this fails.
base::Result<void> save_blacklist(const BlacklistStore& store);

// The write lock of a store, or its not-set-up / poisoned text.
base::Result<base::RwLock<LikesCache>::WriteGuard> lock_likes_for_writing(LikesSlot& slot = likes_slot());
base::Result<base::RwLock<BlacklistStore>::WriteGuard> lock_blacklist_for_writing(
    BlacklistSlot& slot = blacklist_slot());

// ---- offline copies and source credits ----

// The application's two folders, asked afresh on every call like the shell's
// path resolver.
struct AppDirs {
  std::function<base::Result<std::filesystem::path>()> data_dir;
  std::function<base::Result<std::filesystem::path>()> cache_dir;
};
AppDirs app_dirs(const platform::shell::AppHandle& app);

struct AudioDirs {
  std::filesystem::path cache;    // <cache dir>/audio-hq-v2
  std::filesystem::path offline;  // <data dir>/offline
};

// Both folders, created when missing.
base::Result<AudioDirs> resolve_audio_dirs(const AppDirs& app);
// The extension when it is one of the seven audio extensions (case counts).
std::optional<std::string> audio_file_extension(const std::filesystem::path& path);
// The offline entries whose audio file exists, newest first.
base::Result<std::vector<SavedTrack>> load_offline_entries(const AppDirs& app);
// Copies the key's cached audio into the offline folder (unless it is there
// already), gives the key its recording and writes the entry.
base::Result<void> save_offline_track(const AppDirs& app, const SavedTrack& track);
// Copies through a ".pin-<uuid>" sibling that is flushed and moved into place;
// no temporary file stays after a failure.
base::Result<void> copy_file_into_place(const std::filesystem::path& source, const std::filesystem::path& destination);
base::Result<void> upsert_offline_entry(const std::filesystem::path& data_dir, std::string_view key,
                                        const SavedTrack& entry);
// Deletes the entry's row, then its files in the offline folder.
base::Result<void> remove_offline_entry(const AppDirs& app, std::string_view key);
base::Result<std::optional<SourceCredit>> read_source_credit(const std::filesystem::path& data_dir,
                                                             std::string_view key);
// Stores the credit unless the same one is stored already.
base::Result<void> save_source_credit(const AppDirs& app, std::string_view key, const SourceCredit& credit);

inline constexpr std::string_view kInvalidTrackKey = "некорректный ключ трека";

// ---- start-up ----

// Migrates the database and fills the blacklist, likes and playlist stores,
// in that order; the first failure ends it with its text.
base::Result<void> load_library_stores(const std::filesystem::path& data_dir);

}  // namespace desktop

// ---- JSON forms ----

template <>
struct base::json::Record<desktop::SourceCredit> {
  static constexpr std::string_view name = "SourceCredit";
  static constexpr auto fields = std::tuple{
      field("creator", &desktop::SourceCredit::creator),
      field("license", &desktop::SourceCredit::license),
      field("page", &desktop::SourceCredit::page),
  };
};

template <>
struct base::json::Record<desktop::Liked> {
  static constexpr std::string_view name = "Liked";
  static constexpr auto fields = std::tuple{
      field("key", &desktop::Liked::key),
      field("title", &desktop::Liked::title),
      field("artist", &desktop::Liked::artist),
      field("thumbnail", &desktop::Liked::thumbnail),
      field("at", &desktop::Liked::at),
      field("source_key", &desktop::Liked::source_key).or_default(),
  };
};

template <>
struct base::json::Record<desktop::PlayStat> {
  static constexpr std::string_view name = "PlayStat";
  static constexpr auto fields = std::tuple{
      field("key", &desktop::PlayStat::key),     field("title", &desktop::PlayStat::title),
      field("artist", &desktop::PlayStat::artist), field("plays", &desktop::PlayStat::plays),
      field("last", &desktop::PlayStat::last),
  };
};

template <>
struct base::json::Record<desktop::Blocked> {
  static constexpr std::string_view name = "Blocked";
  static constexpr auto fields = std::tuple{
      field("id", &desktop::Blocked::id),         field("key", &desktop::Blocked::key),
      field("title", &desktop::Blocked::title),   field("artist", &desktop::Blocked::artist),
      field("thumbnail", &desktop::Blocked::thumbnail),
  };
};

template <>
struct base::json::Record<desktop::SavedTrack> {
  static constexpr std::string_view name = "SavedTrack";
  static constexpr auto fields = std::tuple{
      field("key", &desktop::SavedTrack::key),
      field("title", &desktop::SavedTrack::title),
      field("artist", &desktop::SavedTrack::artist),
      field("thumbnail", &desktop::SavedTrack::thumbnail),
      field("duration_secs", &desktop::SavedTrack::duration_secs),
      field("source_credit", &desktop::SavedTrack::source_credit).or_default().skip_none(),
  };
};

template <>
struct base::json::Record<desktop::OnlineTrack> {
  static constexpr std::string_view name = "OnlineTrack";
  static constexpr auto fields = std::tuple{
      field("provider_id", &desktop::OnlineTrack::provider_id),
      field("title", &desktop::OnlineTrack::title),
      field("artist", &desktop::OnlineTrack::artist),
      field("genre", &desktop::OnlineTrack::genre),
      field("duration", &desktop::OnlineTrack::duration),
      field("artwork_url", &desktop::OnlineTrack::artwork_url),
      field("api_base", &desktop::OnlineTrack::api_base).or_default(),
      field("needs_match", &desktop::OnlineTrack::needs_match).or_default(),
  };
};

template <>
struct base::json::Record<desktop::TrackRef> {
  static constexpr std::string_view name = "TrackRef";
  static constexpr auto fields = std::tuple{
      field("kind", &desktop::TrackRef::kind),
      field("id", &desktop::TrackRef::id),
      field("title", &desktop::TrackRef::title),
      field("artist", &desktop::TrackRef::artist),
      field("thumbnail", &desktop::TrackRef::thumbnail),
      field("duration_secs", &desktop::TrackRef::duration_secs).or_default(),
      field("url", &desktop::TrackRef::url).skip_none(),
      field("online", &desktop::TrackRef::online),
      field("source_credit", &desktop::TrackRef::source_credit).skip_none(),
  };
};

template <>
struct base::json::Enum<desktop::ImportStatus> {
  static constexpr std::string_view name = "ImportStatus";
  static constexpr std::array values = {
      named("pending", desktop::ImportStatus::Pending),
      named("working", desktop::ImportStatus::Working),
      named("ready", desktop::ImportStatus::Ready),
      named("failed", desktop::ImportStatus::Failed),
  };
};

template <>
struct base::json::Record<desktop::ImportTrack> {
  static constexpr std::string_view name = "ImportTrack";
  static constexpr auto fields = std::tuple{
      field("index", &desktop::ImportTrack::index),
      field("artist", &desktop::ImportTrack::artist),
      field("title", &desktop::ImportTrack::title),
      field("status", &desktop::ImportTrack::status),
      field("key", &desktop::ImportTrack::key),
      field("thumbnail", &desktop::ImportTrack::thumbnail),
      field("duration_secs", &desktop::ImportTrack::duration_secs),
      field("error", &desktop::ImportTrack::error),
      field("folder", &desktop::ImportTrack::folder),
      field("source_identity", &desktop::ImportTrack::source_identity).or_default().skip_none(),
      field("preferred", &desktop::ImportTrack::preferred).or_default().skip_none(),
  };
};

template <>
struct base::json::Record<desktop::ImportList> {
  static constexpr std::string_view name = "ImportList";
  static constexpr auto fields = std::tuple{
      field("id", &desktop::ImportList::id),
      field("name", &desktop::ImportList::name),
      field("created_at", &desktop::ImportList::created_at),
      field("min_folder_tracks", &desktop::ImportList::min_folder_tracks),
      field("source", &desktop::ImportList::source),
      field("description", &desktop::ImportList::description).skip_none(),
      field("tracks", &desktop::ImportList::tracks),
  };
};
