// Offline copies played by key through the real engine on the test output:
// the bounded context that ends with its queue, what the command has sent
// before its body runs, and a request that a newer one overtook.
#include "desktop/app/offline_play.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "app/test_engine.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/taste/library_runs.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
namespace ae = audio_engine;
using ::testing::ElementsAre;

std::vector<std::string> titles(const std::vector<ae::Track>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) out.push_back(t.title);
  return out;
}

class OfflinePlay : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    state.engine = rig.engine;
    ASSERT_TRUE(set_blacklist_store(BlacklistStore{data() / "blacklist.json", {}}, blacklist_));
    stores_.blacklist = &blacklist_;
    stores_.vibes = &vibes_;
    stores_.analyse = [](const platform::shell::AppHandle&, std::vector<VibeJob>) {};
  }
  void keep(const std::string& key, const std::string& title, double seconds = 3.0) {
    fs::create_directories(audio_cache_dir());
    fs::copy_file(tone_mp3(key + ".mp3", seconds), audio_cache_dir() / (key + ".mp3"),
                  fs::copy_options::overwrite_existing);
    SavedTrack copy{key, title, "Band", std::nullopt, 3, std::nullopt};
    ASSERT_EQ(err(save_offline_track(app_dirs(app_), copy)), "ok");
  }
  base::Result<ae::VoiceContext> play_keys(const std::vector<std::string>& keys, std::size_t start,
                                           std::uint64_t generation) {
    return play_offline_keys(app_, *rig.engine, keys, start, generation, stores_);
  }

  TestEngine rig;
  AppState state;
  BlacklistSlot blacklist_;
  VibeStoreSlot vibes_;
  LibraryKeyStores stores_;
};

TEST_F(OfflinePlay, AListPlaysFromItsStartAndEndsWithItsQueue) {
  keep("yt-one", "One", 1.0);
  keep("yt-two", "Two", 1.0);
  keep("yt-three", "Three", 1.0);
  const auto generation = announce_new_request(*rig.engine);
  auto reply = play_keys({"yt-one", "yt-two", "yt-three"}, 1, generation);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->context.current_track->title, "Two");
  EXPECT_TRUE(reply->context.bounded);
  EXPECT_FALSE(reply->context.endless);
  EXPECT_THAT(titles(rig.queue()), ElementsAre("Three"));
  // The marking has landed on this request's context: the revision moved on.
  ASSERT_TRUE(eventually([&] { return rig.state().revision > reply->context.revision; }));

  rig.play_for(1.5);
  ASSERT_TRUE(eventually([&] { return rig.state().current_track->title == "Three"; }));
  rig.play_for(1.5);
  ASSERT_TRUE(eventually([&] { return rig.state().playback_state == ae::PlaybackState::Idle; }));
  EXPECT_TRUE(rig.state().queue_ends);
  EXPECT_FALSE(rig.state().endless);
}

TEST_F(OfflinePlay, AnOvertakenRequestLeavesTheNewerContextAsItIs) {
  keep("yt-old", "Old");
  keep("yt-new", "New");
  const std::uint64_t first = announce_new_request(*rig.engine);
  // The second request takes its generation and plays before the first's
  // PlayFrom reaches the engine; its context is then made endless, as a
  // library run makes it.
  ASSERT_TRUE(play_keys({"yt-new"}, 0, announce_new_request(*rig.engine)));
  ASSERT_TRUE(ae::send_engine_command(*rig.engine, ae::msg::SetEndless{true}));
  const auto before = rig.state();
  ASSERT_TRUE(before.endless);

  auto late = play_keys({"yt-old"}, 0, first);
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->message, "");
  EXPECT_EQ(late->context.current_track->title, "New");
  const auto after = rig.state();
  EXPECT_TRUE(after.endless);
  EXPECT_FALSE(after.bounded);
  EXPECT_EQ(after.revision, before.revision);
}

TEST_F(OfflinePlay, TheCommandStopsOlderRequestsBeforeItsBodyRuns) {
  // A load the engine waits for (nothing ever fetches a deferred track here)
  // and a list run still queueing.
  ae::Track waiting = new_engine_track("Waiting", "Band", "pop", std::nullopt);
  ASSERT_TRUE(ae::request_play_entry(*rig.engine, waiting,
                                     ae::PlaybackSource{ae::PlaybackSource::Deferred{"ref", std::nullopt}}));
  ASSERT_TRUE(rig.state().loading);
  const std::uint64_t run = begin_play_run();
  const auto generation = rig.engine->generation->load();

  auto reply = play_offline_list(app_, state, {}, std::nullopt).wait().value();
  EXPECT_EQ(err(reply), "Неверная позиция в списке");
  EXPECT_FALSE(is_current_run(run));
  EXPECT_EQ(rig.engine->generation->load(), generation + 1);
  EXPECT_FALSE(rig.state().loading);
  EXPECT_EQ(rig.state().playback_state, ae::PlaybackState::Paused);
}

TEST_F(OfflinePlay, TheCommandsAnswerTheTextsOfTheKeys) {
  keep("yt-one", "One");
  // The commands use the process's stores: a stored vibe keeps the analysis
  // out of this test.
  load_vibe_store(app_)->store_vibe_result("yt-one", {0.5f, 0.5f, 0.5f}, std::vector<float>(512, 0.0f));
  struct Case {
    std::vector<std::string> keys;
    std::optional<std::uint64_t> start;
    std::string reply;
  };
  const Case cases[] = {
      {{"yt-one"}, 1, "Неверная позиция в списке"},
      {{"yt-none"}, std::nullopt, "трек не найден в офлайн-библиотеке"},
      {{"yt-none", "yt-one"}, 0, "Выбранный файл недоступен"},
      {{"yt-none", "yt-one"}, 1, "ok"},
      {{"yt-one"}, std::nullopt, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(err(play_offline_list(app_, state, c.keys, c.start).wait().value()), c.reply);
  }
  EXPECT_EQ(err(play_offline(app_, state, "yt-none").wait().value()), "трек не найден в офлайн-библиотеке");
  auto one = play_offline(app_, state, "yt-one").wait().value();
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->context.current_track->source_key, "yt-one");
  EXPECT_TRUE(one->context.bounded);
}

}  // namespace
}  // namespace desktop
