// Library keys played by the real engine on the test output, from offline
// copies kept through the library store in a temporary data folder: which
// keys resolve, what the tracks carry, where playback starts, what each
// refusal has sent to the engine, and the vibe jobs handed over.
#include "desktop/library/track_provenance.hpp"
#include "desktop/taste/library_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "app/test_engine.hpp"
#include "desktop/core/play_runs.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
namespace ae = audio_engine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> titles(const std::vector<ae::Track>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) out.push_back(t.title);
  return out;
}

std::vector<std::string> job_keys(const std::vector<VibeJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.key);
  return out;
}

class LibraryKeys : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(set_blacklist_store(BlacklistStore{data() / "blacklist.json", {}}, blacklist_));
    stores_.blacklist = &blacklist_;
    stores_.vibes = &vibes_;
    stores_.analyse = [this](const platform::shell::AppHandle&, std::vector<VibeJob> jobs) {
      ++handovers_;
      jobs_ = std::move(jobs);
    };
  }

  // An offline copy kept the way offline_save keeps one: its audio in the
  // cache first, then copied over with its entry and recording.
  void keep(const std::string& key, const std::string& title, double seconds = 3.0) {
    fs::create_directories(audio_cache_dir());
    fs::copy_file(tone_mp3(key + ".mp3", seconds), audio_cache_dir() / (key + ".mp3"),
                  fs::copy_options::overwrite_existing);
    SavedTrack copy{key, title, "Band " + title, "https://i.example/" + key + ".jpg", 3, std::nullopt};
    ASSERT_EQ(err(save_offline_track(app_dirs(app_), copy)), "ok");
  }
  // The key's recording id stored in another text form (the program writes
  // only the hyphenated one).
  void set_recording(const std::string& key, const std::string& text) {
    auto connection = db();
    ASSERT_TRUE(connection.execute("INSERT OR IGNORE INTO recordings(id,title,artist) VALUES(?1,'T','A')", text));
    ASSERT_TRUE(connection.execute("UPDATE source_recordings SET recording_id=?2 WHERE source_key=?1", key, text));
  }

  base::Result<ae::VoiceContext> play(const std::vector<std::string>& keys, std::size_t start,
                                      std::optional<std::uint64_t> generation = std::nullopt) {
    return play_library_keys(app_, *rig.engine, keys, start, generation, stores_);
  }
  std::vector<ae::Track> catalog() {
    return *ae::request_engine<std::vector<ae::Track>>(
        *rig.engine, [](auto reply) { return ae::msg::GetLibrary{std::move(reply)}; });
  }

  TestEngine rig;
  BlacklistSlot blacklist_;
  VibeStoreSlot vibes_;
  LibraryKeyStores stores_;
  int handovers_ = 0;
  std::vector<VibeJob> jobs_;
};

TEST_F(LibraryKeys, ResolvedCopiesPlayFromTheStartKeyWithTheirRecordingAndVibe) {
  keep("yt-a", "A");
  keep("yt-b", "B");
  keep("au-c", "C");
  // Every text form of a UUID reads as the same id.
  const auto id = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  set_recording("yt-a", "67E5504410B1426F9247BB680E5FE0C8");
  set_recording("yt-b", "{67e55044-10b1-426f-9247-bb680e5fe0c8}");
  set_recording("au-c", "urn:uuid:67E55044-10b1-426f-9247-bb680e5fe0c8");
  load_vibe_store(app_, vibes_)->store_vibe_result("yt-b", {0.9f, 0.1f, 0.2f}, std::vector<float>(512, 0.0f));
  const auto generation = rig.engine->generation->load();

  auto reply = play({"yt-a", "yt-b", "au-c"}, 1);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->context.current_track);
  const ae::Track& current = *reply->context.current_track;
  EXPECT_EQ(current.title, "B");
  EXPECT_EQ(current.artist, "Band B");
  EXPECT_EQ(current.genre, "Не указан");
  EXPECT_EQ(current.artwork_url, "https://i.example/yt-b.jpg");
  EXPECT_EQ(current.source_key, "yt-b");
  EXPECT_EQ(current.recording_id, id);
  EXPECT_EQ(current.vibe, (ae::VibeProfile{0.9f, 0.1f, 0.2f}));
  EXPECT_EQ(lookup_recording_source(current.id), std::optional<std::string>("yt-b"));
  EXPECT_TRUE(reply->context.bounded);
  EXPECT_FALSE(reply->context.endless);
  // A generation of its own, announced first.
  EXPECT_EQ(rig.engine->generation->load(), generation + 1);

  const auto queued = rig.queue();
  ASSERT_THAT(titles(queued), ElementsAre("C"));
  EXPECT_EQ(queued[0].recording_id, id);
  EXPECT_EQ(queued[0].vibe, (ae::VibeProfile{0.55f, 0.45f, 0.55f}));
  // Only the copies without a stored vibe are analysed, in key order.
  EXPECT_EQ(handovers_, 1);
  EXPECT_THAT(job_keys(jobs_), ElementsAre("yt-a", "au-c"));
  EXPECT_EQ(jobs_[0].path, offline_dir() / "yt-a.mp3");
}

TEST_F(LibraryKeys, KeysWithoutAPlayableCopyArePassedOver) {
  keep("yt-ok", "Ok");
  keep("yt-black", "Black");
  keep("yt-gone", "Gone");
  fs::remove(offline_dir() / "yt-gone.mp3");  // its cached file stays
  fs::copy_file(tone_mp3("yt-cached.mp3"), audio_cache_dir() / "yt-cached.mp3");
  (**store_of(blacklist_)->write()).entries.push_back(Blocked{"b1", "yt-black", "Black", "Band Black", std::nullopt});

  auto reply = play({"yt-black", "yt-gone", "yt-cached", "yt-ok/../x", "yt-ok", "yt-missing"}, 4);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->context.current_track->title, "Ok");
  EXPECT_THAT(titles(catalog()), ::testing::Contains("Ok"));
  EXPECT_THAT(titles(rig.queue()), IsEmpty());
  EXPECT_THAT(job_keys(jobs_), ElementsAre("yt-ok"));
}

TEST_F(LibraryKeys, AKeyListedTwiceStartsAtItsLastOccurrence) {
  keep("yt-a", "A");
  keep("yt-b", "B");
  keep("yt-c", "C");
  auto reply = play({"yt-a", "yt-b", "yt-a", "yt-c"}, 0);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->context.current_track->title, "A");
  EXPECT_THAT(titles(rig.queue()), ElementsAre("C"));
  // Two entries for the key, each with an id of its own; the one playing is
  // the later.
  std::vector<base::Uuid> ids;
  for (const auto& t : catalog())
    if (t.source_key == "yt-a") ids.push_back(t.id);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(reply->context.current_track->id, ids[1]);
  EXPECT_THAT(job_keys(jobs_), ElementsAre("yt-a", "yt-b", "yt-a", "yt-c"));
}

TEST_F(LibraryKeys, RefusalsAndWhatTheyHaveSent) {
  keep("yt-a", "A");
  keep("yt-b", "B");
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::size_t start;
    std::string error;
    bool announced;                   // Supersede sent with a new generation
    std::vector<std::string> jobs;    // handed to the vibe analysis
  };
  const Case cases[] = {
      {"start equal to the key count", {"yt-a", "yt-b"}, 2, "Неверная позиция в списке", false, {}},
      {"an empty list", {}, 0, "Неверная позиция в списке", false, {}},
      {"every key skipped, the start key among them", {"yt-x", "yt-y"}, 1, "трек не найден в офлайн-библиотеке",
       true, {}},
      {"the start key skipped, others resolve", {"yt-a", "yt-x", "yt-b"}, 1, "Выбранный файл недоступен", true,
       {"yt-a", "yt-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handovers_ = 0;
    jobs_.clear();
    const auto before = rig.state();
    const auto generation = rig.engine->generation->load();
    EXPECT_EQ(err(play(c.keys, c.start)), c.error);
    EXPECT_EQ(rig.engine->generation->load(), generation + (c.announced ? 1 : 0));
    EXPECT_EQ(handovers_, c.announced ? 1 : 0);
    EXPECT_EQ(job_keys(jobs_), c.jobs);
    EXPECT_EQ(rig.state().revision, before.revision);
    EXPECT_FALSE(rig.state().current_track);
  }
}

TEST_F(LibraryKeys, AGivenGenerationIsUsedAndNoSupersedeIsSent) {
  keep("yt-a", "A");
  const std::uint64_t mine = announce_new_request(*rig.engine);
  auto reply = play({"yt-a"}, 0, mine);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(rig.engine->generation->load(), mine);
  EXPECT_EQ(reply->context.current_track->title, "A");

  // Once a newer request holds the generation, the engine voids this one.
  const std::uint64_t older = mine;
  (void)announce_new_request(*rig.engine);
  const auto before = rig.state();
  auto late = play({"yt-a"}, 0, older);
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->message, "");
  EXPECT_EQ(rig.state().revision, before.revision);
}

TEST_F(LibraryKeys, TheRecordingMapFailsTheCallWithItsOwnText) {
  keep("yt-a", "A");
  set_recording("yt-a", "not-a-uuid");
  EXPECT_EQ(err(play({"yt-a"}, 0)), base::Uuid::parse("not-a-uuid").error());
  EXPECT_EQ(handovers_, 0);

  // A library that cannot be opened fails with the database's text.
  fs::remove(data() / "library.sqlite3");
  fs::create_directories(data() / "library.sqlite3");
  auto broken = play({"yt-a"}, 0);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), open_library_db(data()).error());
  EXPECT_FALSE(rig.state().current_track);
}

}  // namespace
}  // namespace desktop
