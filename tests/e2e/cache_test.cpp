// The audio cache as a user meets it: its statistics and its clean-up, which
// spares downloads still being written and never touches the offline copies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kelo_harness.hpp"

namespace e2e {
namespace {

void write(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'a');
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

}  // namespace
}  // namespace e2e
