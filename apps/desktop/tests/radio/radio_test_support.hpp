#pragma once
// The radio's test fixture: library stores of the test's own in a migrated
// smoke data folder, the radio's yt-dlp stand-in on the search path of the
// runner, caches and a clock of the test's own, and the workers a run
// starts, joined when the test ends.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/test_engine.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/library/playlists.hpp"
#include "desktop/radio/radio_flow.hpp"
#include "library/library_test_support.hpp"
#include "platform/shell.hpp"
#include "radio/radio_fakes.hpp"

namespace desktop::testing {

// The workers of the runs a test starts; joined at its end.
class Workers {
 public:
  ~Workers() { join_all(); }
  void start(std::string, std::function<void()> body) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(body));
  }
  void join_all() {
    for (;;) {
      std::thread next;
      {
        std::lock_guard lock(mutex_);
        if (threads_.empty()) return;
        next = std::move(threads_.back());
        threads_.pop_back();
      }
      next.join();
    }
  }
  std::size_t started() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// A video candidate of a plausible length.
inline MatchCandidate video(const std::string& id, const std::string& title, const std::string& artist) {
  MatchCandidate c;
  c.id = id;
  c.title = title;
  c.artist = artist;
  c.duration_secs = 200;
  return c;
}

class RadioTest : public StoresTest {
 protected:
  void TearDown() override {
    // Every run stops, so that its flow and workers end.
    end_play_runs();
    workers_.join_all();
    StoresTest::TearDown();
  }

  platform::shell::AppHandle handle() const { return shell_.handle(); }
  AppDirs dirs() const { return app_dirs(handle()); }

  RadioParts parts() {
    RadioParts p{.vibes = vibes_,
                 .library = library(),
                 .catalogue = CatalogueContext{searches_, empty_, blacklist_},
                 .gathering = MixGathering{mixes_, blacklist_, clock_}};
    p.sleep = [this](std::chrono::milliseconds wait) { on_sleep(wait); };
    p.start_worker = [this](std::string name, std::function<void()> body) {
      workers_.start(std::move(name), std::move(body));
    };
    return p;
  }
  // What a flow's wait does; by default it ends every run after 200 waits.
  virtual void on_sleep(std::chrono::milliseconds) {
    if (++sleeps_ >= 200) end_play_runs();
  }

  void offline(const std::string& key, const std::string& title, const std::string& artist) {
    ASSERT_EQ(err(upsert_offline_entry(data(), key, SavedTrack{key, title, artist, std::nullopt, 200, std::nullopt})),
              "ok");
    write_file(data() / "offline" / (key + ".mp3"), "ID3");
  }
  void like(const std::string& title, const std::string& artist, std::uint64_t at = 0) {
    auto held = lock_likes_for_writing(likes_);
    ASSERT_TRUE(held);
    (**held).likes.push_back(Liked{make_track_key(title, artist), title, artist, std::nullopt, at, std::nullopt});
  }
  void played(const std::string& title, const std::string& artist, std::uint32_t plays) {
    auto held = lock_likes_for_writing(likes_);
    ASSERT_TRUE(held);
    (**held).plays.push_back(PlayStat{make_track_key(title, artist), title, artist, plays, 0});
  }
  void listen(const std::string& title, const std::string& artist, std::uint64_t listened_ms,
              std::optional<std::string> key = std::nullopt, std::uint64_t ts = 1000) {
    Record r;
    r.id = "listen-" + std::to_string(next_listen_++);
    r.device = "dev";
    r.ts = ts;
    r.key = std::move(key);
    r.title = title;
    r.artist = artist;
    r.listened_ms = listened_ms;
    r.reason = "finished";
    auto log = store_of(listens_)->lock();
    ASSERT_TRUE(log);
    ASSERT_TRUE(store_listen_records(**log, std::vector<Record>{r}, std::chrono::milliseconds(5000)));
  }
  void block(const std::string& key, const std::string& title, const std::string& artist) {
    blacklist_store().entries.push_back(Blocked{key, key, title, artist, std::nullopt});
  }

  std::filesystem::path tone_ = tone_mp3("radio-tone.mp3", 1.0);
  RadioTool tool_{tone_};
  platform::testkit::ScopedEnv ytdlp_{"TAVILUNE_YTDLP", tool_.path().string()};
  platform::shell::Shell shell_{smoke_shell_config(data())};
  SearchCache searches_{clock_};
  SearchCache mixes_{clock_};
  EmptySearches empty_{clock_};
  VibeStoreSlot vibes_;
  Workers workers_;
  std::atomic<int> sleeps_{0};
  int next_listen_ = 0;
};

}  // namespace desktop::testing
