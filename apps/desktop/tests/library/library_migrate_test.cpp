// The one-time migration from older JSON files, from fixture data folders
// written by each test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/library/library_migrate.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/playlists.hpp"
#include "library/library_test_support.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;

// Runs migrate_library on folders filled by each test, then looks at the database, the backup
// folders and the source files. From version 0 the JSON files are copied to a backup and stored as
// rows, and the database ends at version 2; from version 1 it is upgraded from its own rows,
// without reading the files. A backup folder ends in .incomplete until its migration gets far
// enough to name it, so a failed or killed start can be told from a finished one. The fixture's
// database helpers open a new connection on each call and so see only what was committed.
class Migration : public ::testing::Test {
 protected:
  const fs::path& data() const { return dir_.path(); }

  // Matches on the prefix alone, so finished backups, .incomplete ones and links with such a name
  // are all listed. Directory order is unspecified; the tests take the first entry only where a
  // single backup is expected.
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data())) {
      if (e.path().filename().string().starts_with("library-backup-")) out.push_back(e.path());
    }
    return out;
  }

  // Opening creates the database file when there is none, so this also works on a folder that was
  // never migrated and then gives 0.
  std::uint32_t version() const {
    auto db = open_library_db(data());
    return *read_library_version(*db);
  }

  std::vector<Row> rows(std::string_view collection) const { return testing::rows(data(), collection); }
  std::int64_t count(std::string_view sql) const { return query_int(data(), sql); }

  // The name is bound as a parameter, and SQLite allows one table of a name, so the count is 0 or
  // 1.
  bool has_table(std::string_view name) const {
    return query_int(data(), "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1", name) == 1;
  }

  base::testing::TempDir dir_;
};

// A valid like without a source_key; tests put brackets around it to make a list file of one
// record.
constexpr std::string_view kLike = R"({"key":"band|song","title":"Song","artist":"Band","thumbnail":null,"at":5})";

TEST_F(Migration, AnEmptyFolderEndsAtVersion2WithAnEmptyBackup) {
  ASSERT_EQ(err(migrate_library(data())), "ok");
  EXPECT_EQ(version(), 2u);
  ASSERT_EQ(backups().size(), 1u);
  // The backup folder is made even when there was no file to copy.
  EXPECT_TRUE(fs::is_empty(backups()[0]));
  EXPECT_EQ(count("SELECT COUNT(*) FROM library_rows"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recordings"), 0);

  // A second start changes nothing and makes no second backup.
  ASSERT_EQ(err(migrate_library(data())), "ok");
  EXPECT_EQ(backups().size(), 1u);
}

TEST_F(Migration, RecordsKeepTheirJsonWithKeysInByteOrder) {
  // The unknown key "extra" is kept and the absent thumbnail is not filled in: the row holds the
  // file's own JSON value with its keys sorted, not a Liked written out again.
  write_file(data() / "likes.json", R"([{"title":"Song","key":"band|song","artist":"Band","at":5,"extra":[1]}])");
  // Empty lines, lines of spaces and CRLF endings are mixed in on purpose; none of them may become
  // a record or an error.
  write_file(data() / "listens.jsonl",
             "\r\n"
             R"({"v":1,"id":"l1","device":"d","ts":1,"tz_min":0,"title":"A","artist":"B","listened_ms":3,"reason":"skip"})"
             "\r\n\n   \n"
             R"({"v":1,"id":"l0","device":"d","ts":2,"tz_min":0,"title":"A","artist":"B","listened_ms":4,"reason":"finished"})"
             "\n");
  ASSERT_EQ(err(migrate_library(data())), "ok");
  EXPECT_EQ(rows("likes.json"),
            (std::vector<Row>{{"0", 0, R"({"artist":"Band","at":5,"extra":[1],"key":"band|song","title":"Song"})"}}));
  auto listens = rows("listens.jsonl");
  ASSERT_EQ(listens.size(), 2u);
  // The listen's id becomes the row key, while the ordinal counts records in file order, blank
  // lines left out. So l1 has 0 and l0 has 1, although l0 sorts first.
  EXPECT_EQ(listens[0].row_key, "l1");
  EXPECT_EQ(listens[0].ordinal, 0);
  EXPECT_EQ(listens[1].row_key, "l0");
  EXPECT_EQ(listens[1].ordinal, 1);
  // Migrated rows do not count as a change: a collection has no revision until its first later
  // write, which then gives 1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM library_revisions"), 0);
}

TEST_F(Migration, AFileThatDoesNotParseFallsBackToItsBak) {
  write_file(data() / "likes.json", "not json");
  write_file(data() / "likes.json.bak", std::string("[") + std::string(kLike) + "]");
  // This is well-formed JSON but not a list, and that is enough to turn to the .bak as well.
  write_file(data() / "plays.json", R"({"an":"object"})");
  write_file(data() / "plays.json.bak", "[]");
  ASSERT_EQ(err(migrate_library(data())), "ok");
  ASSERT_EQ(rows("likes.json").size(), 1u);
  const fs::path backup = backups().at(0);
  // The backup takes the unreadable files too, byte for byte, so falling back to the .bak loses
  // nothing.
  for (const char* name : {"likes.json", "likes.json.bak", "plays.json", "plays.json.bak"}) {
    EXPECT_EQ(read_file(backup / name), read_file(data() / name)) << name;
  }
  EXPECT_FALSE(fs::exists(backup / "blacklist.json"));
}

TEST_F(Migration, RefusalsLeaveTheDatabaseAtVersion0AndTheFilesUnchanged) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected_prefix;
    std::string expected_suffix = "";
  };
  // The cases cover text that is not JSON, bytes that are not UTF-8 (0xff occurs in no UTF-8 text)
  // and good JSON that does not fit its record. In "not json" the n could begin null, but the o
  // cannot follow it, hence column 2.
  const std::vector<Case> cases = {
      {"no bak", {{"likes.json", "not json"}}, "likes.json: ", " at line 1 column 2; migration cancelled"},
      {"bak broken", {{"likes.json", "not json"}, {"likes.json.bak", "[1,"}}, "likes.json backup: "},
      {"listen line", {{"listens.jsonl", "{\"v\":1}\n{oops\n"}}, "listens.jsonl: "},
      {"listen not utf-8", {{"listens.jsonl", "\xff\n"}}, "invalid utf-8"},
      {"bad record", {{"plays.json", R"([{"key":"k","title":"t","artist":"a","plays":-1,"last":0}])"}},
       "invalid value: integer `-1`, expected u32"},
      {"listen without id",
       {{"listens.jsonl",
         R"({"v":1,"id":7,"device":"d","ts":1,"tz_min":0,"title":"A","artist":"B","listened_ms":3,"reason":"x"})"}},
       "invalid type: integer `7`, expected a string"},
      {"offline file", {{"offline/yt-a.json", "{"}}, ""},
      {"import record", {{"imports/1.json", R"({"id":"1"})"}}, "missing field `name`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, because a refused migration leaves a database and
    // possibly a backup behind.
    base::testing::TempDir dir;
    for (const auto& [name, bytes] : c.files) write_file(dir.path() / name, bytes);
    auto r = migrate_library(dir.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.expected_prefix)) << r.error();
    EXPECT_TRUE(r.error().ends_with(c.expected_suffix)) << r.error();
    // This message starts with the file's full path, which is known only once the temporary folder
    // exists and so cannot stand in the table.
    if (std::string_view(c.name) == "offline file") {
      EXPECT_TRUE(r.error().starts_with((dir.path() / "offline/yt-a.json").string() + ": ")) << r.error();
    }
    auto db = open_library_db(dir.path());
    // Staying at version 0 is what lets the next start try the whole migration again.
    EXPECT_EQ(*read_library_version(*db), 0u);
    for (const auto& [name, bytes] : c.files) EXPECT_EQ(read_file(dir.path() / name), bytes);
  }
}

TEST_F(Migration, AnUnknownVersionIsRefusedWithoutABackup) {
  {
    auto db = open_library_db(data());
    ASSERT_TRUE(db->exec("CREATE TABLE t(x); PRAGMA user_version=7;"));
  }
  // A valid file, so that the refusal can only come from the version.
  write_file(data() / "likes.json", "[]");
  EXPECT_EQ(err(migrate_library(data())), "Unsupported library schema 7; no data changed");
  // The version is tested before any backup folder is made.
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(version(), 7u);
  EXPECT_TRUE(has_table("t"));
}

TEST_F(Migration, Version1IsUpgradedWithoutABackup) {
  {
    auto db = open_library_db(data());
    // Version 1 as it stands on disk, without the recordings tables. The stored like names sc-42,
    // which the upgrade must find in the payload.
    ASSERT_TRUE(db->exec(
        "CREATE TABLE library_rows(collection TEXT NOT NULL, row_key TEXT NOT NULL, ordinal INTEGER NOT NULL, "
        "payload TEXT NOT NULL CHECK(json_valid(payload)), PRIMARY KEY(collection,row_key));"
        "CREATE TABLE library_revisions(collection TEXT PRIMARY KEY, revision INTEGER NOT NULL);"
        "INSERT INTO library_rows VALUES('likes.json','0',0,"
        "'{\"key\":\"a|b\",\"title\":\"B\",\"artist\":\"A\",\"at\":1,\"source_key\":\"sc-42\"}');"
        "PRAGMA user_version=1;"));
  }
  // Unreadable text with no .bak would fail a migration from version 0, so success here shows that
  // the file was not opened for its records.
  write_file(data() / "likes.json", "this would fail if it were read");
  ASSERT_EQ(err(migrate_library(data())), "ok");
  EXPECT_EQ(version(), 2u);
  EXPECT_TRUE(backups().empty());
  // The upgrade filled source_recordings from the stored row, the only place where sc-42 appears.
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_recordings WHERE source_key='sc-42'"), 1);
}

TEST_F(Migration, RepeatedIdsKeepTheFirstAndALaterStartSucceeds) {
  const std::string listen_a =
      R"({"v":1,"id":"same","device":"d","ts":1,"tz_min":0,"title":"First","artist":"B","listened_ms":3,"reason":"skip"})";
  const std::string listen_b =
      R"({"v":1,"id":"same","device":"d","ts":2,"tz_min":0,"title":"Second","artist":"B","listened_ms":4,"reason":"skip"})";
  // Both listens have the id "same", which is the row key, and the table's primary key allows a
  // collection only one row of it. The later one has to be dropped before it fails the whole
  // migration.
  write_file(data() / "listens.jsonl", listen_a + "\n" + listen_b + "\n");
  write_file(data() / "imports/a.json", R"({"id":"7","name":"one","created_at":1,"min_folder_tracks":1,"tracks":[]})");
  // Imports clash by the id inside the record, not by file name: a.json and b.json both say 7. The
  // test checks only that one is left, not which.
  write_file(data() / "imports/b.json", R"({"id":"7","name":"two","created_at":2,"min_folder_tracks":1,"tracks":[]})");
  LogCapture log;
  ASSERT_EQ(err(migrate_library(data())), "ok");

  auto listens = rows("listens.jsonl");
  ASSERT_EQ(listens.size(), 1u);
  EXPECT_NE(listens[0].payload.find("First"), std::string::npos);
  EXPECT_EQ(rows("imports").size(), 1u);
  // Two records were dropped, one listen and one import, and two lines were logged.
  ASSERT_EQ(log.lines().size(), 2u);
  for (const auto& line : log.lines()) EXPECT_TRUE(line.starts_with("[library] ")) << line;
  // The dropped listen is still in the backup, which copies the file whole.
  EXPECT_EQ(read_file(backups().at(0) / "listens.jsonl"), listen_a + "\n" + listen_b + "\n");

  ASSERT_EQ(err(migrate_library(data())), "ok");
  EXPECT_EQ(backups().size(), 1u);
}

TEST_F(Migration, AnUnfinishedAttemptsBackupIsReplacedByTheNextOne) {
  // Two failing starts, then one that succeeds once the file is mended.
  write_file(data() / "likes.json", "not json");
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_NE(err(migrate_library(data())), "ok");
    // After the second failure there is still one folder: the new attempt removed the first one's
    // unfinished backup.
    ASSERT_EQ(backups().size(), 1u);
    EXPECT_TRUE(backups()[0].filename().string().ends_with(".incomplete"));
  }
  // Left by a start killed while copying: a part of the copies.
  const fs::path killed = data() / "library-backup-11111111-1111-4111-8111-111111111111.incomplete";
  write_file(killed / "plays.json", "[");
  // Not a folder of ours: a link with that name, and a finished backup of an
  // earlier migration, are both kept with what they hold.
  base::testing::TempDir elsewhere;
  write_file(elsewhere.path() / "keep.txt", "mine");
  // The link has the exact form of an unfinished backup's name. Removing what it points to would
  // delete keep.txt in a folder outside the data directory.
  const fs::path link = data() / "library-backup-22222222-2222-4222-8222-222222222222.incomplete";
  fs::create_directory_symlink(elsewhere.path(), link);
  const fs::path finished = data() / "library-backup-33333333-3333-4333-8333-333333333333";
  write_file(finished / "likes.json", "[]");

  write_file(data() / "likes.json", std::string("[") + std::string(kLike) + "]");
  ASSERT_EQ(err(migrate_library(data())), "ok");
  std::vector<fs::path> made;
  for (const fs::path& b : backups()) {
    // With the link and the older finished backup set aside, one folder may remain. The leftovers
    // of the failed starts and the killed one must be gone.
    if (b != link && b != finished) made.push_back(b);
  }
  ASSERT_EQ(made.size(), 1u) << ::testing::PrintToString(backups());
  // MatchesRegex compares the whole name, so a trailing .incomplete would fail. The 36 characters
  // are a UUID's 32 hex digits and 4 hyphens.
  EXPECT_THAT(made[0].filename().string(), ::testing::MatchesRegex("library-backup-[0-9a-f-]{36}"));
  EXPECT_EQ(read_file(made[0] / "likes.json"), read_file(data() / "likes.json"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(elsewhere.path() / "keep.txt"), "mine");
  EXPECT_EQ(read_file(finished / "likes.json"), "[]");
  EXPECT_EQ(rows("likes.json").size(), 1u);
}

TEST_F(Migration, ABackupLeftUnnamedAtVersion1GetsItsName) {
  // A start killed after storing version 1 and before naming its backup.
  {
    auto db = open_library_db(data());
    ASSERT_TRUE(db->exec(
        "CREATE TABLE library_rows(collection TEXT NOT NULL, row_key TEXT NOT NULL, ordinal INTEGER NOT NULL, "
        "payload TEXT NOT NULL CHECK(json_valid(payload)), PRIMARY KEY(collection,row_key));"
        "CREATE TABLE library_revisions(collection TEXT PRIMARY KEY, revision INTEGER NOT NULL);"
        "PRAGMA user_version=1;"));
  }
  const std::string name = "library-backup-44444444-4444-4444-8444-444444444444";
  // The final name is this one without its suffix, so finishing the backup is a rename that keeps
  // the UUID.
  write_file(data() / (name + ".incomplete") / "likes.json", "[]");
  ASSERT_EQ(err(migrate_library(data())), "ok");
  ASSERT_EQ(backups().size(), 1u);
  // A start from version 1 makes no backup itself, so this is the earlier folder with its copy
  // intact.
  EXPECT_EQ(read_file(data() / name / "likes.json"), "[]");
}

TEST_F(Migration, OfflineFolderCopiesOnlyJsonFilesAndKeysRowsByTheirKey) {
  const std::string entry = R"({"key":"yt-a","title":"Song","artist":"Band","thumbnail":null,"duration_secs":3})";
  write_file(data() / "offline/yt-a.json", entry);
  write_file(data() / "offline/yt-a.mp3", "audio");
  // The extension is compared with its case: .JSON is neither copied nor parsed, and parsing this
  // text would have failed the migration.
  write_file(data() / "offline/yt-b.JSON", "{not read");
  ASSERT_EQ(err(migrate_library(data())), "ok");
  const fs::path backup = backups().at(0) / "offline";
  EXPECT_EQ(read_file(backup / "yt-a.json"), entry);
  EXPECT_FALSE(fs::exists(backup / "yt-a.mp3"));
  EXPECT_FALSE(fs::exists(backup / "yt-b.JSON"));
  auto offline = rows("offline");
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].row_key, "yt-a");
}

TEST_F(Migration, OneSourceKeyNamedThreeTimesGetsOneRecording) {
  write_file(data() / "likes.json",
             R"([{"key":"band|song","title":"Liked","artist":"Band","thumbnail":null,"at":1,"source_key":"yt-q"}])");
  write_file(data() / "offline/yt-q.json",
             R"({"key":"yt-q","title":"Offline","artist":"Band","thumbnail":null,"duration_secs":1})");
  // The first track gives yt-q, built from its yt value "q", the same key that the like and the
  // offline entry name. The tracks with keys jm-7 and loc yield no source key, as the total of 1
  // below shows.
  write_file(data() / "playlists.json",
             R"([{"id":"p","name":"P","created_at":1,"updated_at":1,"tracks":[
                 {"key":null,"title":"In list","artist":"Band","thumbnail":null,"yt":"q"},
                 {"key":"jm-7","title":"Other","artist":"X","thumbnail":null},
                 {"key":"loc","title":"NoPrefix","artist":"X","thumbnail":null}]}])");
  ASSERT_EQ(err(migrate_library(data())), "ok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_recordings"), 1);
  // Three titles were offered for yt-q, yet only one recording exists, so a key already seen must
  // be looked up before a recording is made.
  EXPECT_EQ(count("SELECT COUNT(*) FROM recordings"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_recordings WHERE source_key='yt-q'"), 1);
}

TEST_F(Migration, AFailedUpgradeStaysAtVersion1) {
  // A table in the way of the upgrade's batch: the upgrade rolls back whole.
  {
    auto db = open_library_db(data());
    ASSERT_TRUE(db->exec(
        "CREATE TABLE library_rows(collection TEXT NOT NULL, row_key TEXT NOT NULL, ordinal INTEGER NOT NULL, "
        "payload TEXT NOT NULL CHECK(json_valid(payload)), PRIMARY KEY(collection,row_key));"
        "CREATE TABLE library_revisions(collection TEXT PRIMARY KEY, revision INTEGER NOT NULL);"
        "CREATE TABLE recordings(x);"
        "PRAGMA user_version=1;"));
  }
  EXPECT_EQ(err(migrate_library(data())), "table recordings already exists");
  // The database is still a complete version 1, so a later start can run the upgrade again.
  EXPECT_EQ(version(), 1u);
  EXPECT_FALSE(has_table("source_recordings"));
}

}  // namespace
}  // namespace desktop
