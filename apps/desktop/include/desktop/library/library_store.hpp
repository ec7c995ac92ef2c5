#pragma once
// The library database: one SQLite file ("library.sqlite3" in the data
// directory) of JSON records grouped into collections, the statements every
// collection reader and writer shares, and the loading of the stores at
// start-up.
//
// Every operation opens its own connection and closes it before it returns;
// SQLite's locking (WAL, busy timeout 5 s) is the only coordination at the
// database. One more connection per database stays open and idle, so that
// the log and its index outlive each operation.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"

namespace desktop {

// A whole-list record in its stored form: every field, keys in byte order.
template <class T>
std::string to_stored_json(const T& record) {
  return base::json::to_string_sorted(base::json::to_value(record));
}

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

inline constexpr std::chrono::milliseconds kLibraryBusyTimeout{5000};

// Creates the data directory (and parents) and opens or creates the database
// in it, with the busy timeout and the WAL / synchronous FULL / foreign keys
// pragmas.
base::Result<base::sqlite::Connection> open_library_db(const std::filesystem::path& data_dir,
                                                       std::chrono::milliseconds busy_timeout = kLibraryBusyTimeout);
// Closes the idle connections kept open beside the operations' own, so that
// the last operation's close folds the log into the database; at the end.
void close_kept_library_connections();
base::Result<std::uint32_t> read_library_version(base::sqlite::Connection& db);
// Fails when the row exists (primary key) or the payload is not JSON (check).
base::Result<void> insert_library_row(base::sqlite::Connection& db, std::string_view collection,
                                      std::string_view row_key, std::int64_t ordinal, std::string_view payload);
// Raises the revision by `steps` (a commit that carries several changes
// counts each of them).
base::Result<void> bump_collection_revision(base::sqlite::Connection& db, std::string_view collection,
                                            std::int64_t steps = 1);
// The collection's revision; none while it has no revision row. A value that
// is not an integer fails with the database layer's text.
base::Result<std::optional<std::int64_t>> read_collection_revision(base::sqlite::Connection& db,
                                                                   std::string_view collection);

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

// Whole-collection rewrite: the rows become one per payload keyed by its
// position (rows that hold it already are kept), revision raised by `steps`,
// one transaction. Refuses a database not at the version: "Unsupported library schema".
base::Result<void> rewrite_collection(const std::filesystem::path& data_dir, std::string_view collection,
                                      std::span<const std::string> payloads, std::int64_t steps = 1);

// Row upsert: a new key takes the next ordinal, an existing key keeps its
// ordinal; revision bumped. No version test. Gives the revision it leaves.
base::Result<std::int64_t> upsert_library_row(const std::filesystem::path& data_dir, std::string_view collection,
                                              std::string_view row_key, std::string_view payload);
// Row delete; the revision is bumped whether or not a row matched. Gives the
// revision it leaves.
base::Result<std::int64_t> delete_library_row(const std::filesystem::path& data_dir, std::string_view collection,
                                              std::string_view row_key);

// A collection as one read saw it: its revision (0 while it has no revision
// row) and, unless the revision was the one the caller knew, its rows (key and
// payload) in list order.
struct CollectionRead {
  std::int64_t revision = 0;
  std::optional<std::vector<std::pair<std::string, std::string>>> rows;  // none: still the known revision
};
// Refuses a database not at the current version with "Library migration required".
base::Result<CollectionRead> read_collection_unless(const std::filesystem::path& data_dir,
                                                    std::string_view collection,
                                                    std::optional<std::int64_t> known_revision);
// Row read; none when there is no such row. No version test.
base::Result<std::optional<std::string>> read_library_row(const std::filesystem::path& data_dir,
                                                          std::string_view collection, std::string_view row_key);

// Payloads read as a list of T: parsed, gathered into one array and read
// element by element; the first failure ends the read.
template <class T, class Texts>
base::Result<std::vector<T>> parse_collection(const Texts& payloads) {
  base::json::Array values;
  values.reserve(payloads.size());
  for (const auto& text : payloads) {
    auto value = base::json::parse(text);
    if (!value) return base::fail(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return base::json::from_value<std::vector<T>>(base::json::Value(std::move(values)));
}

// Reads a collection as a list of T, as parse_collection reads its payloads.
template <class T>
base::Result<std::vector<T>> load_collection(const std::filesystem::path& data_dir, std::string_view collection) {
  auto payloads = read_collection_payloads(data_dir, collection);
  if (!payloads) return base::fail(std::move(payloads.error()));
  return parse_collection<T>(*payloads);
}

// Rewrites a whole-list collection from records in their stored form.
template <class T>
base::Result<void> save_collection(const std::filesystem::path& data_dir, std::string_view collection,
                                   std::span<const T> records, std::int64_t steps = 1) {
  std::vector<std::string> payloads;
  payloads.reserve(records.size());
  for (const T& record : records) payloads.push_back(to_stored_json(record));
  return rewrite_collection(data_dir, collection, payloads, steps);
}

// Rewrites the collection a legacy file's path names: its file name is the
// collection ("Invalid library collection" when it has none or it is not
// UTF-8), its folder the data directory ("Invalid library path" without one).
template <class T>
base::Result<void> save_collection_at(const std::filesystem::path& legacy_path, std::span<const T> records,
                                      std::int64_t steps = 1) {
  const std::string collection = legacy_path.filename().string();
  if (collection.empty() || !base::text::is_valid_utf8(collection)) return base::fail("Invalid library collection");
  if (!legacy_path.has_parent_path()) return base::fail("Invalid library path");
  return save_collection<T>(legacy_path.parent_path(), collection, records, steps);
}

// Migrates the database and fills the blacklist, likes and playlist stores,
// in that order; the first failure ends it with its text.
base::Result<void> load_library_stores(const std::filesystem::path& data_dir);

}  // namespace desktop
