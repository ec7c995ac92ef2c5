#include "desktop/library/listen_log.hpp"

#include <optional>
#include <utility>

#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "desktop/library/library_store.hpp"

namespace desktop {

namespace fs = std::filesystem;
using base::sqlite::Connection;
using base::sqlite::Transaction;

ListenLogSlot& listen_log_slot() {
  static ListenLogSlot* slot = new ListenLogSlot();
  return *slot;
}

bool set_listen_log(ListenLogStore store, ListenLogSlot& slot) {
  return slot.set(std::make_unique<base::Mutex<ListenLogStore>>(std::move(store)));
}

// ---- reading ----

namespace {

// The folder of the log's database; the lock is held only for the copy.
std::optional<fs::path> log_folder(ListenLogSlot& slot) {
  auto* log = store_of(slot);
  if (!log) return std::nullopt;
  // A holder that failed left nothing half-written in memory: read on.
  return log->lock_ignoring_poison()->listens_path.parent_path();
}

std::uint64_t revision_of(const base::Result<std::optional<std::int64_t>>& revision) {
  if (!revision || !*revision || **revision < 0) return 0;
  return static_cast<std::uint64_t>(**revision);
}

// The records of the collection in stored order, and its revision, in one
// read transaction. A failure of the database ends the read; a row that is
// no record is reported and passed over, so one damaged row does not hide
// the rest of the log.
base::Result<ListensSnapshot> read_listen_rows(const fs::path& data_dir) {
  auto db = open_library_db(data_dir);
  if (!db) return base::fail(std::move(db.error()));
  auto tx = Transaction::begin(*db);
  if (!tx) return base::fail(std::move(tx.error()));
  auto version = read_library_version(*db);
  if (!version) return base::fail(std::move(version.error()));
  if (*version != kLibrarySchemaVersion) return base::fail(std::string(kMigrationRequired));
  auto revision = read_collection_revision(*db, kListensCollection);
  if (!revision) return base::fail(std::move(revision.error()));
  ListensSnapshot snapshot;
  snapshot.revision = revision_of(revision);
  auto read = db->for_each(
      "SELECT row_key, payload FROM library_rows WHERE collection=?1 ORDER BY ordinal,row_key",
      [&](const base::sqlite::Row& row) -> base::Result<void> {
        auto payload = row.get<std::string>(1);
        auto record = payload ? base::json::from_str<Record>(*payload) : base::fail(std::move(payload.error()));
        if (record) {
          snapshot.records.push_back(std::move(*record));
        } else {
          base::log("[listens] ", "skipping listen {}: {}", base::text::from_utf8_lossy(row.text(0)), record.error());
        }
        return base::ok();
      },
      kListensCollection);
  if (!read) return base::fail(std::move(read.error()));
  return snapshot;
}

// Outside the lock: the database keeps a read and a stored batch apart, and
// a read of a long log would hold up the engine's next batch.
base::Result<ListensSnapshot> read_listen_snapshot(ListenLogSlot& slot) {
  auto folder = log_folder(slot);
  if (!folder) return ListensSnapshot{};
  return read_listen_rows(*folder);
}

}  // namespace

base::Result<std::vector<Record>> read_listen_log(ListenLogSlot& slot) {
  auto snapshot = read_listen_snapshot(slot);
  if (!snapshot) return base::fail(std::move(snapshot.error()));
  return std::move(snapshot->records);
}

ListensSnapshot snapshot_listens(ListenLogSlot& slot) {
  auto snapshot = read_listen_snapshot(slot);
  if (!snapshot) {
    base::log("[listens] ", "{}", snapshot.error());
    return {};
  }
  return std::move(*snapshot);
}

std::vector<Record> read_listens(ListenLogSlot& slot) { return snapshot_listens(slot).records; }

std::uint64_t listens_revision(ListenLogSlot& slot) {
  auto folder = log_folder(slot);
  if (!folder) return 0;
  auto db = open_library_db(*folder);
  if (!db) return 0;
  return revision_of(read_collection_revision(*db, kListensCollection));
}

// ---- storing ----

base::Result<void> store_listen_records(const ListenLogStore& store, std::span<const Record> records,
                                        std::chrono::milliseconds busy_timeout, std::optional<ListenLogTail>* tail) {
  std::optional<ListenLogTail> known;
  if (tail) known = std::exchange(*tail, std::nullopt);
  auto db = open_library_db(store.listens_path.parent_path(), busy_timeout);
  if (!db) return base::fail(std::move(db.error()));
  auto tx = Transaction::begin(*db);
  if (!tx) return base::fail(std::move(tx.error()));
  // The revision goes first: as the transaction's first write it takes the
  // write lock (waiting out other writers), so neither it nor the last
  // ordinal can move before the commit.
  if (auto r = bump_collection_revision(*db, kListensCollection); !r) return r;
  auto revision = read_collection_revision(*db, kListensCollection);
  if (!revision) return base::fail(std::move(revision.error()));
  std::int64_t ordinal = 0;
  if (known && *revision && known->revision == **revision - 1) {
    ordinal = known->next_ordinal;
  } else {
    // The collection's last place has no index to find it by: a scan of the
    // whole log, done once and not once per row.
    auto next = db->query_one(
        "SELECT COALESCE(MAX(ordinal)+1,0) FROM library_rows WHERE collection=?1",
        [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); }, kListensCollection);
    if (!next) return base::fail(std::move(next.error()));
    ordinal = next->value_or(0);
  }
  auto insert = db->prepare(
      "INSERT OR IGNORE INTO library_rows(collection,row_key,ordinal,payload) VALUES(?1,?2,?3,?4)");
  if (!insert) return base::fail(std::move(insert.error()));
  for (const Record& record : records) {
    if (auto b = insert->bind_all(kListensCollection, record.id, ordinal, base::json::to_string(record)); !b) return b;
    auto changed = insert->execute();
    if (!changed) return base::fail(std::move(changed.error()));
    // An id that has its row already leaves it, and takes no place.
    if (*changed > 0) ++ordinal;
  }
  if (auto r = tx->commit(); !r) return r;
  if (tail && *revision) *tail = ListenLogTail{**revision, ordinal};
  return base::ok();
}

ListensSummary summarize_listens(const std::vector<Record>& records) {
  ListensSummary summary;
  std::uint64_t listened_ms = 0;
  for (const Record& record : records) {
    ++summary.sessions;
    if (record.reason == "skip") ++summary.skipped;
    else if (record.reason == "finished") ++summary.finished;
    else ++summary.switched;
    listened_ms += record.listened_ms;
  }
  summary.listened_hours = static_cast<double>(listened_ms) / 3600000.0;
  return summary;
}

base::Result<ListensSummary> listens_summary(ListenLogSlot& slot) {
  auto records = read_listen_log(slot);
  if (!records) return base::fail(std::move(records.error()));
  return summarize_listens(*records);
}

}  // namespace desktop
