// The library database: opening, the version rule, and the statement patterns
// every collection writer and reader shares. Each operation opens a connection
// of its own; SQLite's file locking keeps operations apart.
#include <fmt/format.h>

#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/uuid.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_migrate.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/library/playlists.hpp"
#include "desktop/library/written_rows.hpp"

namespace desktop {

namespace fs = std::filesystem;
using base::sqlite::Connection;
using base::sqlite::Transaction;
using base::sqlite::TransactionKind;

namespace {

// A new row goes to the end: with ordinals 0, 1 and 4 in the collection it gets 5, and in an empty
// one 0. A row that exists keeps its ordinal and only its payload changes, so saving again does
// not move it.
constexpr std::string_view kUpsertRow =
    "INSERT INTO library_rows(collection,row_key,ordinal,payload)\n"
    "        VALUES(?1,?2,COALESCE((SELECT MAX(ordinal)+1 FROM library_rows WHERE collection=?1),0),?3)\n"
    "        ON CONFLICT(collection,row_key) DO UPDATE SET payload=excluded.payload";

// Older and newer versions are refused alike; the caller chooses the text of the refusal.
base::Result<void> require_version(Connection& db, std::string_view refusal) {
  auto version = read_library_version(db);
  if (!version) return base::fail(std::move(version.error()));
  if (*version != kLibrarySchemaVersion) return base::fail(std::string(refusal));
  return base::ok();
}

// One idle connection kept open on each database the process uses. When the
// last connection of a WAL database closes, SQLite checkpoints the log and
// removes it with its index; the next operation then has to make and size a
// new index, which on a full disk fails every read with "disk I/O error", and
// costs every operation a checkpoint. With one kept, the index stays mapped.
// A process that goes through many folders (the tests) keeps the last few.
class KeptConnections {
 public:
  void keep(const fs::path& data_dir) {
    // The path is normalised as text only, so /d/./x and /d/x share one connection, while a
    // symbolic link to the same folder counts as another.
    std::string key = data_dir.lexically_normal().string();
    std::lock_guard held(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->first != key) continue;
      // Moves the entry to the front without reopening it. The list thus runs from the most to the
      // least recently used folder.
      kept_.splice(kept_.begin(), kept_, it);
      return;
    }
    auto db = Connection::open(data_dir / kLibraryFile, base::sqlite::OpenMode::ReadWrite);
    // A first read maps the index; without a kept connection operations go
    // on as before.
    if (!db || !db->user_version()) return;
    kept_.emplace_front(std::move(key), std::move(*db));
    // With four folders kept, a fifth goes in at the front and the one unused for longest is
    // closed.
    if (kept_.size() > kMaxKept) kept_.pop_back();
  }

  // Each kept connection folds the journal into its database file first,
  // so that the file alone holds every commit once the program has ended
  // (closing the last connection does so too, but another one may be open).
  void close_all() {
    // The lock is held throughout, so an operation that opens the database meanwhile waits in keep
    // until the list has been emptied.
    std::lock_guard held(mutex_);
    for (auto& [dir, db] : kept_) {
      // The wait is bounded per connection, so a busy database holds up the end of the program
      // only briefly.
      auto folded = db.set_busy_timeout(kCheckpointWait);
      if (folded) folded = db.checkpoint();
      // Commits are not lost here: they stay in the journal, which SQLite reads together with the
      // database file at the next open.
      if (!folded) {
        base::log("[library] ", "the journal of {} stays beside it: {}", (fs::path(dir) / kLibraryFile).string(),
                  folded.error());
      }
    }
    kept_.clear();
  }

 private:
  static constexpr std::size_t kMaxKept = 4;
  static constexpr std::chrono::milliseconds kCheckpointWait{500};
  std::mutex mutex_;
  std::list<std::pair<std::string, Connection>> kept_;
};

KeptConnections& kept_connections() {
  static auto* kept = new KeptConnections();  // operations may run to the process's end
  return *kept;
}

}  // namespace

// Opens a connection that belongs to the caller, creating the folder if needed, and makes sure a
// second one is kept for the same folder. The version is not checked here; callers that depend on
// the layout do that themselves.
base::Result<Connection> open_library_db(const fs::path& data_dir, std::chrono::milliseconds busy_timeout) {
  if (auto made = base::create_dirs(data_dir); !made) return base::fail(std::move(made.error()));
  auto db = Connection::open(data_dir / kLibraryFile);
  if (!db) return db;
  if (auto r = db->set_busy_timeout(busy_timeout); !r) return base::fail(std::move(r.error()));
  // The journal mode is stored in the database file, but the other two settings belong to the
  // connection and must be made on each one opened.
  if (auto r = db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"); !r) {
    return base::fail(std::move(r.error()));
  }
  // Comes after the switch to WAL, so the kept connection opens a database that already has its
  // journal.
  kept_connections().keep(data_dir);
  return db;
}

// Meant for the end of the program. An operation that runs later still works, but its
// open_library_db puts a kept connection back.
void close_kept_library_connections() { kept_connections().close_all(); }

// SQLite reports 0 for a database whose version was never set, so a new file reads as version 0
// and not as an error.
base::Result<std::uint32_t> read_library_version(Connection& db) {
  auto version = db.query_one("PRAGMA user_version", [](const base::sqlite::Row& row) {
    return row.get<std::uint32_t>(0);
  });
  if (!version) return base::fail(std::move(version.error()));
  return version->value_or(0);
}

// A plain insert: a row_key already in the collection makes it fail instead of replacing the row.
// It opens no transaction, so grouping it with other writes is up to the caller.
base::Result<void> insert_library_row(Connection& db, std::string_view collection, std::string_view row_key,
                                      std::int64_t ordinal, std::string_view payload) {
  auto r = db.execute("INSERT INTO library_rows VALUES(?1,?2,?3,?4)", collection, row_key, ordinal, payload);
  if (!r) return base::fail(std::move(r.error()));
  return base::ok();
}

// The first bump stores `steps` itself and later ones add to it: 1 and then 3 leave revision 4. It
// belongs in the same transaction as the rows it stands for; otherwise a reader could see new rows
// under the old revision.
base::Result<void> bump_collection_revision(Connection& db, std::string_view collection, std::int64_t steps) {
  auto r = db.execute(
      "INSERT INTO library_revisions VALUES(?1,?2) ON CONFLICT(collection) DO UPDATE SET revision=revision+?2",
      collection, steps);
  if (!r) return base::fail(std::move(r.error()));
  return base::ok();
}

// Empty for a collection that has never been bumped. Callers that need a number take that as 0.
base::Result<std::optional<std::int64_t>> read_collection_revision(Connection& db, std::string_view collection) {
  return db.query_one(
      "SELECT revision FROM library_revisions WHERE collection=?1",
      [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); }, collection);
}

// Looks the source key up and creates a recording only if there is none. Title and artist are used
// just for a new recording; an existing one keeps what it has. The caller must hold a write
// transaction, both for the two inserts to stand or fall together and to keep another writer out
// between lookup and insert.
base::Result<base::Uuid> recording_id_for_source(Connection& db, std::string_view source_key,
                                                 std::string_view title, std::string_view artist) {
  auto stored = db.query_one(
      "SELECT recording_id FROM source_recordings WHERE source_key=?1",
      [](const base::sqlite::Row& row) { return row.get<std::string>(0); }, source_key);
  if (!stored) return base::fail(std::move(stored.error()));
  if (*stored) return base::Uuid::parse(**stored);
  base::Uuid id = base::Uuid::new_v4();
  std::string text = id.to_string();
  // The recording goes in before the row that refers to its id.
  if (auto r = db.execute("INSERT INTO recordings(id,title,artist) VALUES(?1,?2,?3)", text, title, artist); !r) {
    return base::fail(std::move(r.error()));
  }
  if (auto r = db.execute("INSERT INTO source_recordings(source_key,recording_id) VALUES(?1,?2)", source_key, text);
      !r) {
    return base::fail(std::move(r.error()));
  }
  return id;
}

// Wraps recording_id_for_source in a connection and transaction of its own. An error on the way
// returns before the commit, so a recording without its source row is not left behind.
base::Result<base::Uuid> assign_recording_ids(const fs::path& data_dir, std::string_view source_key,
                                              std::string_view title, std::string_view artist) {
  auto db = open_library_db(data_dir);
  if (!db) return base::fail(std::move(db.error()));
  if (auto r = require_version(*db, kMigrationRequired); !r) return base::fail(std::move(r.error()));
  // Immediate: the write lock is held before the lookup, so two get-or-creates
  // of one key run one after the other and the second finds the first's row.
  auto tx = Transaction::begin(*db, TransactionKind::Immediate);
  if (!tx) return base::fail(std::move(tx.error()));
  auto id = recording_id_for_source(*db, source_key, title, artist);
  if (!id) return id;
  if (auto r = tx->commit(); !r) return base::fail(std::move(r.error()));
  return id;
}

// If a key has files of several types, the order of kStoredAudioExtensions decides which is
// returned.
std::optional<fs::path> find_stored_audio_file(const fs::path& folder, std::string_view key) {
  for (std::string_view ext : kStoredAudioExtensions) {
    fs::path candidate = folder / fmt::format("{}.{}", key, ext);
    std::error_code ec;
    // An empty file is what a download cut short leaves: no audio.
    if (fs::is_regular_file(candidate, ec) && fs::file_size(candidate, ec) > 0 && !ec) return candidate;
  }
  return std::nullopt;
}

// Returns the payloads in list order, with row_key settling equal ordinals. Keys compare as text,
// so "10" comes before "2" in such a tie. A row that cannot be read fails the whole call rather
// than giving a shortened list.
base::Result<std::vector<std::string>> read_collection_payloads(const fs::path& data_dir,
                                                                std::string_view collection) {
  auto db = open_library_db(data_dir);
  if (!db) return base::fail(std::move(db.error()));
  if (auto r = require_version(*db, kMigrationRequired); !r) return base::fail(std::move(r.error()));
  std::vector<std::string> payloads;
  auto r = db->for_each(
      "SELECT payload FROM library_rows WHERE collection=?1 ORDER BY ordinal,row_key",
      [&](const base::sqlite::Row& row) -> base::Result<void> {
        auto text = row.get<std::string>(0);
        if (!text) return base::fail(std::move(text.error()));
        payloads.push_back(std::move(*text));
        return base::ok();
      },
      collection);
  if (!r) return base::fail(std::move(r.error()));
  return payloads;
}

namespace {

// Unlike kUpsertRow it also overwrites the ordinal, as write_collection_rows needs a row's key and
// ordinal to name the same position.
constexpr std::string_view kPutRow =
    "INSERT INTO library_rows VALUES(?1,?2,?3,?4)\n"
    "        ON CONFLICT(collection,row_key) DO UPDATE SET ordinal=excluded.ordinal, payload=excluded.payload";
constexpr std::string_view kDeleteRow = "DELETE FROM library_rows WHERE collection=?1 AND row_key=?2";

// One prepared statement run many times inside one transaction.
class RowStatement {
 public:
  static base::Result<RowStatement> prepare(Connection& db, std::string_view sql) {
    auto st = db.prepare(sql);
    if (!st) return base::fail(std::move(st.error()));
    return RowStatement(std::move(*st));
  }
  template <class... Args>
  base::Result<void> run(const Args&... args) {
    if (auto b = st_.bind_all(args...); !b) return b;
    auto r = st_.execute();
    if (!r) return base::fail(std::move(r.error()));
    return base::ok();
  }

 private:
  explicit RowStatement(base::sqlite::Statement st) : st_(std::move(st)) {}
  base::sqlite::Statement st_;
};

// What the database holds for one key, kept so that write_collection_rows can tell whether the row
// needs writing.
struct StoredRow {
  std::int64_t ordinal;
  std::string payload;
};

}  // namespace

// Makes the stored rows equal to a list of `size` payloads, with position i under key "i" and
// ordinal i. If the database is still at known_revision, only `changed` and the difference in
// length are written; otherwise every row is compared. known_size is the length stored at that
// revision, and `changed` must be in ascending order. The returned revision is the one to pass as
// known_revision next time.
base::Result<std::int64_t> write_collection_rows(const fs::path& data_dir, std::string_view collection,
                                                 std::size_t size,
                                                 const std::function<std::string(std::size_t)>& payload,
                                                 std::optional<std::int64_t> known_revision, std::size_t known_size,
                                                 std::span<const std::size_t> changed, std::int64_t steps) {
  auto db = open_library_db(data_dir);
  if (!db) return base::fail(std::move(db.error()));
  if (auto r = require_version(*db, kUnsupportedSchema); !r) return base::fail(std::move(r.error()));
  // Immediate: nobody writes between the revision read here and the commit.
  auto tx = Transaction::begin(*db, TransactionKind::Immediate);
  if (!tx) return base::fail(std::move(tx.error()));
  auto put = RowStatement::prepare(*db, kPutRow);
  if (!put) return base::fail(std::move(put.error()));
  auto drop = RowStatement::prepare(*db, kDeleteRow);
  if (!drop) return base::fail(std::move(drop.error()));
  auto put_at = [&](std::size_t i, const std::string& text) {
    return put->run(collection, std::to_string(i), static_cast<std::int64_t>(i), text);
  };

  // Read inside the write transaction, so the choice between the two ways below still holds at the
  // commit.
  auto stored_revision = read_collection_revision(*db, collection);
  if (!stored_revision) return base::fail(std::move(stored_revision.error()));
  // Both sides are optionals: a collection that was never bumped has no revision and does not
  // equal a known revision of 0, so it takes the full comparison.
  if (known_revision && *stored_revision == known_revision) {
    for (std::size_t i : changed) {
      // Stops at the first position outside both lengths; the loops below handle the rest. With
      // known_size 5, size 3 and changed {1, 4}, row 1 is written, 4 ends the loop, and rows 3 and
      // 4 are then deleted.
      if (i >= std::min(size, known_size)) break;
      if (auto r = put_at(i, payload(i)); !r) return base::fail(std::move(r.error()));
    }
    // At most one of these two loops does anything: growing from 3 to 5 adds rows 3 and 4, while
    // shrinking from 5 to 3 drops them.
    for (std::size_t i = known_size; i < size; ++i) {
      if (auto r = put_at(i, payload(i)); !r) return base::fail(std::move(r.error()));
    }
    for (std::size_t i = size; i < known_size; ++i) {
      if (auto r = drop->run(collection, std::to_string(i)); !r) return base::fail(std::move(r.error()));
    }
  } else {
    // Another writer may have changed any row, so the stored rows are loaded and compared one by
    // one. This costs a read of the whole collection but still writes only what differs.
    std::unordered_map<std::string, StoredRow> stored;
    auto read = db->for_each(
        "SELECT row_key, ordinal, payload FROM library_rows WHERE collection=?1",
        [&](const base::sqlite::Row& row) -> base::Result<void> {
          // The texts are copied because SQLite's column memory is good only until the next row is
          // fetched.
          stored.emplace(std::string(row.text(0)), StoredRow{row.int64(1), std::string(row.text(2))});
          return base::ok();
        },
        collection);
    if (!read) return base::fail(std::move(read.error()));
    for (std::size_t i = 0; i < size; ++i) {
      std::string text = payload(i);
      auto found = stored.find(std::to_string(i));
      // The ordinal counts as well as the payload: a row "2" with the right text but ordinal 7 is
      // written again.
      bool same = found != stored.end() && found->second.ordinal == static_cast<std::int64_t>(i) &&
                  found->second.payload == text;
      // Each position takes its row out of the map, so what remains after the loop belongs to no
      // position. It must follow the comparison, which still reads through `found`.
      if (found != stored.end()) stored.erase(found);
      if (same) continue;
      if (auto r = put_at(i, text); !r) return base::fail(std::move(r.error()));
    }
    // Leftovers are keys past the new end, such as "7" in a list of 5, and keys that are not
    // positions at all.
    for (const auto& [key, row] : stored) {
      if (auto r = drop->run(collection, key); !r) return base::fail(std::move(r.error()));
    }
  }
  // The revision moves even if no row differed, so a reader holding the old one will load the rows
  // again.
  if (auto r = bump_collection_revision(*db, collection, steps); !r) return base::fail(std::move(r.error()));
  // Read before the commit, while the write lock is held, so it is the revision of this write and
  // not of a later one.
  auto revision = read_collection_revision(*db, collection);
  if (!revision) return base::fail(std::move(revision.error()));
  if (auto r = tx->commit(); !r) return base::fail(std::move(r.error()));
  return revision->value_or(0);
}

// Gives every caller the same object for one folder and collection. The lock covers only finding
// and creating the entry, not what callers do with the object afterwards.
WrittenList& written_list(const fs::path& data_dir, std::string_view collection) {
  static std::mutex lock;
  // Entries are never removed, so the references stay valid; a process
  // writes few databases.
  static std::map<std::pair<std::string, std::string>, std::unique_ptr<WrittenList>> lists;
  std::lock_guard held(lock);
  auto& entry = lists[{data_dir.lexically_normal().string(), std::string(collection)}];
  // operator[] leaves a null pointer for a new pair; it is filled here while the lock is still
  // held, so two first callers get the same object.
  if (!entry) entry = std::make_unique<WrittenList>();
  return *entry;
}

// With no known revision the full comparison is made, so equal rows are left alone even here. An
// empty span deletes all rows of the collection.
base::Result<void> rewrite_collection(const fs::path& data_dir, std::string_view collection,
                                      std::span<const std::string> payloads, std::int64_t steps) {
  auto revision = write_collection_rows(
      data_dir, collection, payloads.size(), [&](std::size_t i) { return payloads[i]; }, std::nullopt, 0, {}, steps);
  if (!revision) return base::fail(std::move(revision.error()));
  return base::ok();
}

namespace {

// Runs one row statement and the revision bump in one transaction; the
// revision it leaves.
template <class... Args>
base::Result<std::int64_t> change_library_row(const fs::path& data_dir, std::string_view collection,
                                              std::string_view sql, const Args&... args) {
  auto db = open_library_db(data_dir);
  if (!db) return base::fail(std::move(db.error()));
  auto tx = Transaction::begin(*db);
  if (!tx) return base::fail(std::move(tx.error()));
  // If this or the bump fails, the function returns before the commit, so a row does not change
  // without its revision.
  if (auto r = db->execute(sql, args...); !r) return base::fail(std::move(r.error()));
  if (auto r = bump_collection_revision(*db, collection); !r) return base::fail(std::move(r.error()));
  auto revision = read_collection_revision(*db, collection);
  if (!revision) return base::fail(std::move(revision.error()));
  if (auto r = tx->commit(); !r) return base::fail(std::move(r.error()));
  return revision->value_or(0);
}

}  // namespace

base::Result<std::int64_t> upsert_library_row(const fs::path& data_dir, std::string_view collection,
                                              std::string_view row_key, std::string_view payload) {
  return change_library_row(data_dir, collection, kUpsertRow, collection, row_key, payload);
}

// A key that is not there is no error, and the revision still goes up. The other rows keep their
// ordinals, so a gap may remain; readers only sort by them.
base::Result<std::int64_t> delete_library_row(const fs::path& data_dir, std::string_view collection,
                                              std::string_view row_key) {
  return change_library_row(data_dir, collection, kDeleteRow, collection, row_key);
}

// Lets a caller with a cached copy skip the rows: if the revision is still the one it knows, only
// the revision comes back and `rows` is left as it was initialised.
base::Result<CollectionRead> read_collection_unless(const fs::path& data_dir, std::string_view collection,
                                                    std::optional<std::int64_t> known_revision) {
  auto db = open_library_db(data_dir);
  if (!db) return base::fail(std::move(db.error()));
  // One read transaction: the rows are the ones of the revision read.
  auto tx = Transaction::begin(*db);
  if (!tx) return base::fail(std::move(tx.error()));
  if (auto r = require_version(*db, kMigrationRequired); !r) return base::fail(std::move(r.error()));
  auto revision = read_collection_revision(*db, collection);
  if (!revision) return base::fail(std::move(revision.error()));
  CollectionRead read{.revision = revision->value_or(0)};
  // Without a known revision this is false and the rows are read. A collection never bumped counts
  // as revision 0, so a caller that knows 0 gets no rows.
  if (known_revision == read.revision) return read;
  std::vector<std::pair<std::string, std::string>> rows;
  auto r = db->for_each(
      "SELECT row_key, payload FROM library_rows WHERE collection=?1 ORDER BY ordinal,row_key",
      [&](const base::sqlite::Row& row) -> base::Result<void> {
        auto key = row.get<std::string>(0);
        if (!key) return base::fail(std::move(key.error()));
        auto text = row.get<std::string>(1);
        if (!text) return base::fail(std::move(text.error()));
        rows.emplace_back(std::move(*key), std::move(*text));
        return base::ok();
      },
      collection);
  if (!r) return base::fail(std::move(r.error()));
  // Filled only after the last row was read, so an empty collection that was read can be told from
  // one that was skipped.
  read.rows = std::move(rows);
  return read;
}

// An empty optional means there is no such row; collection and row_key together are unique, so
// there is at most one.
base::Result<std::optional<std::string>> read_library_row(const fs::path& data_dir, std::string_view collection,
                                                          std::string_view row_key) {
  auto db = open_library_db(data_dir);
  if (!db) return base::fail(std::move(db.error()));
  return db->query_one(
      "SELECT payload FROM library_rows WHERE collection=?1 AND row_key=?2",
      [](const base::sqlite::Row& row) { return row.get<std::string>(0); }, collection, row_key);
}

}  // namespace desktop

namespace desktop {

// Fills the in-memory stores from the database at `data_dir`. Migration has to come first, as the
// reads here refuse any version but the current one. The first failure ends the loading, and the
// stores set before it stay set.
base::Result<void> load_library_stores(const fs::path& data_dir) {
  if (auto r = migrate_library(data_dir); !r) return r;

  auto blocked = load_collection<Blocked>(data_dir, kBlacklistCollection);
  if (!blocked) return base::fail(std::move(blocked.error()));
  set_blacklist_store(BlacklistStore{data_dir / kBlacklistCollection, std::move(*blocked)});

  auto likes = load_collection<Liked>(data_dir, kLikesCollection);
  if (!likes) return base::fail(std::move(likes.error()));
  // Likes and plays share one cache, so both are loaded before it is set; a failure in either
  // leaves the cache as it was.
  auto plays = load_collection<PlayStat>(data_dir, kPlaysCollection);
  if (!plays) return base::fail(std::move(plays.error()));
  set_likes_cache(LikesCache{data_dir / kLikesCollection, data_dir / kPlaysCollection, std::move(*likes),
                             std::move(*plays)});

  // The covers folder is made before the playlist store is set, so the store is not put in place
  // without it.
  if (auto r = base::create_dirs(data_dir / "playlist_covers"); !r) return r;
  auto playlists = load_collection<Playlist>(data_dir, kPlaylistsCollection);
  if (!playlists) return base::fail(std::move(playlists.error()));
  set_playlist_store(PlaylistStore{data_dir, std::move(*playlists)});
  return base::ok();
}

}  // namespace desktop
