/*
 * Drives run_radio_flow against the queue of a test engine, a scripted download tool and a
 * replaced sleep, then reads the outcome from the queued titles, the tool's recorded runs and the
 * log. The fixture first claims a play run and starts an endless context, because the flow works
 * under that run number and stops once the run is superseded or the context is no longer endless.
 * The sleep hook is where a test steps in while the flow waits. The explore tests add a taste and
 * stored embeddings, so that candidates are judged by fit as well.
 */
#include "desktop/radio/radio_flow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "desktop/core/play_runs.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/taste/library_runs.hpp"
#include "radio/radio_test_support.hpp"

namespace desktop {
namespace {

namespace ae = audio_engine;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Listed;
using testing::LogCapture;
using testing::RadioTest;
using testing::TestEngine;
using testing::video;

// A unit vector whose dot product with the first axis is `fit`.
Embedding at_fit(float fit) {
  // Putting the remainder on the second axis keeps the length at 1: 0.6 gives 0.8, since 0.36 +
  // 0.64 = 1. `fit` must lie between -1 and 1, or the root is not a number.
  Embedding e(kStoredEmbeddingSize, 0.0f);
  e[0] = fit;
  e[1] = std::sqrt(1.0f - fit * fit);
  return e;
}

// One centre of weight 1 and no negatives, so at_fit(0.4) scores 0.40 and the fits in the log can
// be read straight from the stored vectors.
FlowTaste first_axis_taste() {
  Embedding axis(kStoredEmbeddingSize, 0.0f);
  axis[0] = 1.0f;
  return FlowTaste{{TasteCentre{axis, 1.0f}}, {}};
}

class Flow : public RadioTest {
 protected:
  // A current run playing an endless context with `waiting` tracks queued.
  std::uint64_t endless_run(std::size_t waiting) {
    const std::uint64_t run = begin_play_run();
    auto track = [&](int n) {
      ae::Track t = new_engine_track("Queued " + std::to_string(n), "Band", "rock", std::nullopt);
      return t;
    };
    // Track 0 becomes the current track and is not part of the queue, so `waiting` alone is the
    // queue length the flow finds.
    EXPECT_TRUE(play_entry_guarded(*engine_.engine, run, track(0), ae::PlaybackSource{ae::PlaybackSource::LocalFile{tone_}}));
    EXPECT_TRUE(send_guarded(*engine_.engine, run, ae::msg::SetEndless{true}));
    for (std::size_t i = 0; i < waiting; ++i) {
      EXPECT_TRUE(queue_add_guarded(*engine_.engine, run, track(static_cast<int>(i) + 1),
                                    ae::PlaybackSource{ae::PlaybackSource::LocalFile{tone_}}));
    }
    return run;
  }
  RadioFlow flow(std::uint64_t run, std::vector<MatchCandidate> pool) {
    return RadioFlow{.run_number = run,
                     .services = {handle(), engine_.engine, std::make_shared<AudiusClient>()},
                     .pool = std::move(pool),
                     .parts = parts()};
  }
  std::vector<std::string> queued_titles() {
    std::vector<std::string> titles;
    for (const auto& t : engine_.queue()) titles.push_back(t.title);
    return titles;
  }
  // Every wait ends the run at once unless a test says otherwise.
  void on_sleep(std::chrono::milliseconds wait) override {
    waits_.push_back(wait);
    if (on_wait) {
      on_wait(wait);
    } else {
      // The flow waits and looks again while its run is current and endless. With a sleep that
      // takes no time it would circle without end if the run were not ended here.
      end_play_runs();
    }
  }

  TestEngine engine_;
  std::vector<std::chrono::milliseconds> waits_;
  std::function<void(std::chrono::milliseconds)> on_wait;
};

// The flow aims at eight queued tracks. With seven waiting it downloads q1, finds the queue full
// and waits 500 ms without fetching q2 ahead of a free place; with eight waiting it downloads
// nothing.
TEST_F(Flow, FillsTheQueueToEightAndThenOnlyWatches) {
  LogCapture log;
  const std::uint64_t run = endless_run(7);
  run_radio_flow(flow(run, {video("q1", "First New", "New Band"), video("q2", "Second New", "New Band")}));
  EXPECT_EQ(queued_titles().size(), 8u);
  EXPECT_EQ(queued_titles().back(), "First New");
  EXPECT_THAT(waits_, ElementsAre(std::chrono::milliseconds(500)));
  EXPECT_EQ(tool_.runs_for("v=q2"), 0u);
  EXPECT_THAT(log.lines(), Contains(fmt::format("[radio] run {} ended after 1 added track(s)", run)));

  const std::uint64_t full = endless_run(8);
  waits_.clear();
  run_radio_flow(flow(full, {video("q3", "Third New", "New Band")}));
  EXPECT_EQ(tool_.runs_for("v=q3"), 0u);
  EXPECT_THAT(log.lines(), Contains(fmt::format("[radio] run {} ended after 0 added track(s)", full)));
}

// k1 is in the pool and in the mix, and k1b is the same song under another id, its artist
// differing in letter case. The repeats fall away before a download, so two songs are queued and
// k1b is not fetched. With nothing more to add and the queue still short, the wait is 3000 ms
// instead of the 500 ms of a full queue.
TEST_F(Flow, MergesTheMixWithoutRepeatsAndNeverPlacesASongTwice) {
  tool_.mix("mergeSeed", {{"k2", "Mix Song", "Mix Band"}, {"k1", "Pool Song", "Pool Band"}});
  const std::uint64_t run = endless_run(0);
  RadioFlow f = flow(run, {video("k1", "Pool Song", "Pool Band"), video("k1b", "Pool Song", "pool band")});
  f.seeds = {{"mergeSeed", 1.0f}};
  // The mix worker answers before the first pass.
  f.parts.start_worker = [](std::string, std::function<void()> body) { body(); };
  run_radio_flow(std::move(f));
  EXPECT_THAT(queued_titles(), ElementsAre("Pool Song", "Mix Song"));
  EXPECT_EQ(tool_.runs_for("v=k1b"), 0u);
  // The refill asked the mixes of placed tracks, and found only them.
  EXPECT_GE(tool_.runs_for("list=RDk1") + tool_.runs_for("list=RDk2"), 1u);
  EXPECT_THAT(waits_, ElementsAre(std::chrono::milliseconds(3000)));
}

// Seeds and pool are both empty, so the recent id is the one source left: the flow asks for the
// mix of recent1 and queues what it lists.
TEST_F(Flow, RefillsFromTheOneTrackItPlaced) {
  tool_.mix("recent1", {{"r2", "Refilled", "Other Band"}});
  const std::uint64_t run = endless_run(0);
  RadioFlow f = flow(run, {});
  f.recent_ids = {"recent1"};
  on_wait = [&](std::chrono::milliseconds) { end_play_runs(); };
  run_radio_flow(std::move(f));
  EXPECT_EQ(tool_.runs_for("list=RDrecent1"), 1u);
  EXPECT_THAT(queued_titles(), ElementsAre("Refilled"));
}

// The run number stays current here, so it is the endless flag alone that stops the flow: it is
// cleared during the first wait, and the flow leaves before a second one.
TEST_F(Flow, EndsWhenTheContextIsNoLongerEndless) {
  LogCapture log;
  const std::uint64_t run = endless_run(0);
  on_wait = [&](std::chrono::milliseconds) { (void)ae::send_engine_command(*engine_.engine, ae::msg::SetEndless{false}); };
  run_radio_flow(flow(run, {}));
  EXPECT_TRUE(is_current_run(run));
  EXPECT_EQ(waits_.size(), 1u);
  EXPECT_THAT(log.lines(), Contains(fmt::format("[radio] run {} ended after 0 added track(s)", run)));
}

// The hold keeps the tool inside the download until the newer run exists, which makes the order
// certain: late1 finishes downloading under a run that is no longer current, and must not be
// queued.
TEST_F(Flow, ANewerRequestDuringADownloadQueuesNothing) {
  LogCapture log;
  const std::uint64_t run = endless_run(0);
  tool_.hold("late1");
  std::thread flowing([&, f = flow(run, {video("late1", "Late", "Slow Band")})]() mutable { run_radio_flow(std::move(f)); });
  ASSERT_TRUE(testing::eventually([&] { return tool_.runs_for("v=late1") > 0; }));
  const std::uint64_t newer = begin_play_run();
  tool_.release("late1");
  flowing.join();
  EXPECT_TRUE(is_current_run(newer));
  EXPECT_THAT(queued_titles(), IsEmpty());
  EXPECT_THAT(log.lines(), Contains(fmt::format("[radio] run {} ended after 0 added track(s)", run)));
}

class ExploreFlow : public Flow {
 protected:
  // Embeddings are stored under the source key, the video id with yt- in front. That is how the
  // candidates f40, f30 and f27 get their fits of 0.40, 0.30 and 0.27.
  void SetUp() override {
    Flow::SetUp();
    VibeStore* store = load_vibe_store(handle(), vibes_);
    ASSERT_NE(store, nullptr);
    for (auto [key, fit] : {std::pair{"yt-f40", 0.4f}, {"yt-f30", 0.3f}, {"yt-f27", 0.27f}})
      store->store_vibe_result(key, {0.5f, 0.5f, 0.5f}, at_fit(fit));
  }
  RadioFlow explore(std::uint64_t run, std::vector<MatchCandidate> pool) {
    RadioFlow f = flow(run, std::move(pool));
    f.source_label = "explore";
    f.parts.taste = [] { return std::optional<FlowTaste>(first_axis_taste()); };
    f.parts.start_worker = [](std::string, std::function<void()> body) { body(); };
    return f;
  }
  // A clock whose first draw is below 0.15 (`low`) or not.
  void first_draw(bool low) {
    // One round of the generator moves low bits up by at most 30 places:
    // neighbouring seeds would mostly draw alike.
    for (std::int64_t ns = 1'700'000'000'000'000'000;; ns += std::int64_t{1} << 41) {
      // The seed has to be formed from the clock's time as the flow forms it, one above the
      // nanoseconds; otherwise the draw tried here is not the one the flow makes.
      RadioRandom random(static_cast<std::uint64_t>(ns) + 1);
      if ((random.next_unit() < 0.15f) == low) {
        clock_.set_unix_ns(ns);
        return;
      }
    }
  }
};

// Three outcomes show: 0.40 is kept, 0.27 is dropped, and 0.30 is kept when the draw falls below
// 0.15. Thirty stands first in the pool so that the first draw, the one first_draw picks a clock
// for, decides about it. Dropped tracks get their fit line in the log as well.
TEST_F(ExploreFlow, KeepsGoodFitsLetsSomeWeakerOnesExploreAndDropsPoorOnes) {
  for (bool low : {true, false}) {
    LogCapture log;
    first_draw(low);
    const std::uint64_t run = endless_run(0);
    run_radio_flow(explore(run, {video("f30", "Thirty", "Fit Band"), video("f40", "Forty", "Fit Band"),
                                 video("f27", "Twenty Seven", "Other Fit")}));
    if (low) {
      EXPECT_THAT(queued_titles(), ElementsAre("Thirty", "Forty"));
      EXPECT_THAT(log.lines(), Contains("[flow] Fit Band - Thirty: fit 0.30 (exploring)"));
    } else {
      EXPECT_THAT(queued_titles(), ElementsAre("Forty"));
      EXPECT_THAT(log.lines(), Contains("[flow] Fit Band - Thirty: fit 0.30"));
    }
    EXPECT_THAT(log.lines(), Contains(HasSubstr("[flow] Fit Band - Forty: fit 0.40")));
    EXPECT_THAT(log.lines(), Contains(HasSubstr("[flow] Other Fit - Twenty Seven: fit 0.27")));
  }
}

// The count per artist ignores letter case, so Cap Three is the third track of one artist and is
// left out. Without a taste there is no such cap, and the same pool yields all three.
TEST_F(ExploreFlow, WithATasteAnArtistGetsTwoTracksPerPool) {
  const std::vector<MatchCandidate> pool = {video("c1", "Cap One", "Cap Band"), video("c2", "Cap Two", "cap band"),
                                            video("c3", "Cap Three", "CAP BAND")};
  const std::uint64_t run = endless_run(0);
  run_radio_flow(explore(run, pool));
  EXPECT_THAT(queued_titles(), ElementsAre("Cap One", "Cap Two"));
  // Unanalysed tracks are placed without a fit line.
  const std::uint64_t plain = endless_run(0);
  RadioFlow f = explore(plain, pool);
  f.parts.taste = [] { return std::optional<FlowTaste>(); };
  run_radio_flow(std::move(f));
  EXPECT_THAT(queued_titles(), ElementsAre("Cap One", "Cap Two", "Cap Three"));
}

// The candidate is new when its download starts and known when it ends, so the flow has to check
// again after the download. The drop affects the queue and not the cache: the file stays under
// yt-liked1.
TEST_F(ExploreFlow, DropsACandidateLikedWhileItDownloadedAndKeepsItsAudio) {
  const std::uint64_t run = endless_run(0);
  tool_.hold("liked1");
  std::thread flowing(
      [&, f = explore(run, {video("liked1", "Liked Meanwhile", "Late Band"), video("new1", "Still New", "New Band")})]() mutable {
        run_radio_flow(std::move(f));
      });
  ASSERT_TRUE(testing::eventually([&] { return tool_.runs_for("v=liked1") > 0; }));
  like("Liked Meanwhile", "Late Band");
  tool_.release("liked1");
  flowing.join();
  EXPECT_THAT(queued_titles(), ElementsAre("Still New"));
  EXPECT_TRUE(find_cached_audio(dirs(), "yt-liked1"));
}

TEST(FlowFit, TheBestWeightedCentreLessHalfTheClosestNegative) {
  FlowTaste taste = first_axis_taste();
  Embedding second(kStoredEmbeddingSize, 0.0f);
  second[1] = 1.0f;
  taste.centres.push_back(TasteCentre{second, 0.5f});
  EXPECT_FLOAT_EQ(flow_fit(taste, at_fit(0.6f)), 0.8f * 0.925f);
  EXPECT_FLOAT_EQ(flow_fit(taste, at_fit(1.0f)), 1.0f);
  taste.negatives.push_back(second);
  EXPECT_FLOAT_EQ(flow_fit(taste, at_fit(0.6f)), 0.8f * 0.925f - 0.4f);
  EXPECT_FLOAT_EQ(flow_fit(taste, at_fit(1.0f)), 1.0f);
  EXPECT_FLOAT_EQ(flow_fit(FlowTaste{}, at_fit(0.6f)), 0.0f);
  // Centres without a positive weight do not count, so the result is 0 as for an empty taste, and
  // the negative does not pull it below that.
  taste.centres[0].weight = -1.0f;
  taste.centres[1].weight = 0.0f;
  EXPECT_FLOAT_EQ(flow_fit(taste, at_fit(0.6f)), 0.0f);
}

}  // namespace
}  // namespace desktop
