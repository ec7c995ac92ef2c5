// Liked tracks saved for offline play: which likes lack a copy, how a copy is
// obtained by the track's source key, the once-at-a-time rule and the
// start-up pick; on real folders, a real database and a fake yt-dlp.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/app/liked_downloads.hpp"
#include "desktop/library/likes.hpp"
#include "library/library_test_support.hpp"
#include "platform/shell.hpp"
#include "platform/testkit/eventually.hpp"
#include "platform/testkit/fake_program.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
using namespace std::chrono_literals;
using platform::testkit::eventually;
using platform::testkit::FakeProgram;
using platform::testkit::ScopedEnv;

// The key comes from the title and the fixed artist, so tests can rebuild it with
// make_track_key(title, "Band"). A later `at` means a newer like.
Liked liked(std::string title, std::optional<std::string> source_key = std::nullopt, std::uint64_t at = 1) {
  return Liked{make_track_key(title, "Band"), title, "Band", "https://img/t.jpg", at, std::move(source_key)};
}

TEST(LikedWithoutOffline, BySourceKeyOrByIdentity) {
  const std::vector<Liked> likes = {liked("One", "yt-1"), liked("Two", "yt-2"), liked("Three"), liked("Four", "au-4")};
  const std::vector<SavedTrack> offline = {
      {"yt-1", "Renamed", "Other", {}, 0, {}},  // same key
      {"yt-zz", "TWO!", "band", {}, 0, {}},     // same identity
      {"au-4x", "Four (Live)", "Band", {}, 0, {}},
  };
  // "One" is covered by its key although the saved title differs. "Two" is covered by title and
  // artist, where letter case and the "!" do not count. "Three" has no key and no namesake. "Four"
  // stays missing because "au-4x" is not "au-4" and "(Live)" makes it another recording.
  auto missing = find_liked_without_offline(likes, offline);
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].title, "Three");
  EXPECT_EQ(missing[1].title, "Four");
}

class LikedDownloads : public StoresTest {
 protected:
  static platform::shell::ShellConfig smoke_in(const fs::path& dir) {
    platform::shell::ShellConfig config;
    // The lookup holds its own copy of the path, so it does not depend on the argument's lifetime.
    // Every other variable reads as unset.
    config.env = [dir = dir.string()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == platform::shell::kSmokeDirVariable) return dir;
      return std::nullopt;
    };
    return config;
  }
  fs::path cached(const std::string& name) const { return data() / "caches" / "audio-hq-v2" / name; }
  // Under the write lock: the download workers read the likes meanwhile.
  void like(const Liked& l) { (*store_of(likes_)->write())->likes.push_back(l); }
  // No search finds anything.
  TrackSearch nothing_found() {
    // Both searches record the query and fail with the same text, so an empty `searched` means the
    // resolver was never asked.
    TrackSearch s;
    s.all_sources = [this](std::string_view query, std::optional<std::int64_t>) {
      searched.emplace_back(query);
      return base::Result<std::vector<MatchCandidate>>(base::fail("Ничего не найдено"));
    };
    s.all_sources_dedup = s.all_sources;
    return s;
  }
  std::vector<std::string> offline_keys() {
    std::vector<std::string> keys;
    auto entries = load_offline_entries(app_dirs(app_));
    EXPECT_TRUE(entries) << entries.error();
    // After a failed load this falls back to an empty list. The expectation above has already
    // reported the error, and a polling caller can carry on.
    for (const auto& t : entries.value_or(std::vector<SavedTrack>{})) keys.push_back(t.key);
    return keys;
  }

  platform::shell::Shell shell_{smoke_in(data())};
  platform::shell::AppHandle app_ = shell_.handle();
  FakeProgram tool{"yt-dlp"};
  // This reads tool.path(), so `tool` has to be declared before it, just as shell_ comes before
  // app_.
  ScopedEnv program{"TAVILUNE_YTDLP", tool.path().string()};
  std::vector<std::string> searched;
};

TEST_F(LikedDownloads, FiftyLikesRunAtMostTheFixedNumberOfToolsAtOnce) {
  // The pause makes runs overlap long enough to be counted. This one answer serves all fifty runs.
  tool.answer({.sleep = 100ms, .file = "fLaC" + std::string(40, 'x')});
  constexpr int kLikes = 50;
  for (int i = 0; i < kLikes; ++i) {
    // Titles and source keys are all different, so no two likes can share a download or a saved
    // copy.
    const Liked l = liked("Song " + std::to_string(i), "yt-vid" + std::to_string(i));
    like(l);
    spawn_liked_download(app_, nothing_found(), l.key, library());
  }
  std::size_t most = 0;
  // The deadline turns a stuck download into a failed count below and not an endless loop.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (offline_keys().size() < kLikes && std::chrono::steady_clock::now() < give_up) {
    std::size_t running = 0;
    // Each pass counts the runs alive at that moment, and `most` keeps the highest count seen.
    // Sampling can miss a short peak, so `most` is a lower bound of the real one.
    for (int i = 0; i < static_cast<int>(tool.calls().size()); ++i) running += tool.running(i) ? 1 : 0;
    most = std::max(most, running);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(offline_keys().size(), static_cast<std::size_t>(kLikes));
  // Without this check the upper limit would also hold if the sampling had never caught a tool
  // running.
  EXPECT_GE(most, 1u);
  EXPECT_LE(most, kLikeDownloadWorkers);
  EXPECT_EQ(tool.calls().size(), static_cast<std::size_t>(kLikes));
}

TEST_F(LikedDownloads, AVideoKeyIsFetchedAndKeptUnderItsKey) {
  like(liked("Song", "yt-vid"));
  tool.answer({.file = "fLaC" + std::string(40, 'x')});
  ASSERT_EQ(err(download_liked_track(app_, nothing_found(), make_track_key("Song", "Band"), library())), "ok");
  EXPECT_EQ(offline_keys(), (std::vector<std::string>{"yt-vid"}));
  EXPECT_TRUE(fs::exists(offline_dir() / "yt-vid.flac"));
  // A like carries no length, so the duration is stored as 0. The empty last field of the saved
  // track is left out of the JSON.
  EXPECT_EQ(rows("offline").at(0).payload,
            R"({"key":"yt-vid","title":"Song","artist":"Band","thumbnail":"https://img/t.jpg","duration_secs":0})");
  EXPECT_TRUE(searched.empty());

  // Already offline: nothing more is fetched.
  ASSERT_EQ(err(download_liked_track(app_, nothing_found(), make_track_key("Song", "Band"), library())), "ok");
  EXPECT_EQ(tool.calls().size(), 1u);
}

TEST_F(LikedDownloads, WhatEachSourceKeyLeadsTo) {
  // A "loc-" key is answered with "ok" but leaves no copy, which is why only "au-1234" is listed
  // below.
  like(liked("Local", "loc-abc"));
  like(liked("Stored", "au-1234"));
  // The cached file supplies the copy for the "au-" key, so neither yt-dlp nor a search is needed
  // for it.
  write_file(cached("au-1234.mp3"), "ID3\x04");
  like(liked("Broken", "yt-bad"));
  // Every run of the tool fails alike here, so the download ends up at the resolver however often
  // it is tried.
  for (int i = 0; i < 6; ++i) tool.answer({.exit_code = 1, .err = "ERROR: unable to download: timed out"});

  EXPECT_EQ(err(download_liked_track(app_, nothing_found(), make_track_key("Local", "Band"), library())), "ok");
  EXPECT_EQ(err(download_liked_track(app_, nothing_found(), make_track_key("Stored", "Band"), library())), "ok");
  EXPECT_EQ(offline_keys(), (std::vector<std::string>{"au-1234"}));
  // When both ways fail, the resolver's text comes first and the tool's second, joined by ". ".
  EXPECT_EQ(err(download_liked_track(app_, nothing_found(), make_track_key("Broken", "Band"), library())),
            "Ничего не найдено. yt-dlp завершился с ошибкой: ERROR: unable to download: timed out");
  EXPECT_EQ(searched, (std::vector<std::string>{"Band Broken"}));
  // A key that belongs to no like counts as nothing to do, not as an error.
  EXPECT_EQ(err(download_liked_track(app_, nothing_found(), "nobody|nothing", library())), "ok");
}

TEST_F(LikedDownloads, ADiskFailureOfTheVideoSkipsTheResolver) {
  like(liked("Song", "yt-vid"));
  // The full disk is recognised from the tool's error text. A copy found by the resolver would
  // have to go to the same disk, so no search follows.
  tool.answer({.exit_code = 1, .err = "ERROR: [Errno 28] No space left on device (os error 28)"});
  auto done = download_liked_track(app_, nothing_found(), make_track_key("Song", "Band"), library());
  EXPECT_EQ(err(done),
            "Не удалось записать трек на диск (сохранить скачанный трек): нет места на диске "
            "(yt-dlp завершился с ошибкой: ERROR: [Errno 28] No space left on device (os error 28))");
  EXPECT_TRUE(searched.empty());
}

TEST_F(LikedDownloads, OneDownloadOfAKeyAtATime) {
  like(liked("Song", "yt-slow"));
  // A held run stays alive until release(0), which keeps the first download open for as long as
  // the test needs.
  tool.answer({.file = "fLaC" + std::string(40, 'x'), .held = true});
  std::optional<base::Result<void>> first;
  std::thread running([&] { first = download_liked_track(app_, nothing_found(), make_track_key("Song", "Band"), library()); });
  // The second call may only start once the first is under way, or it could become the one that
  // downloads and then wait on the held tool.
  ASSERT_TRUE(eventually([&] { return tool.running(0); }));
  EXPECT_EQ(err(download_liked_track(app_, nothing_found(), make_track_key("Song", "Band"), library())), "ok");
  EXPECT_TRUE(tool.running(0));  // the second call did not wait for the first
  // The release has to come before the join, because the thread cannot finish while its tool is
  // held. `first` is read only after the join.
  tool.release(0);
  running.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(err(*first), "ok");
  EXPECT_EQ(tool.calls().size(), 1u);
}

TEST_F(LikedDownloads, StartUpRestoresOnlyTheNewestLike) {
  like(liked("First", "yt-a", 100));
  like(liked("Second", "yt-b", 300));
  like(liked("Third", "yt-c", 300));
  // The local like is the newest at 900 but is passed over. "Second" and "Third" tie at 300, and
  // the one added later wins, so only "yt-c" is fetched.
  like(liked("Local", "loc-z", 900));
  tool.answer({.file = "fLaC" + std::string(40, 'x')});
  restore_liked_downloads(app_, nothing_found(), library());
  ASSERT_EQ(tool.calls().size(), 1u);
  // The URL is the last argument, and the "yt-" prefix of the key is not part of the video id.
  EXPECT_EQ(tool.calls()[0].back(), "https://www.youtube.com/watch?v=c");
  EXPECT_EQ(offline_keys(), (std::vector<std::string>{"yt-c"}));
}

TEST_F(LikedDownloads, ANewLikeStartsItsDownloadAndAnUnlikeDoesNot) {
  std::vector<std::string> started;
  auto start = [&](const std::string& key) { started.push_back(key); };
  // The first toggle likes the track and calls `start`. The second finds the like, removes it and
  // must not call `start` again.
  ASSERT_TRUE(toggle_like("Song", "Band", std::nullopt, std::nullopt, std::string("yt-v"), library(), start));
  ASSERT_TRUE(toggle_like("Song", "Band", std::nullopt, std::nullopt, std::nullopt, library(), start));
  // The key puts the artist before the title, both in lower case.
  EXPECT_EQ(started, (std::vector<std::string>{"band|song"}));
}

}  // namespace
}  // namespace desktop
