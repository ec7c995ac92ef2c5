// The audio cache as a user meets it: its statistics and its clean-up, which
// spares downloads still being written and never touches the offline copies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kelo_harness.hpp"
#include "platform/testkit/fake_program.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::testkit::FakeProgram;

void write(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'a');
}

void set_age(const fs::path& path, std::chrono::seconds ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - ago);
}

TEST(Cache, StatsAndClearAnswerTheirJsonAndSpareADownloadInProgress) {
  Kelo kelo;
  EXPECT_EQ(kelo.call("cache_stats").body, R"({"cache_bytes":0,"cache_files":0,"offline_bytes":0,"offline_files":0})");

  const fs::path cache = kelo.dir() / "caches" / "audio-hq-v2";
  write(cache / "yt-abc.m4a", 1000);
  write(cache / "au-12.mp3", 500);
  write(cache / "yt-def.0f8e1c2a-6f0e-4c8e-9a77-2d1d8d6c7b10.dl.audio", 300);  // being written now
  write(kelo.dir() / "offline" / "yt-kept.flac", 70);
  write(kelo.dir() / "offline" / "cover.jpg", 9);

  auto stats = kelo.call("cache_stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(stats.body, R"({"cache_bytes":1800,"cache_files":3,"offline_bytes":70,"offline_files":1})");

  auto cleared = kelo.call("cache_clear");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.body, R"({"cache_bytes":300,"cache_files":1,"offline_bytes":70,"offline_files":1})");
  EXPECT_FALSE(fs::exists(cache / "yt-abc.m4a"));
  EXPECT_TRUE(fs::exists(kelo.dir() / "offline" / "yt-kept.flac"));

  auto cli = kelo.client({"call", "cache_stats"});
  EXPECT_EQ(cli.exit_code, 0);
  EXPECT_THAT(cli.out, ::testing::HasSubstr(R"("cache_files":1)"));
}

TEST(Cache, ClearingOverAndOverWhileTracksDownloadLosesNoneOfThem) {
  FakeProgram tool("yt-dlp");
  const std::string flac = "fLaC" + std::string(4000, 'x');
  // The first download is held until the first clean-up has answered, so
  // that the clean-up meets it under way.
  tool.answer({.file = flac, .held = true});
  tool.answer({.sleep = 500ms, .file = flac});
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  const fs::path cache = kelo.dir() / "caches" / "audio-hq-v2";
  write(kelo.dir() / "offline" / "yt-kept.flac", 70);
  // Left by a run that broke off hours ago: one of a key that is about to be
  // fetched again, one of a key nobody fetches.
  const fs::path stale_busy = cache / "yt-vid0.0f8e1c2a-6f0e-4c8e-9a77-2d1d8d6c7b10.dl.audio";
  const fs::path stale_idle = cache / "yt-idle.1a2b3c4d-6f0e-4c8e-9a77-2d1d8d6c7b10.dl.audio";
  write(stale_busy, 10);
  write(stale_idle, 10);
  set_age(stale_busy, 7200s);
  set_age(stale_idle, 7200s);

  constexpr std::size_t kTracks = 6;
  std::vector<HttpReply> queued(kTracks);
  std::vector<std::jthread> downloads;  // joined on every way out
  // Before they are joined, the held run is let go on every way out.
  struct ReleaseOnExit {
    FakeProgram& tool;
    ~ReleaseOnExit() { tool.release(); }
  } release_on_exit{tool};
  std::atomic<std::size_t> answered{0};
  auto started = [&](std::size_t runs) {
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (tool.calls().size() < runs && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    return tool.calls().size() == runs;
  };
  for (std::size_t i = 0; i < kTracks; ++i) {
    downloads.emplace_back([&, i] {
      const std::string id = "vid" + std::to_string(i);
      queued[i] = kelo.call("queue_online", R"({"item":{"kind":"youtube","id":")" + id + R"(","title":"Song )" + id +
                                                R"(","artist":"Band"},"next":false})");
      answered.fetch_add(1);
    });
    // vid0 first, so that it gets the long answer.
    if (i == 0) ASSERT_TRUE(started(1));
  }
  // Every download's tool has started: their keys are claimed until they end.
  ASSERT_TRUE(started(kTracks));
  int clears = 0;
  while (answered.load() < kTracks) {
    auto cleared = kelo.call("cache_clear");
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    EXPECT_THAT(cleared.body, ::testing::EndsWith(R"("offline_bytes":70,"offline_files":1})"));
    if (++clears == 1) {
      // Still running once the clean-up has answered: its key was claimed
      // throughout.
      EXPECT_TRUE(tool.running(0));
      EXPECT_TRUE(fs::exists(stale_busy)) << "a file of a key being fetched went";
      EXPECT_FALSE(fs::exists(stale_idle));
      tool.release(0);
    }
  }
  for (auto& t : downloads) t.join();
  EXPECT_GE(clears, 1);
  for (std::size_t i = 0; i < kTracks; ++i) EXPECT_EQ(queued[i].status, 200) << queued[i].body;
  auto queue = kelo.call("get_queue");
  for (std::size_t i = 0; i < kTracks; ++i) EXPECT_THAT(queue.body, ::testing::HasSubstr("\"Song vid" + std::to_string(i) + "\""));

  // Nothing is being fetched now: the next clean-up takes every file.
  EXPECT_EQ(kelo.call("cache_clear").body,
            R"({"cache_bytes":0,"cache_files":0,"offline_bytes":70,"offline_files":1})");
  EXPECT_EQ(kelo.terminate(), 0);
}

}  // namespace
}  // namespace e2e
