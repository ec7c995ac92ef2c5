// The listening log on a real database: the stored form of a listen, the
// provenance of its key and label, a busy database, damaged rows, the
// listening summary, and the streaks that ask the voice for a remark.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/library/listen_sink.hpp"
#include "desktop/library/listener_time.hpp"
#include "desktop/library/playlists.hpp"
#include "desktop/library/track_provenance.hpp"
#include "library/library_test_support.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
using audio_engine::ListenEvent;
using audio_engine::ListenReason;
using std::nullopt;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An engine event with fixed times: 30 of 200 seconds heard, started at 1,700,000,000. The default
// track id is new on each call, so it has no remembered key unless a test registers one.
ListenEvent play(ListenReason reason, std::string title = "Song", std::string artist = "Band",
                 base::Uuid track = base::Uuid::new_v4()) {
  return ListenEvent{.duration_ms = 200'000,
                     .title = std::move(title),
                     .artist = std::move(artist),
                     .track_id = track,
                     .started_at = 1'700'000'000,
                     .listened_ms = 30'000,
                     .reason = reason};
}

// Builds a stored record directly, without the sink, for tests that must choose the id or the
// exact reason text. The time, key and source keep the defaults of Record.
Record listen(std::string id, std::string title, std::string reason, std::uint64_t listened_ms = 0) {
  Record record;
  record.id = std::move(id);
  record.device = "d";
  record.title = std::move(title);
  record.artist = "A";
  record.listened_ms = listened_ms;
  record.reason = std::move(reason);
  return record;
}

// The remarks the sink asked for, gathered from the threads it starts.
struct Remarks {
  // Guards `spoken`, which is filled from the sink's threads and read by the test.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<StreakRemark> spoken;

  // Waits (with a safety limit) until `count` remarks arrived; all of them.
  std::vector<StreakRemark> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    // The predicate is checked first, so a remark that came before the wait is not missed. After
    // 30 seconds the call returns whatever is there, so callers must check the size themselves.
    arrived.wait_for(lock, std::chrono::seconds(30), [&] { return spoken.size() >= count; });
    return spoken;
  }
};

// The answers the voice gives. The callbacks read them when called, not when the sink is built, so
// a test can change them between batches.
struct VoiceSetup {
  bool available = true;
  bool remarks = true;
  std::string language;
  std::string listening_notes;
  std::string memory_notes;
};

// A voice whose switches the test may flip; remarks land in `remarks`.
ListenSinkVoice voice_of(std::shared_ptr<VoiceSetup> setup, std::shared_ptr<Remarks> remarks) {
  // The callbacks hold shared pointers by value, so the setup and the remarks live as long as the
  // voice does, even if a remark thread outlasts the test body.
  ListenSinkVoice voice;
  voice.available = [setup] { return setup->available; };
  voice.remarks_enabled = [setup] { return setup->remarks; };
  voice.ui_language = [setup] { return setup->language; };
  voice.listening_notes = [setup] { return setup->listening_notes; };
  voice.memory_notes = [setup] { return setup->memory_notes; };
  voice.speak_streak_remark = [remarks](StreakRemark remark) {
    std::lock_guard lock(remarks->mutex);
    remarks->spoken.push_back(std::move(remark));
    remarks->arrived.notify_all();
  };
  return voice;
}

class ListeningLog : public StoresTest {
 protected:
  // The time zone is set through a free function and outlives the fixture, so it is put back to
  // zero for the tests that follow.
  void TearDown() override { listen_set_timezone(0); }

  // `busy` is how long a write waits for a locked database; tests that hold the lock on purpose
  // pass a short one. Each call makes a new sink, but all of them share the fixture's setup and
  // remarks.
  ListenSink sink(std::chrono::milliseconds busy = std::chrono::milliseconds(5000)) {
    return ListenSink(voice_of(setup_, remarks_), library(), busy);
  }
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (const Row& row : rows("listens.jsonl")) out.push_back(row.payload);
    return out;
  }

  std::shared_ptr<VoiceSetup> setup_ = std::make_shared<VoiceSetup>();
  std::shared_ptr<Remarks> remarks_ = std::make_shared<Remarks>();
};

// ---- the stored form ----

TEST_F(ListeningLog, ASkipOfAnUnknownTrackIsStoredByteForByte) {
  // A negative offset, so that the sign must survive into "tz_min" below.
  listen_set_timezone(-60);
  auto listens = sink();
  listens.record_listens({play(ListenReason::Skip, "Ночной \"блюз\"", "Band")});
  auto stored = rows("listens.jsonl");
  ASSERT_EQ(stored.size(), 1u);
  const std::string& id = stored[0].row_key;
  // The id is random, so the test checks its form, a lower-case UUID, and then builds the expected
  // payload around it.
  ASSERT_TRUE(base::Uuid::parse(id)) << id;
  EXPECT_EQ(id, base::text::to_ascii_lowercase(id));
  EXPECT_EQ(stored[0].ordinal, 0);
  // The order of the fields is part of the stored form. An unknown key is written as null, while a
  // missing source gets no field at all. Quotes are escaped and Cyrillic letters stay as they are.
  EXPECT_EQ(stored[0].payload, R"({"v":1,"id":")" + id +
                                   R"(","device":"device","ts":1700000000,"tz_min":-60,"key":null,)"
                                   R"("title":"Ночной \"блюз\"","artist":"Band","listened_ms":30000,)"
                                   R"("duration_ms":200000,"reason":"skip"})");
  EXPECT_EQ(revision("listens.jsonl"), 1);
  EXPECT_THAT(listens.unstored(), IsEmpty());
}

TEST_F(ListeningLog, KeysAndPickLabelsTraceBackToTheirRecommender) {
  // One track with a key and a label, one with only a key, and one the program knows nothing
  // about.
  const base::Uuid picked = base::Uuid::new_v4(), unlabelled = base::Uuid::new_v4(), unknown = base::Uuid::new_v4();
  const std::string picked_key = "yt-" + picked.to_string(), plain_key = "yt-" + unlabelled.to_string();
  remember_track_key(picked, "yt-first");
  // The later call wins, for the key here and for the label below: "yt-first" and "taste" must not
  // appear in the log.
  remember_track_key(picked, picked_key);
  set_track_source(picked_key, "taste");
  set_track_source(picked_key, "explore");
  remember_track_key(unlabelled, plain_key);

  auto listens = sink();
  listens.record_listens({play(ListenReason::Finished, "A", "X", picked), play(ListenReason::Switched, "B", "X", unlabelled),
                          play(ListenReason::Skip, "C", "X", unknown)});
  auto records = read_listens(listens_);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].key, picked_key);
  EXPECT_EQ(records[0].source, "explore");
  EXPECT_EQ(records[1].key, plain_key);
  EXPECT_EQ(records[1].source, nullopt);
  EXPECT_EQ(records[2].key, nullopt);
  EXPECT_EQ(records[2].source, nullopt);
  // The label is the last field when there is one; without it the payload ends at the reason.
  EXPECT_THAT(payloads()[0], ::testing::EndsWith(R"("reason":"finished","source":"explore"})"));
  EXPECT_THAT(payloads()[1], ::testing::EndsWith(R"("reason":"switched"})"));
  // Batch order is log order.
  EXPECT_EQ(records[0].title + records[1].title + records[2].title, "ABC");
}

TEST_F(ListeningLog, AnIdStoredAlreadyKeepsItsRowAndTakesNoPlace) {
  Record first = listen("11111111-1111-4111-8111-111111111111", "First", "finished");
  Record again = first;
  again.title = "Changed";
  Record second = first;
  second.id = "22222222-2222-4222-8222-222222222222";
  // Stores records without a sink, which would give them ids of its own. The guard keeps the log's
  // connection locked for the whole call.
  auto store = [&](std::vector<Record> records) {
    auto guard = store_of(listens_)->lock();
    return err(store_listen_records(**guard, records, std::chrono::milliseconds(5000)));
  };
  ASSERT_EQ(store({first}), "ok");
  // `again` has the id of `first`, so its changed title is dropped and `second` gets ordinal 1,
  // not 2.
  ASSERT_EQ(store({again, second}), "ok");
  auto stored = rows("listens.jsonl");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].ordinal, 0);
  EXPECT_THAT(stored[0].payload, ::testing::HasSubstr(R"("title":"First")"));
  EXPECT_EQ(stored[1].row_key, second.id);
  EXPECT_EQ(stored[1].ordinal, 1);
  // One step for each of the two batches, however many rows they add.
  EXPECT_EQ(revision("listens.jsonl"), 2);
}

TEST_F(ListeningLog, EveryBatchIsPlacedAfterAllRowsSoFarWhoeverWroteThem) {
  auto listens = sink();
  listens.record_listens({play(ListenReason::Skip, "1"), play(ListenReason::Skip, "2")});
  listens.record_listens({play(ListenReason::Skip, "3")});
  {
    // The inner block gives the lock back before the sink stores its next batch, which needs the
    // same lock.
    auto guard = store_of(listens_)->lock();
    std::vector<Record> other = {listen(base::Uuid::new_v4().to_string(), "4", "skip")};
    ASSERT_EQ(err(store_listen_records(**guard, other, std::chrono::milliseconds(5000))), "ok");
  }
  listens.record_listens({play(ListenReason::Skip, "5")});
  std::string order;
  std::vector<std::int64_t> ordinals;
  for (const Row& row : rows("listens.jsonl")) ordinals.push_back(row.ordinal);
  for (const Record& record : read_listens(listens_)) order += record.title;
  EXPECT_EQ(order, "12345");
  // Places run on without a gap across batches and writers, so the next one comes from the table
  // and not from a counter inside the sink.
  EXPECT_EQ(ordinals, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  // Four batches, five rows: the revision counts batches.
  EXPECT_EQ(revision("listens.jsonl"), 4);
}

// ---- a database that refuses ----

TEST_F(ListeningLog, ABatchTheBusyDatabaseRefusedIsStoredAheadOfTheNext) {
  auto holder = db();
  // An open exclusive transaction on a second connection. The sink's write waits its 50 ms and
  // then fails as locked.
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
  auto listens = sink(std::chrono::milliseconds(50));
  {
    LogCapture log;
    listens.record_listens({play(ListenReason::Skip, "Refused")});
    EXPECT_THAT(log.lines(), ElementsAre("[listens] commit failed: database is locked"));
  }
  // The refused listen is kept inside the sink, to be tried again with the next batch.
  ASSERT_EQ(listens.unstored().size(), 1u);
  ASSERT_TRUE(holder.exec("ROLLBACK"));

  listens.record_listens({play(ListenReason::Finished, "Later")});
  auto records = read_listens(listens_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].title, "Refused");
  EXPECT_EQ(records[0].device, "device");
  EXPECT_EQ(records[1].title, "Later");
  // The kept listen and the new one go in as one batch, and the failed attempt left no step
  // behind.
  EXPECT_EQ(revision("listens.jsonl"), 1);
  EXPECT_THAT(listens.unstored(), IsEmpty());
}

TEST_F(ListeningLog, UnstoredListensAreKeptUpToABound) {
  auto holder = db();
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
  auto listens = sink(std::chrono::milliseconds(20));
  std::vector<ListenEvent> batch;
  // Five more than the sink keeps, in a single batch, with titles that show which ones survive.
  for (int i = 0; i < 1005; ++i) batch.push_back(play(ListenReason::Switched, "Song " + std::to_string(i)));
  LogCapture log;
  listens.record_listens(std::move(batch));
  EXPECT_THAT(log.lines(), ElementsAre("[listens] commit failed: database is locked",
                                       "[listens] 5 older listens could not be stored and are dropped"));
  // The oldest go first: of the 1005, "Song 0" to "Song 4" are dropped, which leaves 1000 from
  // "Song 5" to "Song 1004".
  ASSERT_EQ(listens.unstored().size(), kUnstoredListensKept);
  EXPECT_EQ(listens.unstored().front().title, "Song 5");
  EXPECT_EQ(listens.unstored().back().title, "Song 1004");
}

TEST_F(ListeningLog, APoisonedLogLockDropsTheBatchWithoutAWord) {
  // Another failure than a busy database: the lock itself is poisoned, so the batch never reaches
  // the table and no line is logged.
  fail_holding(*store_of(listens_));
  auto listens = sink();
  LogCapture log;
  listens.record_listens({play(ListenReason::Skip)});
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_THAT(rows("listens.jsonl"), IsEmpty());
  // Readers go on: the lock guards no data of its own.
  EXPECT_THAT(read_listens(listens_), IsEmpty());
}

// ---- reading ----

TEST_F(ListeningLog, ADamagedRowIsSkippedWithALineOfItsOwn) {
  // Writes raw rows past the store, so a payload can be as broken as the test needs.
  auto put = [&](std::string_view key, std::int64_t ordinal, std::string_view payload) {
    ASSERT_TRUE(db().execute("INSERT INTO library_rows VALUES('listens.jsonl',?1,?2,?3)", key, ordinal, payload));
  };
  // Still a good record: it has no key or duration, its source is null, and it carries a field the
  // reader doesn't know.
  const std::string record = R"({"v":1,"id":"x","device":"d","ts":1,"tz_min":0,"title":"T","artist":"A",)"
                             R"("listened_ms":5,"reason":"paused","source":null,"extra":[1]})";
  put("b", 1, record);
  // Inserted after "b" but with the same ordinal, so insertion order and row key order disagree.
  put("a", 1, R"({"v":1,"id":"a","device":"d","ts":1,"tz_min":0,"key":"k","title":"Before","artist":"A",)"
               R"("listened_ms":5,"duration_ms":null,"reason":"skip"})");
  put("c", 2, R"({"v":1,"id":"c"})");
  // 2147483648 is 2^31, one more than a signed 32-bit integer can hold.
  put("d", 3, R"({"v":1,"id":"d","device":"d","ts":1,"tz_min":2147483648,"title":"T","artist":"A",)"
               R"("listened_ms":5,"reason":"skip"})");
  put("e", 4, R"({"v":1,"id":"e","device":"d","ts":1,"tz_min":0,"title":"T","artist":"A","listened_ms":-1,)"
               R"("reason":"skip"})");
  // Well-formed JSON with "v" given twice; the reader refuses this instead of taking one of the
  // two.
  put("f", 5, R"({"v":1,"v":1,"id":"f","device":"d","ts":1,"tz_min":0,"title":"T","artist":"A",)"
               R"("listened_ms":1,"reason":"skip"})");

  LogCapture log;
  auto records = read_listens(listens_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].title, "Before");  // equal ordinals: row key order
  EXPECT_EQ(records[0].key, "k");
  EXPECT_EQ(records[1].reason, "paused");
  EXPECT_EQ(records[1].key, nullopt);
  EXPECT_EQ(records[1].source, nullopt);
  auto lines = log.lines();
  // One line for each of the four bad rows, in log order; the two good rows are read without a
  // word.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[listens] skipping listen c: missing field `device`"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("[listens] skipping listen d: invalid value: integer `2147483648`"));
  EXPECT_THAT(lines[2], ::testing::StartsWith("[listens] skipping listen e: invalid value: integer `-1`"));
  EXPECT_THAT(lines[3], ::testing::StartsWith("[listens] skipping listen f: duplicate field `v`"));
}

TEST_F(ListeningLog, ABatchIsStoredWhileAReadOfTheLogIsUnderWay) {
  auto listens = sink();
  listens.record_listens({play(ListenReason::Finished, "First")});
  // A damaged row makes the read speak up halfway: the engine's next batch
  // comes then.
  ASSERT_TRUE(db().execute("INSERT INTO library_rows VALUES('listens.jsonl','bad',5,'{\"v\":1}')"));
  // Declared outside the log callback, which fills it by reference, so that the test can join the
  // writer afterwards.
  std::future<void> beside;
  std::optional<bool> stored_during_read;
  base::LogSink previous = base::set_log_sink([&](std::string_view line) {
    // Starts the writer once, at the damaged row. Other lines, and the same line from a later
    // read, are passed over.
    if (!line.starts_with("[listens] skipping listen bad") || beside.valid()) return;
    // A thread of its own lets the wait below be limited. Were the read to hold the lock, the wait
    // would time out and the check would fail after it, instead of this thread waiting for itself.
    beside = std::async(std::launch::async, [&] { listens.record_listens({play(ListenReason::Skip, "Beside")}); });
    // Far past any store's time: only a lock held by the read keeps it out.
    stored_during_read = beside.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  });
  const ListensSnapshot seen = snapshot_listens(listens_);
  // Must come before the reads below: they meet the bad row again, and the callback refers to
  // locals of this test.
  base::set_log_sink(std::move(previous));
  // Shows that the read did reach the bad row; calling get() on a future with no task behind it is
  // undefined.
  ASSERT_TRUE(beside.valid());
  beside.get();
  EXPECT_EQ(stored_during_read, true);
  // The read saw the log as it stood when it began, revision included.
  ASSERT_EQ(seen.records.size(), 1u);
  // "Beside" was stored before the read ended and is still not seen: the snapshot holds only what
  // was there at its start.
  EXPECT_EQ(seen.records[0].title, "First");
  // The raw insert did not touch the revision, so the first batch makes it 1 and "Beside" makes it
  // 2.
  EXPECT_EQ(seen.revision, 1u);
  EXPECT_EQ(listens_revision(listens_), 2u);
  ASSERT_EQ(read_listens(listens_).size(), 2u);
  EXPECT_EQ(read_listens(listens_)[1].title, "Beside");
}

TEST_F(ListeningLog, ADatabaseAwaitingMigrationGivesNothingAndSaysSo) {
  // There is a listen in the log, so the empty results below come from the schema version and not
  // from an empty table.
  sink().record_listens({play(ListenReason::Finished)});
  set_version(1);
  LogCapture log;
  EXPECT_THAT(read_listens(listens_), IsEmpty());
  EXPECT_EQ(base::json::to_string(summarize_listens(read_listens(listens_))),
            R"({"sessions":0,"finished":0,"skipped":0,"switched":0,"listened_hours":0.0})");
  // Two reads, two lines; the summary built from the second one can't tell the failure from an
  // empty history.
  EXPECT_THAT(log.lines(),
              ElementsAre("[listens] Library migration required", "[listens] Library migration required"));
  EXPECT_THAT(read_listens(unset_listens_), IsEmpty());
  // The summary answers the failure: zeros would be an empty history.
  EXPECT_EQ(err(listens_summary(listens_)), "Library migration required");
  auto unset = listens_summary(unset_listens_);
  ASSERT_TRUE(unset);
  EXPECT_EQ(base::json::to_string(*unset),
            R"({"sessions":0,"finished":0,"skipped":0,"switched":0,"listened_hours":0.0})");
}

// ---- the summary ----

TEST_F(ListeningLog, TheSummaryCountsReasonsExactlyAndHoursWithTheirFraction) {
  EXPECT_EQ(base::json::to_string(summarize_listens(read_listens(listens_))),
            R"({"sessions":0,"finished":0,"skipped":0,"switched":0,"listened_hours":0.0})");
  std::vector<Record> records;
  // The times add up to 5,400,000 ms, which is exactly 1.5 hours.
  for (const auto& [reason, ms] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"finished", 3'000'000}, {"skip", 1'000'000}, {"Skip", 900'000}, {"switched", 500'000}}) {
    records.push_back(listen(base::Uuid::new_v4().to_string(), "T", reason, ms));
  }
  {
    auto guard = store_of(listens_)->lock();
    ASSERT_EQ(err(store_listen_records(**guard, records, std::chrono::milliseconds(5000))), "ok");
  }
  // Reasons are compared to the letter. "Skip" with a capital is not a skip and is counted under
  // "switched", as is whatever is neither "finished" nor "skip".
  EXPECT_EQ(base::json::to_string(summarize_listens(read_listens(listens_))),
            R"({"sessions":4,"finished":1,"skipped":1,"switched":2,"listened_hours":1.5})");
}

// ---- streaks ----

struct StreakCase {
  const char* name;
  // Batches: the seconds since the first batch, and the plays (reason, title).
  std::vector<std::pair<int, std::vector<std::pair<ListenReason, const char*>>>> batches;
  // Results of earlier batches are overwritten and not checked.
  std::optional<Streak> last_found;  // what the last batch finds
};

TEST(RecentPlaysStreaks, SkipsAndReplaysWithinTheWindow) {
  using enum ListenReason;
  // The window is inclusive: a skip 480 seconds old still counts, one of 481 does not. Skips must
  // follow each other, so after the finished "B" only "C" and "D" are left, one too few. A skip
  // streak lists the newest track first, and a replay streak carries the spelling of the last
  // play.
  const StreakCase cases[] = {
      {"three skips in one batch", {{0, {{Skip, "A"}, {Skip, "B"}, {Skip, "C"}}}},
       SkipStreak{{{"Band", "C"}, {"Band", "B"}, {"Band", "A"}}}},
      {"three skips within 480 s", {{0, {{Skip, "A"}}}, {200, {{Skip, "B"}}}, {480, {{Skip, "C"}}}},
       SkipStreak{{{"Band", "C"}, {"Band", "B"}, {"Band", "A"}}}},
      {"the first skip is 481 s old", {{0, {{Skip, "A"}}}, {200, {{Skip, "B"}}}, {481, {{Skip, "C"}}}}, nullopt},
      {"a finished play between skips", {{0, {{Skip, "A"}, {Finished, "B"}, {Skip, "C"}, {Skip, "D"}}}}, nullopt},
      {"one title three times, any case",
       {{0, {{Finished, "Song"}}}, {10, {{Finished, "SONG"}}}, {20, {{Finished, "song"}}}},
       ReplayStreak{{"Band", "song"}}},
      {"Cyrillic titles in any case", {{0, {{Finished, "Ночь"}, {Finished, "НОЧЬ"}, {Finished, "ночь"}}}},
       ReplayStreak{{"Band", "ночь"}}},
      {"punctuation counts", {{0, {{Finished, "Song"}, {Finished, "Song!"}, {Finished, "Song"}}}}, nullopt},
      {"a switched play breaks a replay", {{0, {{Finished, "Song"}, {Switched, "Song"}, {Finished, "Song"}}}},
       nullopt},
  };
  for (const StreakCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new history for each case; otherwise the plays and the cooldown of one case would reach
    // into the next.
    RecentPlays recent;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::optional<Streak> found;
    for (const auto& [at, plays] : c.batches) {
      std::vector<ListenEvent> events;
      for (const auto& [reason, title] : plays) events.push_back(play(reason, title));
      // The time is passed in, so the window is tested to the second without waiting.
      found = recent.observe(events, start + std::chrono::seconds(at));
    }
    EXPECT_EQ(found, c.last_found);
  }
}

TEST(RecentPlaysStreaks, AStreakStartsACooldownOf1800Seconds) {
  using enum ListenReason;
  RecentPlays recent;
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const std::vector<ListenEvent> skips = {play(Skip, "A"), play(Skip, "B"), play(Skip, "C")};
  // Six skips in one batch find one streak: the first blocks the test for the rest.
  std::vector<ListenEvent> six = skips;
  six.insert(six.end(), skips.begin(), skips.end());
  // The streak is complete at the third skip, and the cooldown it starts keeps the other three
  // from making a second one.
  EXPECT_EQ(recent.observe(six, start), (Streak{SkipStreak{{{"Band", "C"}, {"Band", "B"}, {"Band", "A"}}}}));
  // The cooldown ends at exactly 1800 seconds. The failed try at 1799 does not start it anew, or
  // the next line would find nothing.
  EXPECT_EQ(recent.observe(skips, start + std::chrono::seconds(1799)), nullopt);
  EXPECT_NE(recent.observe(skips, start + std::chrono::seconds(1800)), nullopt);
}

// ---- the remark ----

TEST_F(ListeningLog, AStreakAsksTheVoiceForARemarkWithTheListenersDayPart) {
  listen_set_timezone(180);
  // An offset of 180 minutes moves 21:30 UTC to 00:30 the next day, so the remark must say night,
  // which is not the UTC part of the day.
  clock_.set_unix_ms(1'699'997'400'000);  // 21:30 UTC, 00:30 for the listener
  auto listens = sink();
  // Two skips only; the third comes 100 seconds later in another batch, so the streak has to carry
  // over from one call to the next.
  listens.record_listens({play(ListenReason::Skip, "A", "X"), play(ListenReason::Skip, "B", "Y")});
  clock_.advance(std::chrono::seconds(100));
  listens.record_listens({play(ListenReason::Skip, "C", "Z")});
  // The remark is spoken on another thread, so it may arrive after record_listens has returned.
  auto spoken = remarks_->wait_for(1);
  ASSERT_EQ(spoken.size(), 1u);
  // An empty interface language gives Russian, and empty notes add nothing, so the context is the
  // part of the day alone.
  EXPECT_EQ(spoken[0], (StreakRemark{SkipStreak{{{"Z", "C"}, {"Y", "B"}, {"X", "A"}}}, "Сейчас ночь.",
                                     RemarkLanguage::Russian}));
  EXPECT_EQ(rows("listens.jsonl").size(), 3u);

  // Three more within the cooldown find nothing; past it a replay speaks, in
  // English for the front end's "en", the context still Russian.
  clock_.advance(std::chrono::seconds(1000));
  listens.record_listens({play(ListenReason::Skip, "D"), play(ListenReason::Skip, "E"), play(ListenReason::Skip, "F")});
  // 1000 and 801 seconds make 1801, just past the cooldown of 1800.
  clock_.advance(std::chrono::seconds(801));
  listen_set_timezone(0);
  // Sets the wall clock back by hours, and the streak below is still found, so the cooldown does
  // not run on wall time.
  clock_.set_unix_ms(1'699'959'540'000);  // 10:59 UTC
  setup_->language = "en";
  // Each kind of notes, when not empty, adds a sentence of its own after the part of the day, the
  // listening notes first.
  setup_->listening_notes = "любит джаз";
  setup_->memory_notes = "живёт у моря";
  listens.record_listens(
      {play(ListenReason::Finished, "Song"), play(ListenReason::Finished, "Song"), play(ListenReason::Finished, "Song")});
  spoken = remarks_->wait_for(2);
  ASSERT_EQ(spoken.size(), 2u);
  EXPECT_EQ(spoken[1], (StreakRemark{ReplayStreak{{"Band", "Song"}},
                                     "Сейчас утро. Что она замечала в его прослушивании: любит джаз. "
                                     "Что он о себе рассказывал: живёт у моря.",
                                     RemarkLanguage::English}));
}

TEST_F(ListeningLog, AStreakTheVoiceCannotSpeakIsDroppedAndStillCoolsDown) {
  // The same title three times is still a skip streak, and the title later tells which batch led
  // to a remark.
  auto skips = [](std::string title) {
    return std::vector<ListenEvent>{play(ListenReason::Skip, title), play(ListenReason::Skip, title),
                                    play(ListenReason::Skip, title)};
  };
  // The streak is found and dropped, and its cooldown starts all the same. That is why the batch
  // 1000 seconds later stays silent although the voice could speak by then.
  setup_->remarks = false;
  auto listens = sink();
  listens.record_listens(skips("remarks off"));
  setup_->remarks = true;
  clock_.advance(std::chrono::seconds(1000));
  listens.record_listens(skips("cooling down"));
  setup_->available = false;
  clock_.advance(std::chrono::seconds(1000));
  // 2000 seconds after the first streak, so this one counts again. It is dropped as the voice is
  // away, and the cooldown starts over from here.
  listens.record_listens(skips("voice away"));

  // Only a streak past both cooldowns, with the voice there, is spoken.
  setup_->available = true;
  clock_.advance(std::chrono::seconds(1800));
  listens.record_listens(skips("spoken"));
  auto spoken = remarks_->wait_for(1);
  // Remarks are kept in order of arrival, so one from an earlier batch would stand first here
  // instead of "spoken".
  ASSERT_EQ(spoken.size(), 1u);
  EXPECT_EQ(std::get<SkipStreak>(spoken[0].streak).tracks[0].title, "spoken");

  // Without a voice at all, as the program is until the assistant joins, the
  // streak goes nowhere and the listens are stored as ever.
  ListenSink silent(ListenSinkVoice{}, library());
  // None of the voice's callbacks is set, so the sink must not call them blindly when it finds
  // this streak.
  silent.record_listens(skips("no voice"));
  // Five batches of three; whether a streak was spoken, dropped or cooling down, its listens are
  // stored.
  EXPECT_EQ(rows("listens.jsonl").size(), 15u);
}

TEST(ListenDayParts, LocalHoursAndTheirNames) {
  // The offset is in minutes, and the hour is the listener's local one.
  struct Case {
    std::int64_t unix_secs;
    std::int32_t offset;
    int hour;
    const char* part;
  };
  // 10:59 is still morning, and an hour's offset makes it 11:59, already day. Offsets may cross
  // midnight: -840 minutes from midnight gives 10 o'clock the day before, and -60 at the epoch
  // gives 23. A time of -5 gives hour 0, not 23.
  const Case cases[] = {
      {1'699'997'400, 180, 0, "ночь"},  {1'699'959'540, 0, 10, "утро"},  {1'699'959'540, 60, 11, "день"},
      {1'699'920'000, 17 * 60, 17, "вечер"}, {1'699'920'000, -840, 10, "утро"}, {0, -60, 23, "ночь"},
      {-5, 0, 0, "ночь"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix_secs);
    EXPECT_EQ(local_hour(c.unix_secs, c.offset), c.hour);
    // Takes the expected hour, not the computed one, so a wrong hour does not also fail the name.
    EXPECT_EQ(day_part(c.hour), c.part);
  }
}

}  // namespace
}  // namespace desktop
