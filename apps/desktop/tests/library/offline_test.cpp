// Offline copies and source credits, on real folders and a real database;
// and the cache-key claims they take.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/library/track_provenance.hpp"
#include "library/library_test_support.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
using std::nullopt;

// Checks that offline copies keep the files, the "offline" rows and the error texts in step. A
// test puts audio in the cache folder, save_offline_track copies it to the offline folder and then
// writes the row, and load_offline_entries gives back the rows that still have audio. Many tests
// break one step of that path and look at what is left on both sides. The suites after the fixture
// cover claims on cache keys, the recognition of disk errors, the map from recording to track key,
// and reading the listen log.
class Offline : public StoresTest {
 protected:
  SavedTrack track(const std::string& key) const { return SavedTrack{key, "Title", "Artist", nullopt, 180, nullopt}; }
  void cache_audio(const std::string& name, std::string_view bytes = "cached audio") {
    write_file(audio_cache_dir() / name, bytes);
  }
  // Goes through the real loader, so rows without audio are already gone and the order is the one
  // a caller sees. A failed load fails the test and gives an empty list instead of reading a
  // missing value.
  std::vector<std::string> listed_keys() {
    auto entries = load_offline_entries(app());
    EXPECT_TRUE(entries) << entries.error();
    std::vector<std::string> keys;
    for (const auto& e : entries.value_or(std::vector<SavedTrack>{})) keys.push_back(e.key);
    return keys;
  }
  // A copy is written under a temporary name containing ".pin-" before it takes its final one, so
  // a match anywhere in a name means an unfinished copy was left behind.
  bool any_pin_file() const {
    for (const auto& e : fs::directory_iterator(offline_dir())) {
      if (e.path().filename().string().find(".pin-") != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(Offline, SavingCopiesFromTheCacheAndListsNewestFirst) {
  cache_audio("yt-a.m4a");
  cache_audio("yt-b.mp3");
  ASSERT_EQ(err(save_offline_track(app(), track("yt-a"))), "ok");
  ASSERT_EQ(err(save_offline_track(app(), track("yt-b"))), "ok");
  EXPECT_EQ(read_file(offline_dir() / "yt-a.m4a"), "cached audio");
  // The save copies and does not move: the cache keeps its own file.
  EXPECT_TRUE(fs::exists(audio_cache_dir() / "yt-a.m4a"));
  EXPECT_EQ(listed_keys(), (std::vector<std::string>{"yt-b", "yt-a"}));

  // Saving again keeps the file and the place in the list.
  write_file(offline_dir() / "yt-a.m4a", "offline audio");
  // The offline bytes now differ from the cached ones, so a second copy would bring back "cached
  // audio" and be noticed.
  ASSERT_EQ(err(save_offline_track(app(), track("yt-a"))), "ok");
  EXPECT_EQ(read_file(offline_dir() / "yt-a.m4a"), "offline audio");
  EXPECT_EQ(listed_keys(), (std::vector<std::string>{"yt-b", "yt-a"}));
  // Saving also registers the key as a recording source. After three saves there are still two
  // rows, so the repeat for yt-a added none.
  EXPECT_EQ(query_int(data(), "SELECT COUNT(*) FROM source_recordings WHERE source_key IN ('yt-a','yt-b')"), 2);
  // A missing thumbnail is written as null, while a missing credit is left out of the payload
  // altogether.
  EXPECT_EQ(rows("offline")[0].payload,
            R"({"key":"yt-a","title":"Title","artist":"Artist","thumbnail":null,"duration_secs":180})");
}

TEST_F(Offline, AnEmptyFileInTheOfflineFolderIsReplacedByTheCachedAudio) {
  // What a copy or a download cut short leaves: a name without audio.
  write_file(offline_dir() / "yt-a.mp3", "");
  cache_audio("yt-a.mp3");
  ASSERT_EQ(err(save_offline_track(app(), track("yt-a"))), "ok");
  EXPECT_EQ(read_file(offline_dir() / "yt-a.mp3"), "cached audio");
  EXPECT_FALSE(any_pin_file());
  EXPECT_EQ(listed_keys(), (std::vector<std::string>{"yt-a"}));

  // Without audio in the cache either, the save fails instead of keeping the
  // empty file as the copy.
  write_file(offline_dir() / "yt-b.mp3", "");
  EXPECT_EQ(err(save_offline_track(app(), track("yt-b"))), "файл трека не найден в кэше");
  // The single row is the one for yt-a; the refused save of yt-b added nothing.
  EXPECT_EQ(rows("offline").size(), 1u);
}

TEST_F(Offline, OnlyRowsWithAnAudioFileAreListed) {
  // The rows are written directly, with no copy made, so each key begins without a file.
  for (const char* key : {"yt-gone", "yt-caps", "yt-dot"}) {
    ASSERT_EQ(err(upsert_offline_entry(data(), key, track(key))), "ok");
  }
  // None of these files counts: the extension is matched in lower case, ".mp3" alone has no key
  // before it, and a .json file is not audio.
  write_file(offline_dir() / "yt-caps.MP3", "x");
  write_file(offline_dir() / ".mp3", "x");
  write_file(offline_dir() / "yt-dot.json", "{}");
  EXPECT_TRUE(listed_keys().empty());

  write_file(offline_dir() / "yt-gone.opus", "back by hand");
  // Hiding a row does not delete it. Once a file with a known audio extension is there again, the
  // same row is listed.
  EXPECT_EQ(listed_keys(), (std::vector<std::string>{"yt-gone"}));

  EXPECT_EQ(audio_file_extension("a/yt-x.flac"), std::optional<std::string>("flac"));
  EXPECT_EQ(audio_file_extension(".."), nullopt);
  // The text after the last dot decides, so "x.tar.mp3" gives "mp3".
  EXPECT_EQ(audio_file_extension("x.tar.mp3"), std::optional<std::string>("mp3"));
}

TEST_F(Offline, NothingStoredAnywhereWritesNothing) {
  EXPECT_EQ(err(save_offline_track(app(), track("yt-none"))), "файл трека не найден в кэше");
  // The missing audio is noticed before the database is touched, so neither the revision nor the
  // recordings table moves.
  EXPECT_EQ(revision("offline"), 0);
  EXPECT_EQ(query_int(data(), "SELECT COUNT(*) FROM recordings"), 0);
}

// A key becomes part of a file name, so dots, slashes, spaces and letters outside ASCII are
// refused. Removal makes the same check, because it deletes files by that name.
TEST_F(Offline, KeysThatCouldNameAnotherPathAreRefused) {
  for (const char* key : {"", "yt-a.b", "yt a", "../yt", "yt/a", "трек"}) {
    EXPECT_EQ(err(save_offline_track(app(), track(key))), "некорректный ключ трека") << key;
    EXPECT_EQ(err(remove_offline_entry(app(), key)), "некорректный ключ трека") << key;
  }
}

TEST_F(Offline, AFailedCopyLeavesNoTemporaryFileAndNoRow) {
  cache_audio("yt-a.mp3");
  // A folder standing where the copy must land makes the final move fail.
  fs::create_directories(offline_dir() / "yt-a.mp3");
  // The folder is not taken for an existing copy, so the save goes ahead, fails at the move and
  // must then clear its temporary file. The error names the failed step in brackets, with the
  // cause after it.
  auto saved = save_offline_track(app(), track("yt-a"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Не удалось записать трек на диск (сохранить офлайн-копию): ")) << saved.error();
  EXPECT_TRUE(is_disk_write_error(saved.error()));
  EXPECT_FALSE(any_pin_file());
  EXPECT_TRUE(rows("offline").empty());
  EXPECT_EQ(read_file(audio_cache_dir() / "yt-a.mp3"), "cached audio");
}

// The file is copied before the database is written, so a refused row finds the audio already in
// place. It is kept because the next save can use it and need only write the row. The database
// error gets the same disk-write wording as a failed copy.
TEST_F(Offline, AFailedRowWriteKeepsTheCopiedFileForTheNextSave) {
  cache_audio("yt-a.mp3");
  set_version(1);  // the recording step refuses
  auto saved = save_offline_track(app(), track("yt-a"));
  EXPECT_EQ(err(saved), "Не удалось записать трек на диск (обновить данные записи): Library migration required");
  EXPECT_TRUE(fs::exists(offline_dir() / "yt-a.mp3"));
  EXPECT_FALSE(any_pin_file());
  EXPECT_TRUE(rows("offline").empty());
}

TEST_F(Offline, CommonsTracksTakeTheirStoredCredit) {
  const SourceCredit credit{"Someone", "CC BY 4.0", "https://commons.example/page"};
  ASSERT_EQ(err(save_source_credit(app(), "yt-wc-1", credit)), "ok");
  // Both keys have the same stored credit, so the difference in the listing can come only from the
  // form of the key: yt-wc-1 shows it and yt-other does not.
  ASSERT_EQ(err(save_source_credit(app(), "yt-other", credit)), "ok");
  cache_audio("yt-wc-1.ogg");
  cache_audio("yt-other.ogg");
  ASSERT_EQ(err(save_offline_track(app(), track("yt-wc-1"))), "ok");
  ASSERT_EQ(err(save_offline_track(app(), track("yt-other"))), "ok");
  auto entries = load_offline_entries(app());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  // The newest save comes first, so index 1 is yt-wc-1.
  EXPECT_EQ((*entries)[1].source_credit, credit);
  EXPECT_EQ((*entries)[0].source_credit, nullopt);
}

TEST_F(Offline, ACreditIsRewrittenOnlyWhenItChanged) {
  SourceCredit credit{"c", "l", "p"};
  ASSERT_EQ(err(save_source_credit(app(), "yt-a", credit)), "ok");
  ASSERT_EQ(err(save_source_credit(app(), "yt-a", credit)), "ok");
  // Two identical saves give one revision: the second finds the stored credit equal and writes
  // nothing.
  EXPECT_EQ(revision("source_credits"), 1);
  credit.page = "p2";
  ASSERT_EQ(err(save_source_credit(app(), "yt-a", credit)), "ok");
  EXPECT_EQ(revision("source_credits"), 2);
  EXPECT_EQ(*read_source_credit(data(), "yt-a"), std::optional<SourceCredit>(credit));

  // Written as raw text, because a SourceCredit cannot hold one field twice. Column 24 is the
  // closing quote of the second "creator": the first member and its comma end at column 15, and
  // the repeated name fills 16 to 24.
  ASSERT_EQ(err(upsert_library_row(data(), "source_credits", "yt-dup", R"({"creator":"a","creator":"b"})")), "ok");
  EXPECT_EQ(err(read_source_credit(data(), "yt-dup")), "duplicate field `creator` at line 1 column 24");
}

// Files are matched by the whole name before the extension. Any extension goes, even .json, but
// yt-ab.mp3 stays although its name begins with the removed key, and the cached audio is not
// touched.
TEST_F(Offline, RemovingDeletesTheRowAndEveryFileOfTheKey) {
  cache_audio("yt-a.mp3");
  ASSERT_EQ(err(save_offline_track(app(), track("yt-a"))), "ok");
  write_file(offline_dir() / "yt-a.flac", "x");
  write_file(offline_dir() / "yt-a.json", "{}");
  write_file(offline_dir() / "yt-ab.mp3", "x");
  ASSERT_EQ(err(remove_offline_entry(app(), "yt-a")), "ok");
  for (const char* name : {"yt-a.mp3", "yt-a.flac", "yt-a.json"}) EXPECT_FALSE(fs::exists(offline_dir() / name));
  EXPECT_TRUE(fs::exists(offline_dir() / "yt-ab.mp3"));
  EXPECT_TRUE(fs::exists(audio_cache_dir() / "yt-a.mp3"));
  EXPECT_TRUE(rows("offline").empty());

  const auto before = revision("offline");
  ASSERT_EQ(err(remove_offline_entry(app(), "yt-never")), "ok");
  // Removing a key that has no row succeeds and still raises the revision by one.
  EXPECT_EQ(revision("offline"), before + 1);
}

TEST_F(Offline, UnresolvableFoldersAreNamed) {
  // The folders come from replaceable functions, so a copy of the fixture's AppDirs can fail in
  // one of them while the other still works.
  AppDirs no_cache = app();
  no_cache.cache_dir = [] { return base::Result<fs::path>(base::fail("no HOME")); };
  EXPECT_EQ(err(resolve_audio_dirs(no_cache)), "нет папки кэша: no HOME");
  AppDirs no_data = app();
  no_data.data_dir = [] { return base::Result<fs::path>(base::fail("no HOME")); };
  EXPECT_EQ(err(resolve_audio_dirs(no_data)), "нет папки данных: no HOME");

  AppDirs blocked = app();
  // A plain file where the cache folder should be makes opening the folder fail. That is reported
  // as a disk write error, unlike a path that could not be found out at all.
  write_file(cache_.path() / "file", "x");
  blocked.cache_dir = [this] { return base::Result<fs::path>(cache_.path() / "file"); };
  auto r = resolve_audio_dirs(blocked);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Не удалось записать трек на диск (открыть папку кэша): ")) << r.error();
}

// An existing target counts as success and is not overwritten, so a repeated save can call this
// without harming the copy. A missing source is still an error.
TEST_F(Offline, ACopyKeepsAFileAlreadyInPlace) {
  write_file(cache_.path() / "src.mp3", "new");
  write_file(offline_dir() / "dst.mp3", "old");
  ASSERT_EQ(err(copy_file_into_place(cache_.path() / "src.mp3", offline_dir() / "dst.mp3")), "ok");
  EXPECT_EQ(read_file(offline_dir() / "dst.mp3"), "old");
  EXPECT_FALSE(any_pin_file());
  EXPECT_FALSE(copy_file_into_place(cache_.path() / "missing.mp3", offline_dir() / "x.mp3"));
}

TEST(CacheKeys, ASecondClaimWaitsForTheFirstsRelease) {
  auto first = lock_cache_key("yt-wait");
  ASSERT_TRUE(first);
  std::atomic<bool> claimed{false};
  // The thread may start early or late. As long as `first` is held it cannot get past its claim,
  // so the check that `claimed` is false needs no sleep.
  std::thread waiter([&] {
    auto second = lock_cache_key("yt-wait");
    EXPECT_TRUE(second);
    claimed = true;
  });
  auto other = lock_cache_key("yt-other-key");  // other keys go ahead meanwhile
  EXPECT_TRUE(other);
  EXPECT_FALSE(claimed);
  { auto released = std::move(*first); }
  // The claim was moved into a variable whose block has just ended, and that released it. Without
  // the release this join would wait forever.
  waiter.join();
  EXPECT_TRUE(claimed);
}

TEST(CacheKeys, ACancelledRequestStopsWaiting) {
  auto held = lock_cache_key("yt-held");
  ASSERT_TRUE(held);
  auto request = make_playback_request();
  // The request is cancelled before it is installed. This thread already holds the key, so a claim
  // that ignored the flag would wait on itself and the test would hang.
  request->store(true);
  auto previous = set_playback_request(request);
  EXPECT_EQ(err(lock_cache_key("yt-held")), "Playback request cancelled");
  // The earlier request must go back, or later code would still see the cancelled one.
  set_playback_request(previous);
  // True means the check passed, that is, nothing is cancelled now.
  EXPECT_TRUE(check_playback_cancelled());
}

TEST(CacheKeys, DiskWriteErrorsAreRecognisedInsideOtherTexts) {
  EXPECT_TRUE(is_disk_write_error(disk_write_error_text("шаг", "Invalid argument (os error 22)")));
  // The codes are found anywhere in a text and in both spellings, "os error N)" and "WinError N]".
  for (const char* yes : {"download failed: Permission denied (os error 13)", "No space left on device (os error 28)",
                          "x: Read-only file system (os error 30)", "Отказано в доступе. (os error 5)",
                          "(os error 32)", "ERROR: unable to open for writing: [WinError 33] locked",
                          "[WinError 5] Access is denied", "WinError 32] in use"}) {
    EXPECT_TRUE(is_disk_write_error(yes)) << yes;
  }
  // The number must match as a whole: 130 is not 13 and 50 is not 5. The opening words of our own
  // error text are not enough without the rest.
  for (const char* no : {"os error 130)", "os error 50)", "(os error 3)", "Не удалось записать", "[WinError 50]",
                         "HTTP Error 403: Forbidden"}) {
    EXPECT_FALSE(is_disk_write_error(no)) << no;
  }
  for (const char* key : {"yt-abc_DEF-9", "au-123"}) EXPECT_TRUE(is_valid_cache_key(key)) << key;
  for (const char* key : {"", "yt-a.b", "yt-a b", "трек"}) EXPECT_FALSE(is_valid_cache_key(key)) << key;
}

TEST(ListenLog, TheTrackKeyMapKeepsTheLaterKey) {
  // The map is reached through free functions and shared by the whole process, so a fresh random
  // id keeps this test apart from other entries.
  const base::Uuid id = base::Uuid::new_v4();
  EXPECT_EQ(lookup_recording_source(id), nullopt);
  remember_track_key(id, "yt-1");
  remember_track_key(id, "yt-2");
  EXPECT_EQ(lookup_recording_source(id), std::optional<std::string>("yt-2"));
}

class Listens : public StoresTest {};

TEST_F(Listens, ABadRowIsLeftOutWithALogLine) {
  // The unknown field "x" is ignored, and the absent "key" reads as no key instead of spoiling the
  // row.
  const std::string good =
      R"({"v":1,"id":"a","device":"d","ts":1,"tz_min":-60,"title":"T","artist":"A","listened_ms":5,"reason":"paused","x":1})";
  ASSERT_EQ(err(upsert_library_row(data(), "listens.jsonl", "a", good)), "ok");
  auto listens = read_listens(listens_);
  ASSERT_EQ(listens.size(), 1u);
  EXPECT_EQ(listens[0].reason, "paused");
  EXPECT_EQ(listens[0].key, nullopt);
  // A store that was not set up reads as no listens, not as an error.
  EXPECT_TRUE(read_listens(unset_listens_).empty());

  ASSERT_EQ(err(upsert_library_row(data(), "listens.jsonl", "b", R"({"v":1})")), "ok");
  LogCapture log;
  EXPECT_EQ(read_listens(listens_), listens);
  ASSERT_EQ(log.lines().size(), 1u);
  // The fields are found missing only at the closing brace, which is column 7 of {"v":1}. The bad
  // row is named by its id, and the good one is still returned.
  EXPECT_EQ(log.lines()[0], "[listens] skipping listen b: missing field `id` at line 1 column 7");
}

}  // namespace
}  // namespace desktop
