// A list of search results played from the chosen one by the real engine on
// the test output, with its session kept in a real store: the context and
// history it becomes, the deferred entries and the audio already stored, and
// how a newer request and a refused one leave the player.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "app/test_engine.hpp"
#include "audio_engine/session.hpp"
#include "base/sqlite.hpp"
#include "desktop/app/online_commands.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/library/track_provenance.hpp"
#include "desktop/online/track_download.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
namespace ae = audio_engine;
using ::testing::ElementsAre;

// The id is copied, not moved, because the title and the picture address are built from it as
// well. An id of "r2" gives "Title r2", the name by which the tests recognise a track later.
TrackRef result(std::string kind, std::string id) {
  return TrackRef{std::move(kind), id, "Title " + id, "Band", "https://i.example/" + id + ".jpg", 200, {}, {}, {}};
}

// A result of the other catalogue, whose audio comes through its record.
TrackRef catalogue_result(std::string kind, std::string id) {
  // Only the kind is moved on; the id is needed again for the record's provider_id.
  TrackRef ref = result(std::move(kind), id);
  ref.online = OnlineTrack{.provider_id = id, .title = ref.title, .artist = ref.artist, .genre = "Rock", .duration = 200};
  return ref;
}

class SearchResultsPlay : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The application state shares the rig's engine, so what a command does through the state
    // shows in the rig's queue and state.
    state.engine = rig.engine;
  }
  // Waits for the asynchronous command to finish and unwraps the outer value, so a test sees only
  // the command's own result: a voice context or an error text.
  base::Result<ae::VoiceContext> play(std::vector<TrackRef> refs, std::size_t start) {
    return play_track_refs(app_, state, std::move(refs), start).wait().value();
  }
  // The session the engine stored last.
  ae::Snapshot session() {
    // Reads the store through a connection of its own rather than asking the engine, so the tests
    // check what was really written. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    auto db = base::sqlite::Connection::open(session_file);
    EXPECT_TRUE(db) << db.error();
    auto payload = db->query_one("SELECT payload FROM playback_session WHERE id=1",
                                 [](const base::sqlite::Row& r) { return base::Result<std::string>(std::string(r.text(0))); });
    // Two separate conditions: the query succeeded, and it found the row with id 1.
    EXPECT_TRUE(payload && *payload);
    auto snapshot = ae::deserialize_snapshot(**payload);
    EXPECT_TRUE(snapshot) << snapshot.error();
    return *snapshot;
  }
  // The history holds only ids, so titles are looked up among the snapshot's entries. An id
  // without an entry becomes "?", which then shows in the compared list instead of vanishing.
  std::string title_of(const ae::Snapshot& s, const base::Uuid& id) {
    for (const auto& e : s.entries)
      if (e.track.id == id) return e.track.title;
    return "?";
  }

  // Must stay declared above the rig: members are built in declaration order, and the rig's
  // constructor takes this path.
  fs::path session_file = data() / "playback.sqlite3";
  TestEngine rig{{}, session_file};
  AppState state;
};

// Five results are played from position 2: r0 and r1 before it become the history, r2 plays, and
// r3 and r4 are queued. The test then checks the reply, the live queue, the stored session and
// finally playback to the end of the list.
TEST_F(SearchResultsPlay, TheChosenResultPlaysAfterItsHistory) {
  fs::create_directories(audio_cache_dir());
  auto& fx = audio_engine::testing::Fixtures::get();
  // Only r2, r3 and r4 get stored audio. The tones are wav data under .mp3 names, and those names
  // are what the deferred entries' cached paths are compared with below. Each lasts 3 seconds,
  // whatever the 200 in the result says.
  fs::copy_file(fx.tone_wav("third.wav", 3, 8000, 1), audio_cache_dir() / "yt-r2.mp3");
  fs::copy_file(fx.tone_wav("fourth.wav", 3, 8000, 1, 550), audio_cache_dir() / "yt-r3.mp3");
  fs::copy_file(fx.tone_wav("fifth.wav", 3, 8000, 1, 660), audio_cache_dir() / "yt-r4.mp3");
  // An older history goes.
  ASSERT_TRUE(play({result("youtube", "r4"), result("youtube", "r2")}, 1));
  // Both counters are read after the first list was played, so the differences below belong to the
  // second request alone.
  const auto runs = play_run_counter().load();
  const auto generation = rig.engine->generation->load();

  // r1 carries a catalogue record although its kind reads "YouTube"; the key expected for it below
  // is au-r1, not yt-r1.
  std::vector<TrackRef> refs = {catalogue_result("audius", "r0"), catalogue_result("YouTube", "r1"),
                                result("youtube", "r2"), result("youtube", "r3"), result("youtube", "r4")};
  // The list is passed as a copy, because the loop below still compares each result with its
  // stored entry.
  auto reply = play(refs, 2);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->context.current_track);
  EXPECT_EQ(reply->context.current_track->title, "Title r2");
  EXPECT_TRUE(reply->context.bounded);
  EXPECT_FALSE(reply->context.queue_ends);
  // One request moves each counter by exactly one, however many results the list holds.
  EXPECT_EQ(play_run_counter().load(), runs + 1);
  EXPECT_EQ(rig.engine->generation->load(), generation + 1);

  std::vector<std::string> queued;
  for (const auto& t : rig.queue()) queued.push_back(t.title);
  EXPECT_THAT(queued, ElementsAre("Title r3", "Title r4"));

  // Taken before the skip further down, while r2 is still current and only r0 and r1 lie behind
  // it.
  const ae::Snapshot stored = session();
  std::vector<std::string> history;
  for (const auto& id : stored.history) history.push_back(title_of(stored, id));
  EXPECT_THAT(history, ElementsAre("Title r0", "Title r1"));

  const std::vector<std::string> keys = {"au-r0", "au-r1", "yt-r2", "yt-r3", "yt-r4"};
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const ae::LibraryEntry* entry = nullptr;
    // Title and key must both match, so an entry with the right title under a wrong key leaves the
    // pointer null and fails the test. The pointer refers into the snapshot, which outlives the
    // loop.
    for (const auto& e : stored.entries)
      if (e.track.title == refs[i].title && e.track.source_key == keys[i]) entry = &e;
    ASSERT_NE(entry, nullptr) << keys[i];
    EXPECT_EQ(entry->track.genre, "Не указан");
    EXPECT_EQ(entry->track.artwork_url, refs[i].thumbnail);
    EXPECT_TRUE(entry->track.recording_id);
    EXPECT_EQ(lookup_recording_source(entry->track.id), std::optional(keys[i]));
    // Entries with stored audio are deferred too, the current one included; they differ only in
    // having a cached path.
    const auto* deferred = entry->source.get_if<ae::PlaybackSource::Deferred>();
    ASSERT_NE(deferred, nullptr);
    // The reference is the whole result as JSON, not just its key.
    EXPECT_EQ(deferred->reference, base::json::to_string(refs[i]));
    const bool stored_audio = i >= 2;
    EXPECT_EQ(deferred->cached_path.has_value(), stored_audio) << keys[i];
    if (stored_audio) {
      EXPECT_EQ(deferred->cached_path->filename(), keys[i] + ".mp3");
    }
  }

  // Skipped on to the fourth, then played out: the fifth follows the fourth
  // and the list ends with it.
  auto skipped = ae::request_run_command(*rig.engine, ae::MusicCommand{ae::MusicCommand::Next{}});
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->context.current_track->title, "Title r3");
  // 3.5 seconds outlast the 3-second tone, so the engine has to move on by itself.
  rig.play_for(3.5);
  ASSERT_TRUE(eventually([&] { return rig.state().current_track->title == "Title r4"; }));
  rig.play_for(3.5);
  ASSERT_TRUE(eventually([&] { return rig.state().playback_state == ae::PlaybackState::Idle; }));
  // The last track stays current after playback goes idle, and queue_ends, false while tracks were
  // queued, is now true.
  EXPECT_EQ(rig.state().current_track->title, "Title r4");
  EXPECT_TRUE(rig.state().queue_ends);
}

// The position must be below the list's size: 0 fails for an empty list, and 2 fails for two
// results, whose positions are 0 and 1.
TEST_F(SearchResultsPlay, NoPositionInTheListChangesNothing) {
  const auto before = rig.state();
  const auto runs = play_run_counter().load();
  const auto generation = rig.engine->generation->load();
  EXPECT_EQ(err(play({}, 0)), "Пустой список или неверная позиция");
  EXPECT_EQ(err(play({result("youtube", "a"), result("youtube", "b")}, 2)), "Пустой список или неверная позиция");
  EXPECT_EQ(rig.state().revision, before.revision);
  EXPECT_EQ(play_run_counter().load(), runs);
  EXPECT_EQ(rig.engine->generation->load(), generation);
}

// Each refused result stands at position 1 behind a good one chosen at 0, so a single bad entry
// turns down the whole list, even when it is not the one to play first.
TEST_F(SearchResultsPlay, AResultThatCouldNeverPlayStopsNothing) {
  TrackRef linked = result("youtube", "v1");
  linked.url = "file:///etc/passwd";
  // In order: a catalogue kind without its record, a link with the file scheme, and an id one byte
  // over the limit.
  const std::pair<TrackRef, std::string> refused[] = {
      {result("audius", "v1"), "нет данных трека"},
      {linked, "Нет ссылки на аудио"},
      {result("youtube", std::string(kMaxTrackIdBytes + 1, 'a')), "некорректный ключ трека"},
  };
  const auto before = rig.state();
  const auto runs = play_run_counter().load();
  const auto generation = rig.engine->generation->load();
  for (const auto& [ref, error] : refused) {
    // The id is cut to 16 characters because the overlong one would flood a failure message.
    EXPECT_EQ(err(play({result("youtube", "fine"), ref}, 0)), error) << ref.id.substr(0, 16);
  }
  // No older run was ended and no older load superseded.
  EXPECT_EQ(play_run_counter().load(), runs);
  EXPECT_EQ(rig.engine->generation->load(), generation);
  EXPECT_EQ(rig.state().revision, before.revision);
}

// The overtaking is staged without threads: the older request takes its number first, a newer one
// plays, and only then is the older one carried out with the number it was given.
TEST_F(SearchResultsPlay, AnOvertakenRequestPlaysNothing) {
  fs::create_directories(audio_cache_dir());
  fs::copy_file(tone_mp3("third.mp3", 3), audio_cache_dir() / "yt-new.mp3");
  const std::uint64_t older = announce_new_request(*rig.engine);
  ASSERT_TRUE(play({result("youtube", "new")}, 0));
  const auto before = rig.state();
  auto late = play_track_refs_from(app_, *rig.engine, {result("youtube", "old")}, 0, older);
  ASSERT_TRUE(late) << late.error();
  // Being overtaken is not an error. The reply succeeds with an empty message and describes the
  // newer track that is playing.
  EXPECT_EQ(late->message, "");
  EXPECT_EQ(late->context.current_track->title, "Title new");
  EXPECT_EQ(rig.state().revision, before.revision);
}

// A directory under the database's name keeps the library from opening. The file is removed first,
// since a directory cannot be created over it.
TEST_F(SearchResultsPlay, AStuckLibraryFailsAfterTheOlderRequestWasStopped) {
  fs::remove(data() / "library.sqlite3");
  fs::create_directories(data() / "library.sqlite3");
  const auto runs = play_run_counter().load();
  const auto generation = rig.engine->generation->load();
  auto r = play({result("youtube", "x")}, 0);
  EXPECT_FALSE(r);
  // Both counters have moved although the request failed, so the older run is already ended by
  // then and is not brought back by the error.
  EXPECT_EQ(play_run_counter().load(), runs + 1);
  EXPECT_EQ(rig.engine->generation->load(), generation + 1);
  EXPECT_EQ(rig.state().current_track, std::nullopt);
}

}  // namespace
}  // namespace desktop
