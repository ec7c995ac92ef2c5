// Queueing and prefetching single online tracks against a real engine, a
// real library database and cache folder, and a fake yt-dlp; the catalogue
// searches come in through the search seam.
#include "desktop/app/online_commands.hpp"
#include "desktop/library/track_provenance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/app_test_support.hpp"
#include "app/test_engine.hpp"
#include "platform/testkit/fake_program.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
using namespace std::chrono_literals;
namespace ae = audio_engine;
using platform::testkit::FakeProgram;
using platform::testkit::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kFlac = "fLaC" + std::string(64, 'f');

// The item carries no catalogue data. Only the kind "youtube" can be fetched from that, and any
// other kind depends on the cache or on data the test adds.
TrackRef item(std::string kind, std::string id, std::string title = "Song") {
  return TrackRef{std::move(kind), std::move(id), std::move(title), "Band", std::nullopt, 200, {}, {}, {}};
}

class OnlineCommands : public AppTest {
 protected:
  // Only all_sources_dedup is filled in, the search behind an exact match. A test whose path
  // reaches all_sources would have to set that one too.
  TrackSearch search() {
    TrackSearch s;
    s.all_sources_dedup = [this](std::string_view query, std::optional<std::int64_t>) {
      matched.emplace_back(query);
      return exact_results;
    };
    return s;
  }
  // `next` puts the track at the front of the queue, otherwise it goes to the end. The reply is
  // the queue after the change.
  base::Result<ae::QueueState> queue(const TrackRef& ref, bool next) {
    return queue_online_track(app_, *engine, search(), ref, next);
  }
  std::vector<std::string> titles(const ae::QueueState& state) {
    std::vector<std::string> out;
    for (const auto& t : state.queue) out.push_back(t.title);
    return out;
  }

  TestEngine rig;
  std::shared_ptr<ae::EngineHandle> engine = rig.engine;
  FakeProgram tool{"yt-dlp"};
  ScopedEnv program{"TAVILUNE_YTDLP", tool.path().string()};
  std::vector<std::string> matched;
  base::Result<std::vector<MatchCandidate>> exact_results = std::vector<MatchCandidate>{};
};

TEST_F(OnlineCommands, ACachedTrackIsQueuedWithoutTheNetwork) {
  // The cache is looked up by key, and kind "audius" with id "9001" gives "au-9001".
  write_file(audio_cache_dir() / "au-9001.mp3", "ID3 stored audio");
  // Without catalogue data it could not be fetched: only the cache serves it.
  auto state = queue(item("audius", "9001"), false);
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->queue.size(), 1u);
  const ae::Track& track = state->queue.front();
  EXPECT_EQ(track.source_key, std::optional<std::string>("au-9001"));
  EXPECT_EQ(track.genre, "Не указан");
  EXPECT_TRUE(track.recording_id);
  // The source key can also be found from the new track's id, so queueing has to record that link
  // as well.
  EXPECT_EQ(lookup_recording_source(track.id), std::optional<std::string>("au-9001"));
  EXPECT_THAT(tool.calls(), IsEmpty());
  // Queued on an idle player, it does not start.
  EXPECT_EQ(state->context.playback_state, ae::PlaybackState::Idle);
  EXPECT_EQ(state->context.current_track, std::nullopt);

  EXPECT_EQ(err(queue(item("audius", "9002"), false)), "нет данных трека");
  // Only "youtube" exactly is the video site.
  EXPECT_EQ(err(queue(item("YouTube", "9003"), false)), "нет данных трека");
  EXPECT_THAT(tool.calls(), IsEmpty());
}

TEST_F(OnlineCommands, NextPutsTheTrackFirstAndEachIdIsFetchedOnce) {
  // One answer is enough for all three downloads, because the last answer given is used again.
  tool.answer({.file = kFlac});
  ASSERT_TRUE(queue(item("youtube", "vidA", "A"), false));
  ASSERT_TRUE(queue(item("youtube", "vidB", "B"), false));
  auto first = queue(item("youtube", "vidC", "C"), true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_THAT(titles(*first), ElementsAre("C", "A", "B"));
  auto again = queue(item("youtube", "vidA", "A"), false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_THAT(titles(*again), ElementsAre("C", "A", "B", "A"));
  // Each queue entry gets an id of its own, so the same song can stand in the queue twice and
  // still be told apart. The source key is the same for both.
  EXPECT_NE(again->queue[1].id, again->queue[3].id);
  EXPECT_EQ(again->queue[1].source_key, again->queue[3].source_key);

  // Four tracks were queued with three fetches: the second "A" came from the cache.
  ASSERT_EQ(tool.calls().size(), 3u);
  EXPECT_EQ(tool.calls()[0].back(), "https://www.youtube.com/watch?v=vidA");
  EXPECT_EQ(again->context.queue_len, 4u);
  EXPECT_EQ(again->context.playback_state, ae::PlaybackState::Idle);
}

TEST_F(OnlineCommands, AMatchedItemKeepsItsOwnKey) {
  tool.answer({.file = kFlac});
  TrackRef wanted = item("audius", "77");
  wanted.online = OnlineTrack{};
  wanted.online->needs_match = true;
  MatchCandidate exact = make_catalogue_hit("matchVid", "Song", "Band", 200, "", "");
  exact.match_kind = MatchKind::Exact;
  exact_results = std::vector<MatchCandidate>{exact};
  auto state = queue(wanted, false);
  ASSERT_TRUE(state) << state.error();
  // The queued track keeps the key that was asked for, while the audio is cached under the match's
  // key. An offline save differs here, as it keeps the copy under the match.
  EXPECT_EQ(state->queue.front().source_key, std::optional<std::string>("au-77"));
  EXPECT_TRUE(fs::exists(audio_cache_dir() / "yt-matchVid.flac"));

  exact_results = std::vector<MatchCandidate>{};
  // The match is made anew each time. Without an exact result the request fails, although the
  // audio from before is still cached, and the queue stays at one track.
  EXPECT_EQ(err(queue(wanted, false)), "Точная запись не найдена");
  EXPECT_EQ(tool.calls().size(), 1u);
  EXPECT_EQ(ae::request_player_state(*engine)->queue_len, 1u);
}

TEST_F(OnlineCommands, ABadKeyIsRefusedBeforeAnyFetch) {
  // The last is longer than any service's id: yt-dlp would be handed it.
  for (std::string id : {std::string("../../x"), std::string("a b"), std::string("-o/tmp/x"), std::string("id;rm"),
                         std::string(), std::string(1 << 20, 'a')}) {
    EXPECT_EQ(err(queue(item("youtube", id), true)), "некорректный ключ трека") << id.substr(0, 16);
    EXPECT_EQ(err(prefetch_track(app_dirs(app_), search(), item("youtube", id))), "некорректный ключ трека")
        << id.substr(0, 16);
  }
  EXPECT_THAT(tool.calls(), IsEmpty());
  EXPECT_EQ(ae::request_player_state(*engine)->queue_len, 0u);
}

TEST_F(OnlineCommands, OnePrefetchAtATime) {
  tool.answer({.file = kFlac, .held = true});
  // The launch policy matters: a deferred task would not start before get(), and the wait below
  // would never see a call.
  auto slow = std::async(std::launch::async, [&] { return prefetch_track(app_dirs(app_), search(), item("youtube", "slow")); });
  // Once the tool has been called, the first prefetch holds the only place, so the next request is
  // sure to find it busy.
  ASSERT_TRUE(eventually([&] { return !tool.calls().empty(); }));
  ASSERT_EQ(tool.calls().size(), 1u);
  // Busy: answered at once, nothing fetched.
  EXPECT_EQ(err(prefetch_track(app_dirs(app_), search(), item("youtube", "other"))), "ok");
  // The release must come before get(), which would otherwise wait for a tool that is still held.
  tool.release(0);
  EXPECT_EQ(err(slow.get()), "ok");
  EXPECT_EQ(tool.calls().size(), 1u);
  EXPECT_TRUE(fs::exists(audio_cache_dir() / "yt-slow.flac"));
  EXPECT_FALSE(fs::exists(audio_cache_dir() / "yt-other.flac"));
}

TEST_F(OnlineCommands, AFailedPrefetchLeavesTheWayOpen) {
  // This is refused before the tool is started, so it uses up none of the answers below.
  EXPECT_EQ(err(prefetch_track(app_dirs(app_), search(), item("audius", "1"))), "нет данных трека");
  // The answers are used in order, so "gone" gets the failure and "fine" the download.
  tool.answer({.exit_code = 1, .err = "ERROR: Private video"});
  tool.answer({.file = kFlac});
  EXPECT_NE(err(prefetch_track(app_dirs(app_), search(), item("youtube", "gone"))), "ok");
  EXPECT_EQ(err(prefetch_track(app_dirs(app_), search(), item("youtube", "fine"))), "ok");
  // "ok" alone proves little, since a busy prefetch answers the same. The file shows that the
  // place was free again after both failures.
  EXPECT_TRUE(fs::exists(audio_cache_dir() / "yt-fine.flac"));
  // Stored now: nothing more is fetched for it.
  EXPECT_EQ(err(prefetch_track(app_dirs(app_), search(), item("youtube", "fine"))), "ok");
  // The two calls are for "gone" and for the first "fine".
  EXPECT_EQ(tool.calls().size(), 2u);
}

}  // namespace
}  // namespace desktop
