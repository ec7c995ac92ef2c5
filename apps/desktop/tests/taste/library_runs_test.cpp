// The engine tracks every track builder makes: the default vibe by genre, and
// the stored vibe of a key from the process's vibe store. And library runs
// against the real engine on the test output: the opening order after
// earlier runs, the refills, and how a newer run ends an older one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "app/app_test_support.hpp"
#include "app/test_engine.hpp"
#include "desktop/core/play_runs.hpp"

#include "base/file.hpp"
#include "desktop/library/track_provenance.hpp"
#include "desktop/taste/library_runs.hpp"
#include "desktop/taste/taste.hpp"
#include "desktop/taste/vibe_store.hpp"
#include "platform/shell.hpp"
#include "temp_dir.hpp"

namespace desktop {
namespace {

TEST(NewEngineTrack, DefaultVibeFollowsTheGenreWords) {
  struct Case {
    std::string genre;
    float energy;
  };
  const Case cases[] = {
      {"Hip-Hop", 0.82f},  {"HIP-HOP", 0.82f},       {"techno", 0.82f},   {"Deep House", 0.82f},
      {"dance", 0.82f},    {"metal", 0.82f},         {"trap", 0.82f},     {"acoustic rock", 0.82f},
      {"Ambient", 0.28f},  {"classical", 0.28f},     {"Lo-Fi beats", 0.28f}, {"acoustic", 0.28f},
      {"", 0.55f},         {"Не указан", 0.55f},     {"jazz", 0.55f},     {"hip hop", 0.55f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.genre);
    const auto t = new_engine_track("Title", "Artist", c.genre, std::nullopt);
    EXPECT_EQ(t.vibe, (audio_engine::VibeProfile{c.energy, 0.45f, 0.55f}));
    EXPECT_EQ(t.genre, c.genre);
  }
}

TEST(NewEngineTrack, FieldsAreCopiedAndTheIdIsFresh) {
  const auto a = new_engine_track("Song", "Band", "Rock", std::string("https://img/1.jpg"));
  const auto b = new_engine_track("Song", "Band", "Rock", std::nullopt);
  EXPECT_EQ(a.title, "Song");
  EXPECT_EQ(a.artist, "Band");
  EXPECT_EQ(a.artwork_url, "https://img/1.jpg");
  EXPECT_EQ(b.artwork_url, std::nullopt);
  EXPECT_EQ(a.source_key, std::nullopt);
  EXPECT_EQ(a.recording_id, std::nullopt);
  EXPECT_EQ(a.id.version(), 4);
  EXPECT_NE(a.id, b.id);
}

TEST(VibeForKey, AnswersFromTheStoreOfTheDataDirectory) {
  base::testing::TempDir data;
  ASSERT_TRUE(base::write_file_atomic(data.path() / "vibes.json", R"({"loc-1":[0.9,0.1,0.25]})"));
  platform::shell::ShellConfig config;
  config.env = [dir = data.path().string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == platform::shell::kSmokeDirVariable) return dir;
    return std::nullopt;
  };
  platform::shell::Shell shell(config);
  const auto app = shell.handle();
  // A slot of this test's own: the process's store may belong to another
  // test's data directory already.
  VibeStoreSlot slot;

  EXPECT_EQ(vibe_for_key(app, "loc-1", slot), (audio_engine::VibeProfile{0.9f, 0.1f, 0.25f}));
  EXPECT_EQ(vibe_for_key(app, "loc-2", slot), std::nullopt);
  // The same store from then on: a stored result is seen at once.
  load_vibe_store(app, slot)->store_vibe_result("loc-2", {0.5f, 0.5f, 0.5f}, std::vector<float>(512, 0.0f));
  EXPECT_EQ(vibe_for_key(app, "loc-2", slot), (audio_engine::VibeProfile{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(snapshot_embeddings(app, slot).size(), 1u);
}

// ---- library runs ----

using namespace desktop::testing;
namespace ae = audio_engine;
using ::testing::ElementsAre;
using ::testing::Each;

TEST(RecentLibraryPicks, FreshKeysGoFirstAndTheNewest200AreKept) {
  RecentPicks recent;
  std::vector<std::string> first;
  for (int i = 0; i < 50; ++i) first.push_back("a" + std::to_string(i));
  EXPECT_EQ(order_library_picks(first, recent), first);
  EXPECT_EQ(recent.lock_ignoring_poison()->size(), 40u);  // the first run's first 40

  // a5 was started recently, a45 was not.
  EXPECT_THAT(order_library_picks({"a5", "b0", "a45", "b1"}, recent), ElementsAre("b0", "a45", "b1", "a5"));
  EXPECT_EQ(recent.lock_ignoring_poison()->back(), "a5");  // moved to the back, not twice
  EXPECT_EQ(recent.lock_ignoring_poison()->size(), 43u);

  RecentPicks many;
  for (int run = 0; run < 5; ++run) {
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) keys.push_back("k" + std::to_string(run * 40 + i));
    (void)order_library_picks(keys, many);
  }
  (void)order_library_picks({"k200"}, many);
  auto kept = many.lock_ignoring_poison();
  ASSERT_EQ(kept->size(), 200u);
  EXPECT_EQ(kept->front(), "k1");
  EXPECT_EQ(kept->back(), "k200");
}

// Picks the candidates in their order: what a listener without a model and
// without likes could get, fixed so that the tests can follow it.
std::vector<std::string> in_order(const platform::shell::AppHandle&, std::vector<SavedTrack> candidates) {
  std::vector<std::string> keys;
  for (const auto& c : candidates) keys.push_back(c.key);
  return keys;
}

class LibraryRuns : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(set_blacklist_store(BlacklistStore{data() / "blacklist.json", {}}, blacklist_));
  }
  void TearDown() override {
    // Ends every run thread at its next check; the engine's destructor then
    // waits for them to let go of it.
    end_play_runs();
  }
  SavedTrack keep(const std::string& key, const std::string& title) {
    fs::create_directories(audio_cache_dir());
    fs::copy_file(tone_mp3(key + ".mp3", 3.0), audio_cache_dir() / (key + ".mp3"),
                  fs::copy_options::overwrite_existing);
    SavedTrack copy{key, title, "Band " + title, std::nullopt, 3, std::nullopt};
    EXPECT_EQ(err(save_offline_track(app_dirs(app_), copy)), "ok");
    return copy;
  }
  LibraryRunParts parts(LibraryPick pick = in_order) {
    LibraryRunParts p;
    p.pick = std::move(pick);
    p.recent = &recent_;
    p.stores.blacklist = &blacklist_;
    p.stores.vibes = &vibes_;
    p.stores.analyse = [](const platform::shell::AppHandle&, std::vector<VibeJob>) {};
    p.poll = std::chrono::milliseconds(10);
    return p;
  }
  std::vector<std::string> queued_titles() {
    std::vector<std::string> out;
    for (const auto& t : rig.queue()) out.push_back(t.title);
    return out;
  }

  BlacklistSlot blacklist_;
  VibeStoreSlot vibes_;
  RecentPicks recent_;
  // Last, so that it goes first: its destructor waits for the run threads.
  TestEngine rig;
};

TEST_F(LibraryRuns, AThreeCopyRunKeepsQueueingTheSameThree) {
  std::vector<SavedTrack> copies = {keep("yt-a", "A"), keep("yt-b", "B"), keep("yt-c", "C")};
  load_vibe_store(app_, vibes_)->store_vibe_result("yt-b", {0.9f, 0.1f, 0.2f}, std::vector<float>(512, 0.0f));
  auto started = start_library_run(app_, rig.engine, copies, parts());
  ASSERT_TRUE(started);
  ASSERT_TRUE(*started) << started->error();
  EXPECT_EQ((*started)->context.current_track->title, "A");

  // Each refill finds every copy played, starts over and queues all three
  // again, at the back, until eight wait.
  ASSERT_TRUE(eventually([&] { return rig.queue().size() >= 8; }));
  EXPECT_TRUE(rig.state().endless);
  const auto queue = rig.queue();
  EXPECT_THAT(queued_titles(), ElementsAre("B", "C", "A", "B", "C", "A", "B", "C"));
  const std::map<std::string, std::string> key_of = {{"A", "yt-a"}, {"B", "yt-b"}, {"C", "yt-c"}};
  for (std::size_t i = 2; i < queue.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& t = queue[i];
    EXPECT_EQ(t.genre, "Не указан");
    EXPECT_EQ(t.source_key, std::nullopt);
    EXPECT_EQ(t.recording_id, std::nullopt);
    const ae::VibeProfile expected = t.title == "B" ? ae::VibeProfile{0.9f, 0.1f, 0.2f} : ae::VibeProfile{0.55f, 0.45f, 0.55f};
    EXPECT_EQ(t.vibe, expected);
    EXPECT_EQ(lookup_recording_source(t.id), key_of.at(t.title));
  }

  // Played on: the track after the opening list is a refill track.
  for (std::string next : {"B", "C", "A"}) {
    rig.play_for(3.5);
    ASSERT_TRUE(eventually([&] { return rig.state().current_track->title == next; })) << next;
  }
  EXPECT_EQ(rig.state().current_track->id, queue[2].id);
}

TEST_F(LibraryRuns, ACopyThatLostItsAudioIsDroppedAndOnlyNoCopyLeftEndsTheRun) {
  std::vector<SavedTrack> copies = {keep("yt-a", "A"), keep("yt-b", "B"), keep("yt-c", "C")};
  ASSERT_TRUE(*start_library_run(app_, rig.engine, copies, parts()));
  ASSERT_TRUE(eventually([&] { return rig.queue().size() >= 8; }));
  auto lose_audio = [&](const std::string& key) {
    fs::remove(offline_dir() / (key + ".mp3"));
    fs::remove(audio_cache_dir() / (key + ".mp3"));
  };
  auto clear_queue = [&] {
    ASSERT_TRUE(ae::request_run_command(*rig.engine, ae::MusicCommand{ae::MusicCommand::QueueClear{}}));
  };

  // B's refill passes find no audio: the run goes on with the other two.
  lose_audio("yt-b");
  clear_queue();
  ASSERT_TRUE(eventually([&] { return rig.queue().size() >= 8; })) << ::testing::PrintToString(queued_titles());
  EXPECT_THAT(queued_titles(), Each(::testing::AnyOf("A", "C")));
  EXPECT_TRUE(rig.state().endless);

  // Nothing left that can play: the context ends with its queue.
  lose_audio("yt-a");
  lose_audio("yt-c");
  clear_queue();
  ASSERT_TRUE(eventually([&] { return !rig.state().endless; }));
  EXPECT_TRUE(rig.queue().empty());
}

TEST_F(LibraryRuns, TheProgramsOwnPickKeepsAColdRunGoingUntagged) {
  std::vector<SavedTrack> copies = {keep("yt-cold1", "A"), keep("yt-cold2", "B"), keep("yt-cold3", "C")};
  LibraryRunParts p = parts();
  p.pick = pick_taste_tracks;  // no listens, no likes: a cold start
  auto started = start_library_run(app_, rig.engine, copies, std::move(p));
  ASSERT_TRUE(started && *started) << (started ? started->error() : "nothing");
  ASSERT_TRUE(eventually([&] { return rig.queue().size() >= 8; }));
  EXPECT_THAT(queued_titles(), Each(::testing::AnyOf("A", "B", "C")));
  const TrackProvenance provenance;
  for (std::string key : {"yt-cold1", "yt-cold2", "yt-cold3"}) EXPECT_EQ(provenance.source_of(key), std::nullopt);
}

TEST_F(LibraryRuns, NothingToPlayStartsNothing) {
  const auto runs = play_run_counter().load();
  EXPECT_FALSE(start_library_run(app_, rig.engine, {}, parts()));
  SavedTrack a = keep("yt-a", "A");
  auto nothing = [](const platform::shell::AppHandle&, std::vector<SavedTrack>) { return std::vector<std::string>{}; };
  EXPECT_FALSE(start_library_run(app_, rig.engine, {a}, parts(nothing)));
  EXPECT_EQ(play_run_counter().load(), runs);
  EXPECT_FALSE(rig.state().current_track);

  // A pick of keys without copies: the play's own text, and no thread.
  auto gone = [](const platform::shell::AppHandle&, std::vector<SavedTrack>) {
    return std::vector<std::string>{"yt-gone"};
  };
  auto failed = start_library_run(app_, rig.engine, {a}, parts(gone));
  ASSERT_TRUE(failed);
  EXPECT_EQ(err(*failed), "трек не найден в офлайн-библиотеке");
  EXPECT_FALSE(rig.state().endless);
}

TEST_F(LibraryRuns, ASecondRunEndsTheFirst) {
  std::vector<SavedTrack> first = {keep("yt-a", "A"), keep("yt-b", "B")};
  std::vector<SavedTrack> second = {keep("yt-x", "X"), keep("yt-y", "Y")};
  // The first run's refill pick waits until the second run has started.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool refilling = false, released = false;
  };
  auto hold = std::make_shared<Hold>();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> first_thread = token;
  auto first_parts = parts([hold, token = std::move(token)](const platform::shell::AppHandle& app,
                                                           std::vector<SavedTrack> pool) {
    std::unique_lock lock(hold->mutex);
    if (++hold->calls > 1) {
      hold->refilling = true;
      hold->changed.notify_all();
      hold->changed.wait(lock, [&] { return hold->released; });
    }
    return in_order(app, std::move(pool));
  });
  ASSERT_TRUE(*start_library_run(app_, rig.engine, first, std::move(first_parts)));
  const std::uint64_t first_run = play_run_counter().load();
  {
    std::unique_lock lock(hold->mutex);
    hold->changed.wait(lock, [&] { return hold->refilling; });
  }

  // The first run is over before the second's tracks reach the engine.
  auto second_parts = parts();
  auto during_play = std::make_shared<std::atomic<int>>(0);  // 1: first run current, 2: not
  second_parts.stores.analyse = [during_play, first_run](const platform::shell::AppHandle&, std::vector<VibeJob>) {
    int unset = 0;
    during_play->compare_exchange_strong(unset, is_current_run(first_run) ? 1 : 2);
  };
  auto started = start_library_run(app_, rig.engine, second, std::move(second_parts));
  ASSERT_TRUE(started && *started);
  EXPECT_EQ(during_play->load(), 2);
  {
    std::lock_guard lock(hold->mutex);
    hold->released = true;
    hold->changed.notify_all();
  }
  // The first run's thread ends at its next check, having added nothing.
  ASSERT_TRUE(eventually([&] { return first_thread.expired(); }));
  ASSERT_TRUE(eventually([&] { return rig.queue().size() >= 8; }));
  EXPECT_EQ(rig.state().current_track->title, "X");
  EXPECT_THAT(queued_titles(), Each(::testing::AnyOf("X", "Y")));
}

TEST_F(LibraryRuns, APassThatQueuesNothingWaitsBeforeTheNext) {
  SavedTrack a = keep("yt-a", "A");
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::milliseconds> waits;
    int picks = 0;
    bool done = false;
  };
  auto seen = std::make_shared<Seen>();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> thread = token;
  auto p = parts([seen](const platform::shell::AppHandle& app, std::vector<SavedTrack> pool) {
    std::lock_guard lock(seen->mutex);
    // The opening pick plays the copy; every refill picks a key nobody has.
    return ++seen->picks == 1 ? in_order(app, std::move(pool)) : std::vector<std::string>{"yt-unknown"};
  });
  p.poll = kLibraryRunPoll;
  p.sleep = [seen, token = std::move(token)](std::chrono::milliseconds d) {
    std::unique_lock lock(seen->mutex);
    seen->waits.push_back(d);
    seen->changed.notify_all();
    // Held until the test has looked, so that the pass is not repeated.
    seen->changed.wait(lock, [&] { return seen->done; });
  };
  ASSERT_TRUE(*start_library_run(app_, rig.engine, {a}, std::move(p)));
  {
    std::unique_lock lock(seen->mutex);
    seen->changed.wait(lock, [&] { return !seen->waits.empty(); });
    EXPECT_THAT(seen->waits, ElementsAre(std::chrono::milliseconds(5000)));
    EXPECT_EQ(seen->picks, 2);
  }
  EXPECT_LT(rig.queue().size(), 8u);
  end_play_runs();
  {
    std::lock_guard lock(seen->mutex);
    seen->done = true;
    seen->changed.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return thread.expired(); }));
}

}  // namespace
}  // namespace desktop
