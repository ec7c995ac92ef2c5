/*
 * Drives the SQLite wrapper against a real database file and pins down both its results and its
 * exact error texts. The fixture opens one connection on a new database for each test, and some
 * tests open a second one on the same file to act as a rival writer or a long reader. Results come
 * in layers: the outer one tells whether the call worked, and for query_one an inner optional
 * tells whether there was a row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "temp_dir.hpp"

namespace {

using namespace base::sqlite;
using namespace std::chrono_literals;

// "ok", or the error text of a checked read.
template <class T>
std::string err(const base::Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

class SqliteTest : public ::testing::Test {
 protected:
  // The connection is opened here and not in a constructor because ASSERT macros return from the
  // enclosing function, which a constructor does not allow.
  void SetUp() override {
    auto c = Connection::open(db_path());
    ASSERT_TRUE(c) << c.error();
    conn_.emplace(std::move(*c));
    // The write-ahead journal is a lasting property of the database file, so connections opened
    // later use it too. The tests on concurrent readers and on checkpoints depend on it.
    ASSERT_TRUE(conn().exec("PRAGMA journal_mode=WAL; CREATE TABLE rows(id TEXT PRIMARY KEY, n INTEGER, "
                            "x REAL, b BLOB);"));
  }
  std::filesystem::path db_path() const { return dir_ / "test.sqlite3"; }
  Connection& conn() { return *conn_; }
  // Returns -1 when the query fails or gives no row, a value that no real count can equal, so the
  // caller's comparison fails as well.
  std::int64_t count_rows() {
    auto n = conn().query_one("SELECT count(*) FROM rows", [](const Row& r) { return r.get<std::int64_t>(0); });
    EXPECT_TRUE(n);
    return n && *n ? **n : -1;
  }

  // Declared before conn_ so that it is destroyed after it: the connection closes its files before
  // the folder is removed.
  base::testing::TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(SqliteTest, ConstraintFailureCarriesSqliteText) {
  ASSERT_TRUE(conn().execute("INSERT INTO rows(id) VALUES(?1)", "a"));
  // The same key a second time violates the primary key, which SQLite reports as a UNIQUE failure
  // on the column.
  auto again = conn().execute("INSERT INTO rows(id) VALUES(?1)", "a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "UNIQUE constraint failed: rows.id");

  auto bad = conn().prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");
}

TEST_F(SqliteTest, BoundValuesReadBackUnchanged) {
  // Quotes, a NUL and Cyrillic travel as data.
  const std::string text = std::string("Кино'); DROP TABLE rows; --\0end", 35);
  const std::vector<std::uint8_t> bytes = {0, 1, 0xFF};
  // The text has to be bound with its length: 8 bytes of Cyrillic, 23 of SQL, the NUL and 3
  // letters make 35, and a bind that stopped at the NUL would lose the last word.
  ASSERT_TRUE(conn().execute("INSERT INTO rows(id,n,x,b) VALUES(?1,?2,?3,?4)", text,
                             std::int64_t{INT64_MIN}, 0.1, bytes));
  // An empty optional and nullptr are two ways to bind NULL; the empty vector next to them must
  // not become a third.
  ASSERT_TRUE(conn().execute("INSERT INTO rows(id,n,x,b) VALUES(?1,?2,?3,?4)", "empty",
                             std::optional<int>(), nullptr, std::vector<std::uint8_t>{}));

  struct Read {
    std::string id;
    std::optional<std::int64_t> n;
    std::optional<double> x;
    std::optional<std::vector<std::uint8_t>> b;
  };
  std::vector<Read> seen;
  // Ordering by rowid gives the rows in the order of insertion, so seen[0] is the row with the
  // hostile text and seen[1] the one with the empty values.
  auto r = conn().for_each("SELECT id,n,x,b FROM rows ORDER BY rowid", [&](const Row& row) -> base::Result<void> {
    auto id = row.get<std::string>(0);
    auto n = row.get<std::optional<std::int64_t>>(1);
    auto x = row.get<std::optional<double>>(2);
    auto b = row.get<std::optional<std::vector<std::uint8_t>>>(3);
    // These tests look at the outer results only. A NULL column converts successfully to an empty
    // optional and does not count as a failure.
    if (!id || !n || !x || !b) return base::fail("conversion failed");
    seen.push_back({*id, *n, *x, *b});
    return base::ok();
  });
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, text);
  EXPECT_EQ(seen[0].n, INT64_MIN);
  EXPECT_EQ(seen[0].x, 0.1);
  EXPECT_EQ(seen[0].b, bytes);
  EXPECT_EQ(seen[1].n, std::nullopt);
  EXPECT_EQ(seen[1].x, std::nullopt);
  // An empty blob stays a blob, not NULL.
  EXPECT_EQ(seen[1].b, std::vector<std::uint8_t>{});
  EXPECT_EQ(count_rows(), 2);
}

TEST_F(SqliteTest, CheckedColumnsNameTheMismatch) {
  // The two rows hold the values that the cases need: -1 lies below the range of uint32_t,
  // 4294967296 is one above its maximum, and the byte FF is not valid UTF-8. Column x is left NULL
  // in both.
  ASSERT_TRUE(conn().execute("INSERT INTO rows(id,n) VALUES(?1,?2)", "k", -1));
  ASSERT_TRUE(conn().execute("INSERT INTO rows(id,n) VALUES(?1,?2)", std::string_view("\xff"), 4294967296LL));
  struct Case {
    const char* sql;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    std::string (*read)(const Row&);
    const char* error;
  };
  const Case cases[] = {
      {"SELECT id FROM rows WHERE id='k'", [](const Row& r) { return err(r.get<std::int64_t>(0)); },
       "Invalid column type Text at index: 0, name: id"},
      {"SELECT n FROM rows WHERE id='k'", [](const Row& r) { return err(r.get<std::string>(0)); },
       "Invalid column type Integer at index: 0, name: n"},
      {"SELECT n FROM rows WHERE id='k'", [](const Row& r) { return err(r.get<std::uint32_t>(0)); },
       "Integer -1 out of range at index 0"},
      {"SELECT n FROM rows WHERE n>0", [](const Row& r) { return err(r.get<std::uint32_t>(0)); },
       "Integer 4294967296 out of range at index 0"},
      {"SELECT x FROM rows WHERE id='k'", [](const Row& r) { return err(r.get<double>(0)); },
       "Invalid column type Null at index: 0, name: x"},
      {"SELECT id FROM rows WHERE n>0", [](const Row& r) { return err(r.get<std::string>(0)); },
       "Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from index 0"},
      {"SELECT n FROM rows WHERE id='k'", [](const Row& r) { return err(r.get<double>(0)); }, "ok"},
  };
  for (const auto& c : cases) {
    // The reader hands back the conversion error as an ordinary string, so the query itself
    // succeeds and a failure of the SQL cannot be mistaken for the expected mismatch.
    auto got = conn().query_one(c.sql, [&](const Row& r) -> base::Result<std::string> { return c.read(r); });
    ASSERT_TRUE(got && *got) << c.sql;
    EXPECT_EQ(**got, c.error) << c.sql;
  }
  auto none = conn().query_one("SELECT n FROM rows WHERE id=?1", [](const Row& r) { return r.get<int>(0); },
                               "missing");
  // Finding no row is a success with an empty optional, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    // Nothing commits this transaction, so leaving the block destroys tx and must undo the insert
    // and return the connection to autocommit.
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn().execute("INSERT INTO rows(id) VALUES('dropped')"));
    EXPECT_FALSE(conn().is_autocommit());
  }
  EXPECT_TRUE(conn().is_autocommit());
  EXPECT_EQ(count_rows(), 0);

  {
    auto tx = Transaction::begin(conn(), TransactionKind::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn().execute("INSERT INTO rows(id) VALUES('kept')"));
    // A failing statement inside does not end the transaction by itself.
    EXPECT_FALSE(conn().execute("INSERT INTO rows(id) VALUES('kept')"));
    ASSERT_TRUE(tx->commit());
    // The first commit ended the transaction, so a second has nothing to commit and reports
    // failure. Leaving the block afterwards must not undo the row.
    EXPECT_FALSE(tx->commit());
  }
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(SqliteTest, SecondWriterIsRefusedAfterTheBusyTimeout) {
  auto other = Connection::open(db_path());
  ASSERT_TRUE(other);
  // A short timeout keeps the test quick: the refused writer waits for about this long before it
  // gives up.
  ASSERT_TRUE(other->set_busy_timeout(20ms));

  // An immediate transaction takes the write lock when it begins, so the conflict shows up at the
  // rival's begin and not at its first write.
  auto holder = Transaction::begin(conn(), TransactionKind::Immediate);
  ASSERT_TRUE(holder);
  auto refused = Transaction::begin(*other, TransactionKind::Immediate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "database is locked");
  // Readers are not blocked by a write-ahead-journal writer.
  auto read = other->query_one("SELECT count(*) FROM rows", [](const Row& r) { return r.get<int>(0); });
  EXPECT_TRUE(read);

  ASSERT_TRUE(holder->commit());
  // The same connection succeeds once the lock is free, so the refusal left it usable.
  auto later = Transaction::begin(*other, TransactionKind::Immediate);
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(later->commit());
}

// After a checkpoint the database file alone holds every commit: a copy of
// it without its log reads them all. A reader still inside a snapshot keeps
// the log from being emptied, and says so.
TEST_F(SqliteTest, ACheckpointFoldsTheLogIntoTheFileUnlessAReaderHoldsIt) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn().execute("INSERT INTO rows(id) VALUES(?1)", std::to_string(i)));
  const auto wal = std::filesystem::path(db_path().string() + "-wal");
  // The log must hold something before the checkpoint, or finding it empty later would prove
  // nothing.
  ASSERT_GT(std::filesystem::file_size(wal), 0u);

  auto reader = Connection::open(db_path());
  ASSERT_TRUE(reader);
  auto snapshot = Transaction::begin(*reader);
  ASSERT_TRUE(snapshot);
  // The read makes sure that the transaction really holds a snapshot, which a begin alone need not
  // do. The row inserted next is newer than that snapshot.
  ASSERT_TRUE(reader->query_one("SELECT count(*) FROM rows", [](const Row& r) { return r.get<int>(0); }));
  ASSERT_TRUE(conn().execute("INSERT INTO rows(id) VALUES('3')"));
  EXPECT_EQ(err(conn().checkpoint()), "the write-ahead log is still in use by another connection");
  ASSERT_TRUE(snapshot->rollback());

  EXPECT_EQ(err(conn().checkpoint()), "ok");
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  const auto alone = dir_ / "copy.sqlite3";
  // Only the main file is copied. The count of 4 is the three rows from the loop and the one
  // written while the reader was open.
  std::filesystem::copy_file(db_path(), alone);
  auto copy = Connection::open(alone, OpenMode::ReadOnly);
  ASSERT_TRUE(copy) << copy.error();
  auto n = copy->query_one("SELECT count(*) FROM rows", [](const Row& r) { return r.get<std::int64_t>(0); });
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(**n, 4);
}

TEST_F(SqliteTest, UserVersionIsReadAsUnsigned) {
  auto v = conn().user_version();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 0u);
  ASSERT_TRUE(conn().set_user_version(2));
  EXPECT_EQ(conn().user_version(), 2u);
  // SQLite stores the user version as a signed 32-bit number, so -1 is written without complaint
  // and is refused only when read back as unsigned.
  ASSERT_TRUE(conn().set_user_version(-1));
  auto negative = conn().user_version();
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error(), "Integer -1 out of range at index 0");
}

TEST_F(SqliteTest, OpenModes) {
  auto missing = Connection::open(dir_ / "absent.sqlite3", OpenMode::ReadWrite);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "unable to open database file");
  // A failed open must not leave a new empty file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.sqlite3"));

  auto ro = Connection::open(db_path(), OpenMode::ReadOnly);
  ASSERT_TRUE(ro);
  auto write = ro->execute("INSERT INTO rows(id) VALUES('x')");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "attempt to write a readonly database");
}

TEST_F(SqliteTest, ForEachStopsAtTheFirstFailure) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(conn().execute("INSERT INTO rows(id) VALUES(?1)", id));
  int calls = 0;
  auto r = conn().for_each("SELECT id FROM rows", [&](const Row&) -> base::Result<void> {
    // The second of three rows fails, so a count of 2 shows that the third was not visited, and
    // the callback's own text must come back as the error.
    if (++calls == 2) return base::fail("stop here");
    return base::ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stop here");
  EXPECT_EQ(calls, 2);
  // Two statements in one prepare would run only the first.
  EXPECT_FALSE(conn().prepare("SELECT 1; SELECT 2"));
}

}  // namespace
