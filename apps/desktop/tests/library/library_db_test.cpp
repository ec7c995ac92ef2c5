// The library database: version rule, statement patterns, revisions,
// ordinals and recordings, on real SQLite files.
#include <gtest/gtest.h>

#include "desktop/library/library_store.hpp"
#include "library/library_test_support.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;

// Exercises the library store on real SQLite files in temporary folders, reading rows, ordinals
// and revisions back after each group of writes. The first tests build databases at version 0 or 1
// by hand to see which calls refuse them; the LibraryRows tests run on a folder that has been
// migrated first. Store calls take the data folder, while a few tests also write through a
// connection of their own to plant rows the store would not make. A successful write adds one to
// its collection's revision, and a failed one leaves both rows and revision alone.
TEST(LibraryDb, OpeningCreatesTheFolderAndAnEmptyDatabase) {
  base::testing::TempDir dir;
  const fs::path data = dir.path() / "a" / "b";
  auto db = open_library_db(data);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(fs::exists(data / "library.sqlite3"));
  EXPECT_EQ(*read_library_version(*db), 0u);
}

TEST(LibraryDb, VersionRuleRefusesOlderDatabasesBeforeWriting) {
  // Version 0 is a new file with no tables; version 1 has rows and revisions but no tables for
  // recordings.
  for (int version : {0, 1}) {
    SCOPED_TRACE(version);
    base::testing::TempDir dir;
    {
      // The inner block ends the set-up connection before the store calls open the same file.
      auto db = open_library_db(dir.path());
      ASSERT_TRUE(db);
      if (version == 1) {
        ASSERT_TRUE(db->exec("CREATE TABLE library_rows(collection TEXT NOT NULL, row_key TEXT NOT NULL, ordinal "
                             "INTEGER NOT NULL, payload TEXT NOT NULL, PRIMARY KEY(collection,row_key));"
                             "CREATE TABLE library_revisions(collection TEXT PRIMARY KEY, revision INTEGER NOT "
                             "NULL); PRAGMA user_version=1;"));
      }
    }
    EXPECT_EQ(err(read_collection_payloads(dir.path(), "likes.json")), "Library migration required");
    EXPECT_EQ(err(assign_recording_ids(dir.path(), "yt-a", "t", "a")), "Library migration required");
    // Even an empty list is refused, so the version test does not depend on there being records to
    // write.
    std::vector<std::string> none;
    EXPECT_EQ(err(rewrite_collection(dir.path(), "likes.json", none)), "Unsupported library schema");
    // Row writers do not test the version: at version 0 SQLite itself refuses.
    auto upsert = upsert_library_row(dir.path(), "offline", "k", "{}");
    if (version == 0) EXPECT_EQ(err(upsert), "no such table: library_rows");
    else EXPECT_EQ(err(upsert), "ok");
  }
}

class LibraryRows : public LibraryTest {};

TEST_F(LibraryRows, UpsertKeepsOrdinalsAndDeleteFreesTheHighest) {
  // Ordinals are given on first insert: a gets 0, b gets 1, and the third call replaces a's
  // payload but leaves it at 0. The three writes make revision 3.
  ASSERT_EQ(err(upsert_library_row(data(), "offline", "a", R"({"n":1})")), "ok");
  ASSERT_EQ(err(upsert_library_row(data(), "offline", "b", R"({"n":2})")), "ok");
  ASSERT_EQ(err(upsert_library_row(data(), "offline", "a", R"({"n":3})")), "ok");
  EXPECT_EQ(rows("offline"), (std::vector<Row>{{"a", 0, R"({"n":3})"}, {"b", 1, R"({"n":2})"}}));
  EXPECT_EQ(revision("offline"), 3);

  ASSERT_EQ(err(delete_library_row(data(), "offline", "b")), "ok");
  // Deleting a key that was never stored still succeeds and still counts, so the revision goes
  // from 3 to 5.
  ASSERT_EQ(err(delete_library_row(data(), "offline", "never-stored")), "ok");
  EXPECT_EQ(revision("offline"), 5);
  // With b gone the highest ordinal is 0, so c takes 1 again, not 2.
  ASSERT_EQ(err(upsert_library_row(data(), "offline", "c", "{}")), "ok");
  EXPECT_EQ(rows("offline"), (std::vector<Row>{{"a", 0, R"({"n":3})"}, {"c", 1, "{}"}}));
  EXPECT_EQ(*read_library_row(data(), "offline", "c"), std::optional<std::string>("{}"));
  // An absent row is a successful read holding nullopt, not an error.
  EXPECT_EQ(*read_library_row(data(), "offline", "b"), std::nullopt);
}

TEST_F(LibraryRows, AReadGivesTheRowsOfItsRevisionUnlessTheCallerKnowsIt) {
  // With no known revision the caller gets a list even when it is empty.
  auto empty = read_collection_unless(data(), "imports", std::nullopt);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->revision, 0);
  EXPECT_EQ(empty->rows, (std::vector<std::pair<std::string, std::string>>{}));
  EXPECT_EQ(*upsert_library_row(data(), "imports", "b", R"({"n":1})"), 1);
  EXPECT_EQ(*upsert_library_row(data(), "imports", "a", R"({"n":2})"), 2);
  EXPECT_EQ(*delete_library_row(data(), "imports", "never-stored"), 3);

  // Revision 0 is out of date against 3, so the rows come back, in ordinal order: b was stored
  // first and precedes a.
  auto read = read_collection_unless(data(), "imports", 0);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->revision, 3);
  EXPECT_EQ(read->rows, (std::vector<std::pair<std::string, std::string>>{{"b", R"({"n":1})"}, {"a", R"({"n":2})"}}));
  auto known = read_collection_unless(data(), "imports", 3);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->revision, 3);
  // Here nullopt means "unchanged since revision 3", which callers must keep apart from an empty
  // list.
  EXPECT_EQ(known->rows, std::nullopt);
  set_version(1);
  // The version is tested before the known revision can cut the read short: 3 still matches, yet
  // the call fails.
  EXPECT_EQ(err(read_collection_unless(data(), "imports", 3)), "Library migration required");
}

TEST_F(LibraryRows, FailedWritesLeaveRowsAndRevisionAsTheyWere) {
  std::vector<std::string> first = {R"({"i":0})", R"({"i":1})"};
  ASSERT_EQ(err(rewrite_collection(data(), "likes.json", first)), "ok");
  EXPECT_EQ(revision("likes.json"), 1);

  // The third insert fails the table's JSON check: the whole rewrite rolls back.
  std::vector<std::string> broken = {"{}", "{}", "not json"};
  EXPECT_EQ(err(rewrite_collection(data(), "likes.json", broken)), "CHECK constraint failed: json_valid(payload)");
  // Rows 0 and 1 would hold {} if the first two inserts had survived the failure of the third.
  EXPECT_EQ(rows("likes.json"), (std::vector<Row>{{"0", 0, R"({"i":0})"}, {"1", 1, R"({"i":1})"}}));
  EXPECT_EQ(revision("likes.json"), 1);

  EXPECT_EQ(err(upsert_library_row(data(), "offline", "k", "{")), "CHECK constraint failed: json_valid(payload)");
  EXPECT_EQ(revision("offline"), 0);

  std::vector<std::string> empty;
  // Clearing a collection is an ordinary rewrite: the rows go and the revision moves from 1 to 2.
  ASSERT_EQ(err(rewrite_collection(data(), "likes.json", empty)), "ok");
  EXPECT_TRUE(rows("likes.json").empty());
  EXPECT_EQ(revision("likes.json"), 2);
}

TEST_F(LibraryRows, ARewriteLeavesOnlyRowsKeyedByTheirPlace) {
  // Rows another writer left: a foreign key, a place under the wrong key, a
  // right row, and one past the new end.
  auto db_ = db();
  // These inserts set the ordinal by hand and do not touch the revision, which is why it is 1
  // after the single rewrite below.
  ASSERT_TRUE(insert_library_row(db_, "likes.json", "k", 0, R"({"i":9})"));
  ASSERT_TRUE(insert_library_row(db_, "likes.json", "0", 5, R"({"i":0})"));
  ASSERT_TRUE(insert_library_row(db_, "likes.json", "1", 1, R"({"i":1})"));
  ASSERT_TRUE(insert_library_row(db_, "likes.json", "3", 3, R"({"i":3})"));
  ASSERT_TRUE(insert_library_row(db_, "offline", "0", 0, "{}"));
  std::vector<std::string> list = {R"({"i":0})", R"({"i":1})", R"({"i":2})"};
  // Rows k and 3 go, row 0 moves from ordinal 5 to 0, row 1 already fits, and row 2 is added. The
  // offline row shares the key 0 but belongs to another collection, so it stays.
  ASSERT_EQ(err(rewrite_collection(data(), "likes.json", list)), "ok");
  EXPECT_EQ(rows("likes.json"),
            (std::vector<Row>{{"0", 0, R"({"i":0})"}, {"1", 1, R"({"i":1})"}, {"2", 2, R"({"i":2})"}}));
  EXPECT_EQ(rows("offline"), (std::vector<Row>{{"0", 0, "{}"}}));
  EXPECT_EQ(revision("likes.json"), 1);
}

TEST_F(LibraryRows, ASourceKeyKeepsItsFirstRecording) {
  auto first = assign_recording_ids(data(), "yt-abc", "Song", "Band");
  auto second = assign_recording_ids(data(), "yt-abc", "Other", "Someone");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->version(), 4);
  auto c = db();
  auto stored = c.query_one(
      "SELECT title || '/' || artist FROM recordings WHERE id=?1",
      [](const base::sqlite::Row& r) { return r.get<std::string>(0); }, first->to_string());
  // The second call's title and artist are dropped: the source key already has its recording.
  EXPECT_EQ(**stored, "Song/Band");
}

TEST_F(LibraryRows, AStoredRecordingThatIsNoUuidFailsAndWritesNothing) {
  {
    auto c = db();
    ASSERT_TRUE(c.exec("INSERT INTO recordings VALUES('nonsense','t','a');"
                       "INSERT INTO source_recordings VALUES('yt-x','nonsense');"));
  }
  auto id = assign_recording_ids(data(), "yt-x", "t", "a");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), base::Uuid::parse("nonsense").error());
  // The count stays at the one planted row, so a bad id is reported and not replaced by a new
  // recording.
  EXPECT_EQ(query_int(data(), "SELECT COUNT(*) FROM recordings"), 1);
}

TEST(StoredAudio, FlacWinsAndFoldersDoNotCount) {
  base::testing::TempDir dir;
  write_file(dir.path() / "yt-a.mp3", "x");
  write_file(dir.path() / "yt-a.flac", "x");
  // A folder with an audio extension must be passed over, leaving the ogg file as the match for
  // yt-b.
  fs::create_directories(dir.path() / "yt-b.wav");
  write_file(dir.path() / "yt-b.ogg", "x");
  EXPECT_EQ(find_stored_audio_file(dir.path(), "yt-a"), dir.path() / "yt-a.flac");
  EXPECT_EQ(find_stored_audio_file(dir.path(), "yt-b"), dir.path() / "yt-b.ogg");
  EXPECT_EQ(find_stored_audio_file(dir.path(), "yt-c"), std::nullopt);
}

}  // namespace
}  // namespace desktop
