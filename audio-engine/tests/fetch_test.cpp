// Deferred tracks through the engine thread, with a fake resolver that the
// test holds back, fails or lets go: the load the listener waits for, and
// the fetches ahead of the queue while music plays.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "base/panic.hpp"
#include "engine_rig.hpp"

namespace audio_engine {
namespace {

using testing::EngineRig;
using testing::tone_file;

// Answers each reference once the test releases it, or gives up when its
// cancel flag is set; a reference it is told to throw on panics at once.
// What the workers share lives as long as the last of them: a worker the
// test has let go may still be waking when the test ends.
class FakeResolver {
 public:
  TrackResolver resolver() {
    return std::make_shared<const std::function<base::Result<std::filesystem::path>(std::string, CancelFlag)>>(
        [s = s_](std::string reference, CancelFlag cancel) -> base::Result<std::filesystem::path> {
          std::unique_lock lock(s->mutex);
          s->calls[reference] = cancel;
          ++s->counts[reference];
          s->changed.notify_all();
          if (s->throwing.contains(reference)) base::panic("resolver exploded on " + reference);
          s->changed.wait_for(lock, std::chrono::seconds(20),
                              [&] { return s->released.contains(reference) || cancel->load(); });
          if (cancel->load()) return base::fail("Playback request cancelled");
          return s->released.at(reference);
        });
  }
  void release(const std::string& reference, std::filesystem::path path) {
    std::lock_guard lock(s_->mutex);
    s_->released[reference] = std::move(path);
    s_->changed.notify_all();
  }
  void throw_on(const std::string& reference) {
    std::lock_guard lock(s_->mutex);
    s_->throwing.insert(reference);
  }
  // Waits for the resolver to be asked for `reference`; its cancel flag.
  CancelFlag called(const std::string& reference) {
    std::unique_lock lock(s_->mutex);
    s_->changed.wait_for(lock, std::chrono::seconds(20), [&] { return s_->calls.contains(reference); });
    return s_->calls.contains(reference) ? s_->calls[reference] : nullptr;
  }
  // How often the resolver has been asked for `reference` so far.
  int asked(const std::string& reference) {
    std::lock_guard lock(s_->mutex);
    return s_->counts.contains(reference) ? s_->counts[reference] : 0;
  }
  void wake() { s_->changed.notify_all(); }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::filesystem::path> released;
    std::map<std::string, CancelFlag> calls;
    std::map<std::string, int> counts;
    std::set<std::string> throwing;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

// Every request is taken after a pass of the fetch workers' checks, so after
// two round trips the engine has looked at starting workers since the first.
void settle(EngineRig& r) {
  (void)r.state();
  (void)r.state();
}

bool playing(const PlayerStateView& v, const std::string& title) {
  return !v.loading && v.playback_state == PlaybackState::Playing && v.current_track && v.current_track->title == title;
}

TEST(DeferredTracks, PlayOnceTheResolverHasFetchedThem) {
  FakeResolver fake;
  EngineRig r({.store = false, .resolver = fake.resolver()});
  Track d = testing::make_track("Far away");
  auto reply = request_play_entry(*r.engine, d, testing::deferred("ref-d"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->message, "Подготовка трека…");
  EXPECT_TRUE(reply->context.loading);
  EXPECT_EQ(reply->context.playback_state, PlaybackState::Playing);
  EXPECT_EQ(r.progress(), (PlaybackProgress{0, std::nullopt}));
  EXPECT_EQ(r.say(MusicCommand::Seek{500}), "position saved");

  ASSERT_TRUE(fake.called("ref-d"));
  fake.release("ref-d", tone_file("one.wav", 1.0));
  ASSERT_TRUE(r.published.wait_until([](const auto& views) { return !views.empty() && playing(views.back(), "Far away"); }));
  // The saved position is where it starts.
  EXPECT_EQ(r.progress(), (PlaybackProgress{500, 1000}));
}

TEST(DeferredTracks, ANewerStartCancelsTheOlderFetch) {
  FakeResolver fake;
  EngineRig r({.store = false, .resolver = fake.resolver()});
  Track first = testing::make_track("First");
  Track second = testing::make_track("Second");
  ASSERT_TRUE(request_play_entry(*r.engine, first, testing::deferred("ref-1")));
  CancelFlag first_cancel = fake.called("ref-1");
  ASSERT_TRUE(first_cancel);

  fake.release("ref-2", tone_file("one.wav", 1.0));
  ASSERT_TRUE(request_play_entry(*r.engine, second, testing::deferred("ref-2")));
  ASSERT_TRUE(r.published.wait_until([](const auto& views) { return !views.empty() && playing(views.back(), "Second"); }));
  EXPECT_TRUE(first_cancel->load());
  // The older fetch's late failure is not shown.
  auto view = r.state();
  EXPECT_FALSE(view.error);
  EXPECT_TRUE(playing(view, "Second"));
}

TEST(DeferredTracks, AFailedFetchPausesWithItsText) {
  FakeResolver fake;
  EngineRig r({.store = false, .resolver = fake.resolver()});
  ASSERT_TRUE(request_play_entry(*r.engine, testing::make_track("Lost"), testing::deferred("ref-lost")));
  CancelFlag cancel = fake.called("ref-lost");
  ASSERT_TRUE(cancel);
  // A cancel from outside stands for any resolver failure.
  cancel->store(true);
  fake.wake();
  ASSERT_TRUE(r.published.wait_until([](const auto& views) { return !views.empty() && !views.back().loading; }));
  auto view = r.state();
  EXPECT_EQ(view.error, "Playback request cancelled");
  EXPECT_EQ(view.playback_state, PlaybackState::Paused);
}

TEST(DeferredTracks, AResolverThatThrowsIsAnsweredAsAFailedFetch) {
  FakeResolver fake;
  fake.throw_on("ref-boom");
  fake.throw_on("ref-b");
  EngineRig r({.store = false, .resolver = fake.resolver()});

  // The load the listener waits for ends, with the failure's text.
  ASSERT_TRUE(request_play_entry(*r.engine, testing::make_track("Boom"), testing::deferred("ref-boom")));
  ASSERT_TRUE(r.published.wait_until([](const auto& views) { return !views.empty() && !views.back().loading; }));
  auto view = r.state();
  EXPECT_EQ(view.error, "Track fetch failed: resolver exploded on ref-boom");
  EXPECT_EQ(view.playback_state, PlaybackState::Paused);

  // A fetch ahead that threw gives its slot back: the track after it is
  // fetched ahead next.
  EntryList entries{testing::entry("Here", tone_file("one.wav", 1.0))};
  entries.push_back({testing::make_track("B"), testing::deferred("ref-b")});
  entries.push_back({testing::make_track("C"), testing::deferred("ref-c")});
  ASSERT_TRUE(request_play_entries(*r.engine, std::move(entries)));
  ASSERT_TRUE(fake.called("ref-b"));
  EXPECT_TRUE(fake.called("ref-c"));
  fake.release("ref-c", tone_file("one.wav", 1.0));
}

TEST(DeferredTracks, WithoutAResolverATrackStaysLoading) {
  EngineRig r({.store = false});
  ASSERT_TRUE(request_play_entry(*r.engine, testing::make_track("Never"), testing::deferred("ref")));
  EXPECT_TRUE(r.state().loading);
  // A newer play request drops the load it waits for.
  std::uint64_t now = r.engine->generation->fetch_add(1) + 1;
  ASSERT_TRUE(send_engine_command(*r.engine, msg::Supersede{now}));
  auto view = r.state();
  EXPECT_FALSE(view.loading);
  EXPECT_EQ(view.playback_state, PlaybackState::Paused);
}

// ---- fetching ahead ----

EntryList playing_then(std::vector<std::string> deferred_titles) {
  EntryList entries{testing::entry("Here", tone_file("one.wav", 1.0))};
  for (auto& title : deferred_titles) {
    std::string reference = "ref-" + title;
    entries.push_back({testing::make_track(std::move(title)), testing::deferred(std::move(reference))});
  }
  return entries;
}

TEST(FetchingAhead, TheNextDeferredTracksAreFetchedOneAtATimeAndThenPlayAtOnce) {
  FakeResolver fake;
  EngineRig r({.store = false, .resolver = fake.resolver()});
  ASSERT_TRUE(request_play_entries(*r.engine, playing_then({"B", "C"})));
  ASSERT_TRUE(fake.called("ref-B"));
  // One fetch ahead at a time: C waits for B's result.
  settle(r);
  EXPECT_EQ(fake.asked("ref-C"), 0);
  fake.release("ref-B", tone_file("one.wav", 1.0));
  ASSERT_TRUE(fake.called("ref-C"));

  // B's result came in before C was asked for: B plays at once from it.
  ASSERT_TRUE(r.run(MusicCommand::Next{}));
  EXPECT_TRUE(playing(r.state(), "B"));
  // C plays from its fetch ahead too, once that has answered.
  fake.release("ref-C", tone_file("one.wav", 1.0));
  ASSERT_TRUE(r.run(MusicCommand::Next{}));
  // Started at once when its result came first, else when it comes.
  ASSERT_TRUE(testing::eventually([&] { return playing(r.state(), "C"); }));
  EXPECT_EQ(fake.asked("ref-B"), 1);
  EXPECT_EQ(fake.asked("ref-C"), 1);
}

TEST(FetchingAhead, ATrackStartedWhileItIsFetchedAheadWaitsForThatFetch) {
  FakeResolver fake;
  EngineRig r({.store = false, .resolver = fake.resolver()});
  ASSERT_TRUE(request_play_entries(*r.engine, playing_then({"B"})));
  ASSERT_TRUE(fake.called("ref-B"));
  ASSERT_TRUE(r.run(MusicCommand::Next{}));
  EXPECT_TRUE(r.state().loading);
  settle(r);
  EXPECT_EQ(fake.asked("ref-B"), 1);
  // The fetch ahead completes the load.
  fake.release("ref-B", tone_file("one.wav", 1.0));
  ASSERT_TRUE(r.published.wait_until([](const auto& views) { return !views.empty() && playing(views.back(), "B"); }));
  EXPECT_EQ(fake.asked("ref-B"), 1);
}

TEST(FetchingAhead, ANewPlayContextCancelsItAndFetchesAheadAgainOnlyOnceItHasEnded) {
  FakeResolver fake;
  EngineRig r({.store = false, .resolver = fake.resolver()});
  ASSERT_TRUE(request_play_entries(*r.engine, playing_then({"B"})));
  CancelFlag old = fake.called("ref-B");
  ASSERT_TRUE(old);
  ASSERT_TRUE(request_play_entries(*r.engine, playing_then({"D"})));
  ASSERT_TRUE(testing::eventually([&] { return old->load(); }));
  // The cancelled fetch keeps its slot until it answers.
  settle(r);
  EXPECT_EQ(fake.asked("ref-D"), 0);
  fake.wake();
  ASSERT_TRUE(fake.called("ref-D"));
  fake.release("ref-D", tone_file("one.wav", 1.0));
}

}  // namespace
}  // namespace audio_engine
