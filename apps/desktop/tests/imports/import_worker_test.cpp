/*
 * Runs the import worker against scripted audio and checks its events, its attempts and the job
 * left in the library. The error and back-off rules are tested first as plain functions; the rest
 * goes through a fixture whose runner replaces fetching, sleeping and event delivery with
 * callbacks that record what they were given. Sleeping advances a manual clock, so minutes of
 * back-off cost no real time, and the gaps between attempts can be compared exactly. The callbacks
 * run on worker threads and write their records under one mutex; the tests that call run() read
 * them after it has returned. The tests that use vk_start must wait for the finishing event and
 * then for an empty job registry before the fixture may go.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.hpp"
#include "desktop/imports/import_worker.hpp"
#include "desktop/library/library_store.hpp"
#include "library/library_test_support.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testing::err;
using testing::write_file;

TEST(ImportErrors, ClassifiedInOrder) {
  // Two rows hold phrases of two kinds and so fix the order of the checks. The first has a disk
  // phrase and "video unavailable" and must be DiskWrite; "Video unavailable. ничего не найдено"
  // must be Permanent, not NotFound. Upper-case rows, one of them Cyrillic, show that case does
  // not count. Text that matches nothing, down to the empty string, ends as RateLimited.
  const std::pair<const char*, ImportErrorKind> cases[] = {
      {"Не удалось записать трек на диск (move): video unavailable", ImportErrorKind::DiskWrite},
      {"No space left on device (os error 28)", ImportErrorKind::DiskWrite},
      {"ERROR: Sign in to CONFIRM YOUR AGE", ImportErrorKind::Permanent},
      {"This video is not available", ImportErrorKind::Permanent},
      {"Private video", ImportErrorKind::Permanent},
      {"Video unavailable. ничего не найдено", ImportErrorKind::Permanent},
      {"blocked on copyright grounds", ImportErrorKind::Permanent},
      {"Трек НЕ НАЙДЕН НА YOUTUBE", ImportErrorKind::Permanent},
      {"Выберите версию записи в предпросмотре Spotify", ImportErrorKind::Permanent},
      {"Ничего не найдено среди полноразмерных записей", ImportErrorKind::NotFound},
      {"HTTP Error 429: Too Many Requests", ImportErrorKind::RateLimited},
      {"", ImportErrorKind::RateLimited},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(classify_import_error(text), kind) << text;
}

TEST(ImportErrors, BackOffDoublesUpToFiveMinutes) {
  // The wait is 20 s doubled n - 1 times and cut at 300 s: n = 4 gives 160, n = 5 would give 320
  // and becomes 300. At n = 40 the uncapped number no longer fits 32 bits, so that row checks that
  // the cap holds for a long streak too.
  const std::pair<std::uint32_t, int> cases[] = {{1, 20}, {2, 40}, {3, 80}, {4, 160}, {5, 300}, {6, 300}, {40, 300}};
  for (const auto& [n, secs] : cases) EXPECT_EQ(import_backoff(n), std::chrono::seconds(secs)) << n;
}

// A scripted source of track audio: each title answers its queue of results
// in turn (success once the queue is empty).
class ImportRunTest : public testing::StoresTest {
 protected:
  // The callbacks hold a pointer to the fixture, so a run started with this runner has to end
  // before the fixture is destroyed.
  ImportRunner runner() {
    ImportRunner r{.app = app(), .library = library()};
    r.clock = &clock_;
    r.get_audio = [this](const ImportTrack& track, bool strict) -> base::Result<ResolvedTrackAudio> {
      std::optional<std::string> failure;
      {
        // The lock covers the bookkeeping alone and is let go before during_ runs. Some hooks
        // block until the other worker arrives here as well, and with mutex_ still held that
        // worker could never get in.
        std::lock_guard lock(mutex_);
        asked_.push_back(track.title);
        // Taken when the attempt begins, before during_ can block, so gaps() measures from start
        // to start.
        called_at_.push_back(clock_.monotonic());
        stricts_.insert(strict);
        // A title without a script gets an empty queue here and therefore succeeds on its first
        // attempt.
        auto& queue = script_[track.title];
        if (!queue.empty()) {
          failure = queue.front();
          queue.pop_front();
        }
      }
      // The outcome is already picked but not yet returned, so whatever the hook does, such as
      // cancelling or deleting the job, happens in the middle of a download.
      if (during_) during_(track);
      if (failure) return base::fail(*failure);
      return ResolvedTrackAudio{"yt-" + track.title, std::nullopt, 100};
    };
    r.emit = [this](const VkProgress& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      // Notified while the lock is held, after the event is stored, so wait_finished() finds it
      // when it counts again.
      if (event.finished) finished_.notify_all();
    };
    // Both workers share this clock, so their sleeps add up: two workers waiting 20 s each move it
    // by 40 s. A test that checks exact gaps has to keep the other worker from sleeping meanwhile.
    r.sleep = [this](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
      }
      clock_.advance(d);
    };
    return r;
  }

  // Without an id the job gets the next number, starting at 101. Tracks are made from their
  // position counted from 0, though the index they store counts from 1. The save happens here, so
  // a revision to compare with must be read after this call.
  std::string make_job(const std::vector<std::string>& titles, std::string id = "") {
    ImportList job{id.empty() ? std::to_string(++next_id_) : id, "J", 1, 2, {}, {}, {}};
    for (const auto& title : titles) job.tracks.push_back(new_import_track(job.tracks.size(), "A", title));
    EXPECT_EQ(err(save_import_job(app(), job, library())), "ok");
    return job.id;
  }
  // Reads the job back from the library, not from the run's memory. A failed lookup is reported as
  // a test failure and gives an empty list, so a caller that indexes its tracks depends on the job
  // being there.
  ImportList stored(const std::string& id) {
    auto job = find_import_job(app(), id);
    EXPECT_TRUE(job) << job.error();
    return job ? *job : ImportList{};
  }
  // Registers the flags first, as the run takes its entry out of the registry when it ends;
  // several tests then check that the registry is empty. The call returns when the run is over, so
  // its results can be read straight away.
  void run(const std::string& id, bool retry_failed = false) {
    auto flags = std::make_shared<ImportRunFlags>();
    (*jobs_.running.lock())->emplace(id, flags);
    // Set before the workers start, because a during_ hook may cancel through it.
    flags_ = flags;
    run_import_job(runner(), stored(id), id, flags, retry_failed, jobs_);
  }
  // The time spent waiting out back-offs (the wait slices), apart from the
  // pause after each track.
  std::chrono::milliseconds waited() {
    std::lock_guard lock(mutex_);
    std::chrono::milliseconds sum{0};
    for (auto d : sleeps_)
      if (d <= kImportWaitSlice) sum += d;
    return sum;
  }
  // The time between one attempt and the next, in seconds: of every
  // attempt, or of the attempts on one title.
  std::vector<double> gaps(const std::optional<std::string>& title = std::nullopt) {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    std::optional<std::chrono::steady_clock::time_point> last;
    // asked_ and called_at_ are filled together, so one position in both is one attempt. Three
    // attempts at 0, 20 and 60 s give the two gaps 20 and 40; a single attempt gives none.
    for (std::size_t i = 0; i < called_at_.size(); ++i) {
      if (title && asked_[i] != *title) continue;
      if (last) out.push_back(std::chrono::duration<double>(called_at_[i] - *last).count());
      last = called_at_[i];
    }
    return out;
  }
  void wait_finished(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate counts the finishing events stored so far, so one that came before this call
    // is not missed. After 60 s it returns without failing, and the checks that follow have to
    // notice.
    finished_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::count_if(events_.begin(), events_.end(), [](const VkProgress& e) { return e.finished; }) >=
             static_cast<std::ptrdiff_t>(count);
    });
  }

  // Guards what the callbacks write: script_, asked_, called_at_, stricts_, events_ and sleeps_.
  // during_ and flags_ are not under it and have to be set before the workers start.
  std::mutex mutex_;
  std::condition_variable finished_;
  std::map<std::string, std::deque<std::string>> script_;
  std::vector<std::string> asked_;
  std::vector<std::chrono::steady_clock::time_point> called_at_;
  std::set<bool> stricts_;
  std::vector<VkProgress> events_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void(const ImportTrack&)> during_;
  std::shared_ptr<ImportRunFlags> flags_;
  ImportJobs jobs_;
  int next_id_ = 100;
};

// A track left Working is taken up again in either kind of run. A Failed one is asked for again
// just with retry_failed, and not even then if its error text is of the permanent kind. A Ready
// one is left alone.
TEST_F(ImportRunTest, ResetBeforeTheRun) {
  struct Case {
    ImportStatus status;
    std::optional<std::string> error;
    bool retried_with_retry, retried_without;
  };
  const Case cases[] = {
      {ImportStatus::Working, "was working", true, true},
      {ImportStatus::Failed, "ERROR: Video Unavailable", false, false},
      {ImportStatus::Failed, "Ничего не найдено", true, false},
      {ImportStatus::Failed, "Не удалось записать трек на диск: full", true, false},
      {ImportStatus::Failed, "boom", true, false},
      {ImportStatus::Failed, std::nullopt, true, false},
      {ImportStatus::Ready, std::nullopt, false, false},
  };
  for (bool retry : {true, false}) {
    // A new job for each pass, since the first pass turns most of its tracks Ready.
    ImportList job{std::to_string(++next_id_), "J", 1, 2, {}, {}, {}};
    for (const Case& c : cases) {
      // The title carries the position the track is about to get, which is the row number in
      // cases; the expected list below relies on that.
      job.tracks.push_back(new_import_track(job.tracks.size(), "A", "t" + std::to_string(job.tracks.size())));
      job.tracks.back().status = c.status;
      job.tracks.back().error = c.error;
    }
    ASSERT_EQ(err(save_import_job(app(), job, library())), "ok");
    asked_.clear();
    run(job.id, retry);
    // With retry_failed this becomes t0, t2, t3, t4, t5, and without it just t0.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i)
      if (retry ? cases[i].retried_with_retry : cases[i].retried_without) expected.push_back("t" + std::to_string(i));
    // Two workers may ask in either order, so the titles are sorted. With one digit in each title,
    // text order equals row order.
    std::sort(asked_.begin(), asked_.end());
    EXPECT_EQ(asked_, expected) << "retryFailed " << retry;
    const ImportList after = stored(job.id);
    EXPECT_EQ(after.tracks[1].status, ImportStatus::Failed);
    EXPECT_EQ(after.tracks[1].error, "ERROR: Video Unavailable");
    EXPECT_EQ(after.tracks[0].status, ImportStatus::Ready);
    EXPECT_EQ(after.tracks[0].error, std::nullopt);
    EXPECT_EQ(after.tracks[4].status, retry ? ImportStatus::Ready : ImportStatus::Failed);
  }
  EXPECT_TRUE((*jobs_.running.lock())->empty());
}

TEST_F(ImportRunTest, RateLimitedTrackIsRequeuedAndBackedOff) {
  const std::string id = make_job({"T"});
  // Two failures are scripted, so the third attempt finds an empty queue and succeeds, one failure
  // short of the limit that would fail the track.
  script_["T"] = {"HTTP Error 429", "HTTP Error 429"};
  run(id);
  EXPECT_EQ(asked_, (std::vector<std::string>{"T", "T", "T"}));
  EXPECT_EQ(gaps(), (std::vector<double>{20, 40}));
  // working, then pending with the waiting text, working again carrying it, ...
  ASSERT_EQ(events_.size(), 7u);
  // Three attempts make seven events: Working at 0, 2 and 4, Pending after the failures at 1 and
  // 3, Ready at 5 and the finishing one at 6.
  EXPECT_EQ(events_[0].status, ImportStatus::Working);
  EXPECT_EQ(events_[0].error, std::nullopt);
  EXPECT_EQ(events_[1].status, ImportStatus::Pending);
  EXPECT_EQ(events_[1].error, "YouTube ограничивает запросы — жду и повторю");
  EXPECT_EQ(events_[2].status, ImportStatus::Working);
  EXPECT_EQ(events_[2].error, "YouTube ограничивает запросы — жду и повторю");
  EXPECT_EQ(events_[5].status, ImportStatus::Ready);
  EXPECT_EQ(events_[5].key, "yt-T");
  EXPECT_EQ(events_[5].error, std::nullopt);
  EXPECT_EQ(events_[5].ready, 1u);
  EXPECT_TRUE(events_[6].finished);
  EXPECT_EQ(events_[6].paused, std::nullopt);
  // The finishing event repeats the last track's state and adds the totals. Absent values must
  // appear as null, and the order of the fields is part of the comparison.
  EXPECT_EQ(base::json::to_string(events_[6]),
            R"({"id":")" + id + R"(","index":1,"status":"ready","key":"yt-T","thumbnail":null,"error":null,)"
                                R"("ready":1,"failed":0,"total":1,"finished":true,"paused":null})");
  EXPECT_EQ(stored(id).tracks[0].status, ImportStatus::Ready);
  // A job with a plain number as its id is asked for without strict matching.
  EXPECT_EQ(stricts_, std::set<bool>{false});
}

TEST_F(ImportRunTest, ASuccessStartsTheBackOffAgainAtTwentySeconds) {
  // One worker fails "a", gets it, then fails "c" twice; "b" holds the other
  // worker until then, so that the clock moves by one worker's waits alone.
  const std::string id = make_job({"a", "b", "c"});
  // The success of "a" has to end the streak. If it went on, the first failure of "c" would count
  // as the second in a row and its gaps would be 40 and 80 instead of 20 and 40.
  script_["a"] = {"HTTP Error 429"};
  script_["c"] = {"HTTP Error 429", "HTTP Error 429"};
  std::mutex gate;
  std::condition_variable changed;
  std::map<std::string, int> tries;
  during_ = [&](const ImportTrack& track) {
    std::unique_lock lock(gate);
    const int n = ++tries[track.title];
    changed.notify_all();
    // "a" waits until "b" is taken, so that the first worker cannot take "b" too.
    if (track.title == "a" && n == 1) changed.wait_for(lock, std::chrono::seconds(60), [&] { return tries["b"] > 0; });
    // The time of an attempt is recorded before this hook runs, so once "c" is in its third try
    // both of its gaps are fixed and "b" may go on and sleep.
    if (track.title == "b") changed.wait_for(lock, std::chrono::seconds(60), [&] { return tries["c"] >= 3; });
  };
  run(id);
  EXPECT_EQ(gaps("a"), std::vector<double>{20});
  EXPECT_EQ(gaps("c"), (std::vector<double>{20, 40}));
  for (const ImportTrack& track : stored(id).tracks) EXPECT_EQ(track.status, ImportStatus::Ready) << track.title;
}

TEST_F(ImportRunTest, TheThirdLimitedFailureFailsTheTrack) {
  const std::string id = make_job({"T"});
  // These texts match no known phrase and so count as rate limiting. The track may fail twice and
  // be queued again; the third failure is final and keeps its own text, not the waiting text.
  script_["T"] = {"e1", "e2", "e3"};
  run(id);
  EXPECT_EQ(gaps(), (std::vector<double>{20, 40}));
  const ImportTrack track = stored(id).tracks[0];
  EXPECT_EQ(track.status, ImportStatus::Failed);
  EXPECT_EQ(track.error, "e3");
}

TEST_F(ImportRunTest, SixLimitedFailuresInARowPauseTheRun) {
  const std::string id = make_job({"a", "b", "c"});
  // Three failures per title are enough for nine attempts, so the run has to be stopped by the
  // streak and not by an emptied script.
  for (const char* t : {"a", "b", "c"}) script_[t] = {"429", "429", "429"};
  run(id);
  // The other worker may be in the middle of a download when the pause comes.
  EXPECT_GE(asked_.size(), 6u);
  EXPECT_LE(asked_.size(), 7u);
  const VkProgress& last = events_.back();
  EXPECT_TRUE(last.finished);
  EXPECT_EQ(last.paused, "YouTube временно ограничил запросы (проверка «вы не бот»). Подождите и нажмите «Продолжить»");
  EXPECT_EQ(last.index, 3u);  // the last track of the list, whatever its status
  const ImportList after = stored(id);
  int pending = 0;
  for (const ImportTrack& t : after.tracks) {
    EXPECT_NE(t.status, ImportStatus::Working);
    EXPECT_NE(t.status, ImportStatus::Ready);
    pending += t.status == ImportStatus::Pending;
  }
  // Failing all three tracks would take nine attempts and at most seven were made, so at least one
  // track must still be waiting for the next start.
  EXPECT_GE(pending, 1);
}

TEST_F(ImportRunTest, TwoWorkersForTwoPendingTracks) {
  const std::string id = make_job({"a", "b"});
  std::mutex gate;
  std::condition_variable both_in;
  int inside = 0;
  // Each hook call waits first and then combines with the old value, so a timeout in one worker is
  // not overwritten by a success in the other.
  bool met = true;
  during_ = [&](const ImportTrack&) {
    std::unique_lock lock(gate);
    ++inside;
    both_in.notify_all();
    // Each waits for the other: only two workers at once get past this.
    met = both_in.wait_for(lock, std::chrono::seconds(60), [&] { return inside >= 2; }) && met;
  };
  run(id);
  EXPECT_TRUE(met);
  EXPECT_EQ(stored(id).tracks[1].status, ImportStatus::Ready);
}

TEST_F(ImportRunTest, ACancelDuringADownloadLeavesTheTrackAsItWas) {
  ImportList job{"300", "J", 1, 2, {}, {}, {new_import_track(0, "A", "T"), new_import_track(1, "A", "U")}};
  job.tracks[0].error = "earlier";
  job.tracks[1].status = ImportStatus::Ready;
  ASSERT_EQ(err(save_import_job(app(), job, library())), "ok");
  // The failure is scripted although the run is cancelled: it comes back after the flag is set,
  // and must then cause neither a wait nor a second attempt nor a new error text on the track.
  script_["T"] = {"HTTP Error 429"};
  during_ = [this](const ImportTrack&) { flags_->cancel = true; };
  run("300");
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_EQ(waited(), std::chrono::milliseconds(0));
  const ImportTrack track = stored("300").tracks[0];
  EXPECT_EQ(track.status, ImportStatus::Pending);
  EXPECT_EQ(track.error, "earlier");
}

TEST_F(ImportRunTest, SavesEveryFifthResultAndAtTheEnd) {
  std::vector<std::string> titles;
  // Eleven leaves one result after the 10th, so the save at the end has something of its own to
  // store.
  for (int i = 0; i < 11; ++i) titles.push_back("t" + std::to_string(i));
  const std::string id = make_job(titles);
  const auto before = revision(kImportsCollection);
  run(id);
  EXPECT_EQ(revision(kImportsCollection), before + 3);  // after the 5th, the 10th, and at the end
  EXPECT_EQ(summarize_import_job(stored(id), false).ready, 11u);
}

TEST_F(ImportRunTest, ADeletedRunningJobIsNotWrittenBack) {
  const std::string id = make_job({"T"});
  // The row disappears while the run still holds its own copy of the job. Saving that copy at the
  // end would bring the deleted import back.
  during_ = [&](const ImportTrack&) { ASSERT_EQ(err(vk_delete(app(), jobs_, id)), "ok"); };
  run(id);
  EXPECT_EQ(err(find_import_job(app(), id)), "импорт не найден");
  ASSERT_FALSE(events_.empty());
  EXPECT_TRUE(events_.back().finished);
  EXPECT_TRUE((*jobs_.running.lock())->empty());
}

TEST_F(ImportRunTest, AFailureInsideTheJobLockStillEndsTheRun) {
  const std::string id = make_job({"T"});
  // The panic is expected, so the hook is silenced for the run and put back before the checks.
  base::PanicHook previous = base::take_panic_hook();
  base::set_panic_hook([](const base::PanicInfo&) {});
  ImportRunner r = runner();
  // The wrapper calls this copy; calling r.emit from inside itself would never end.
  auto emit = r.emit;
  int calls = 0;
  r.emit = [&](const VkProgress& event) {
    // The first event is the one that announces T as Working. It is lost in the panic, so the
    // finishing event is the single one that reaches events_.
    if (++calls == 1) base::panic("failing on purpose");
    emit(event);
  };
  auto flags = std::make_shared<ImportRunFlags>();
  (*jobs_.running.lock())->emplace(id, flags);
  run_import_job(r, stored(id), id, flags, false, jobs_);
  base::set_panic_hook(std::move(previous));
  EXPECT_TRUE((*jobs_.running.lock())->empty());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(events_[0].finished);
  EXPECT_EQ(stored(id).tracks[0].status, ImportStatus::Pending);  // "working" when it failed
}

TEST_F(ImportRunTest, EmptyJobsAndStrictMode) {
  const std::string empty = make_job({});
  // A job without tracks sends no event at all, not even a finishing one, while a job whose tracks
  // are all Ready sends just the finishing one.
  run(empty);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE((*jobs_.running.lock())->empty());

  const std::string done = make_job({"x"});
  ImportList job = stored(done);
  job.tracks[0].status = ImportStatus::Ready;
  ASSERT_EQ(err(save_import_job(app(), job, library())), "ok");
  run(done);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(events_[0].finished);
  EXPECT_TRUE(asked_.empty());

  // The id has the form of a Spotify list id, "spotify" and 64 hex digits, and that alone turns
  // strict matching on. The jobs above asked for nothing, so stricts_ holds this run's value
  // alone.
  const std::string spotify = make_job({"s"}, "spotify" + std::string(64, 'a'));
  run(spotify);
  EXPECT_EQ(stricts_, std::set<bool>{true});
}

TEST_F(ImportRunTest, StartOnceAndCancel) {
  const std::string id = make_job({"a", "b", "c"});
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  // Keeps the downloads open until the test says so, which makes sure that the run is still going
  // during the checks below.
  during_ = [&](const ImportTrack&) {
    std::unique_lock lock(gate);
    opened.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
  };
  // "1-2" is refused for its form and "999" because no such job is stored. Neither may leave an
  // entry in the registry, or the job would look as if it were running.
  EXPECT_EQ(err(vk_start(runner(), jobs_, "1-2", false)), "некорректный идентификатор импорта");
  EXPECT_EQ(err(vk_start(runner(), jobs_, "999", false)), "импорт не найден");
  EXPECT_TRUE((*jobs_.running.lock())->empty());
  ASSERT_EQ(err(vk_start(runner(), jobs_, id, false)), "ok");
  // This copy keeps the flags readable after the run has removed its entry.
  auto flags = (*jobs_.running.lock())->at(id);
  ASSERT_EQ(err(vk_start(runner(), jobs_, id, true)), "ok");
  EXPECT_EQ((*jobs_.running.lock())->at(id), flags);  // the same run
  auto listed = vk_list(app(), jobs_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)[0].running);
  vk_cancel(jobs_, id);
  vk_cancel(jobs_, "other");
  EXPECT_TRUE(flags->cancel);
  {
    // Set under the lock, so that a worker between testing the flag and going to sleep cannot miss
    // the notification.
    std::lock_guard lock(gate);
    open = true;
  }
  opened.notify_all();
  wait_finished(1);
  // The entry goes after the last event; wait for it through the registry's lock.
  for (;;) {
    if ((*jobs_.running.lock())->empty()) break;
    std::this_thread::yield();
  }
  // Both workers were at most in their first download when the cancel came, so the third track is
  // never asked for.
  EXPECT_LE(asked_.size(), 2u);
  EXPECT_FALSE(stored(id).tracks.empty());
}

TEST_F(ImportRunTest, TwoJobsAtOnceWithCommandsRacingThem) {
  std::vector<std::string> titles;
  for (int i = 0; i < 8; ++i) titles.push_back("t" + std::to_string(i));
  const std::string first = make_job(titles);
  const std::string second = make_job(titles);
  ImportRunner r = runner();
  // Yields instead of moving the clock, so that both runs and the commands below mix as much as
  // possible.
  r.sleep = [](std::chrono::milliseconds) { std::this_thread::yield(); };
  ASSERT_EQ(err(vk_start(r, jobs_, first, false)), "ok");
  ASSERT_EQ(err(vk_start(r, jobs_, second, false)), "ok");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(err(vk_list(app(), jobs_)), "ok");
  vk_cancel(jobs_, first);
  EXPECT_EQ(err(vk_delete(app(), jobs_, second)), "ok");
  // The cancelled run and the run of the deleted job both send their finishing event.
  wait_finished(2);
  for (;;) {
    if ((*jobs_.running.lock())->empty()) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(err(find_import_job(app(), second)), "импорт не найден");
  // How far the first run got before the cancel is left to chance, so the test asks no more than
  // that its job is still stored.
  EXPECT_EQ(err(find_import_job(app(), first)), "ok");
}

// ---- a preferred version ----

TEST_F(ImportRunTest, APreferredReferenceIsDownloadedNotSearchedAndKeptUnderItsStoredKey) {
  fs::create_directories(audio_cache_dir());
  // The file has the name that belongs to the match: "yt-" and the candidate's id, match1.
  write_file(audio_cache_dir() / "yt-match1.m4a", "audio");
  int searches = 0;
  TrackSearch search;
  search.all_sources_dedup = [&](std::string_view, std::optional<std::int64_t>) -> base::Result<std::vector<MatchCandidate>> {
    ++searches;
    MatchCandidate exact;
    exact.id = "match1";
    // Differs from the other titles, so the saved entry shows where its title came from.
    exact.title = "Other title";
    exact.match_kind = MatchKind::Exact;
    exact.duration_secs = 180;
    return std::vector<MatchCandidate>{exact};
  };
  search.all_sources = [&](std::string_view, std::optional<std::int64_t>) -> base::Result<std::vector<MatchCandidate>> {
    ADD_FAILURE() << "the import track itself was searched for";
    return base::fail("no");
  };
  ImportTrack track = new_import_track(0, "Import Artist", "Import Title");
  OnlineTrack online{"p1", "Catalogue Title", "Catalogue Artist", "g", 180, std::nullopt, "https://x/v1", true};
  track.preferred = TrackRef{"audius", "p1", "Catalogue Title", "Catalogue Artist", "th", 180, std::nullopt, online,
                             std::nullopt};
  auto saved = get_preferred_audio(app(), search, track);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(searches, 1);  // the match of the catalogue track
  EXPECT_EQ(saved->key, "yt-match1");
  auto offline = load_offline_entries(app());
  ASSERT_TRUE(offline) << offline.error();
  ASSERT_EQ(offline->size(), 1u);
  // The saved entry is put together from three places: the key from the match, the title and
  // artist from the import track, and the thumbnail "th" from the preferred reference.
  EXPECT_EQ((*offline)[0].key, "yt-match1");
  EXPECT_EQ((*offline)[0].title, "Import Title");
  EXPECT_EQ((*offline)[0].artist, "Import Artist");
  EXPECT_EQ((*offline)[0].thumbnail, "th");
}

}  // namespace
}  // namespace desktop
