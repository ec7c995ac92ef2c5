// The engine thread through its handle: messages, replies, the run-once log,
// generations, the session store and the missing output device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/sqlite.hpp"
#include "engine_rig.hpp"
#include "log_capture.hpp"

namespace audio_engine {
namespace {

using C = MusicCommand;
using testing::EngineRig;
using testing::EngineSetup;
using testing::entry;
using testing::tone_file;

base::Result<VoiceContext> run_once(EngineRig& r, base::Uuid id, C::Action action) {
  return request_engine<VoiceContext>(*r.engine, [&](ReplySender<VoiceContext> reply) {
    return msg::RunCommandOnce{std::move(reply), id, MusicCommand{std::move(action)}};
  });
}

TEST(RunOnce, CarriesACommandOutOncePerId) {
  EngineRig r({.store = false});
  base::Uuid id = base::Uuid::new_v4();
  auto first = run_once(r, id, C::SetVolume{0.5f});
  ASSERT_TRUE(first);
  auto again = run_once(r, id, C::SetVolume{0.5f});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, first->message);
  EXPECT_EQ(again->context.revision, first->context.revision);

  auto other = run_once(r, id, C::SetVolume{0.6f});
  EXPECT_EQ(other.error(), "Command ID reused with different payload");
  EXPECT_EQ(r.state().volume, 0.5f);

  // A recorded failure answers the same on every resend.
  base::Uuid like = base::Uuid::new_v4();
  EXPECT_EQ(run_once(r, like, C::Like{}).error(), "nothing is currently playing");
  EXPECT_EQ(run_once(r, like, C::Like{}).error(), "nothing is currently playing");
}

TEST(RunOnce, TheLogKeepsTheNewest256) {
  EngineRig r({.store = false});
  base::Uuid first = base::Uuid::new_v4();
  ASSERT_TRUE(run_once(r, first, C::Repeat{RepeatMode::Off}));
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(run_once(r, base::Uuid::new_v4(), C::Repeat{RepeatMode::Off}));
  std::uint64_t revision = r.state().revision;
  ASSERT_TRUE(run_once(r, first, C::Repeat{RepeatMode::Off}));
  EXPECT_EQ(r.state().revision, revision);  // still recorded: not carried out

  ASSERT_TRUE(run_once(r, base::Uuid::new_v4(), C::Repeat{RepeatMode::Off}));  // the 257th
  revision = r.state().revision;
  ASSERT_TRUE(run_once(r, first, C::Repeat{RepeatMode::Off}));
  EXPECT_EQ(r.state().revision, revision + 1);
}

TEST(Commands, RepliesAndClamps) {
  auto file = tone_file("one.wav", 1.0);
  EngineRig r({.entries = {entry("Song", file, "Band", "rock", {0.5f, 0.25f, 0.5f})}, .store = false});
  struct Case {
    C::Action action;
    std::string reply;
  };
  const Case cases[] = {
      {C::GetTrackInfo{}, "nothing is currently playing"},
      {C::Like{}, "nothing is currently playing"},
      {C::Pause{}, "no track is loaded"},
      {C::Previous{}, "nothing is currently playing"},
      {C::QueueAdd{std::nullopt, {}, 0}, "no track matched"},
      {C::IdentifySong{}, "no track matched"},
      {C::Play{}, "now playing \"Song\" by Band [rock, energy=0.50, darkness=0.25]"},
      {C::GetTrackInfo{}, "\"Song\" by Band — genre rock, energy 0.50, darkness 0.25"},
      {C::SetVolume{1.7f}, "volume set to 100%"},
      {C::SetVolume{0.2f}, "volume set to 20%"},
      {C::ChangeVolume{-0.3f}, "volume now 0%"},
      {C::Seek{500}, "seeked to 500ms"},
      {C::Repeat{RepeatMode::Track}, "repeat mode: Track"},
      {C::Repeat{RepeatMode::Queue}, "repeat mode: Queue"},
      {C::Shuffle{true}, "shuffle on"},
      {C::QueueClear{}, "queue cleared"},
      {C::Unlike{}, "unliked current track"},
      {C::Pause{}, "paused"},
      {C::Resume{}, "resumed"},
  };
  std::uint64_t revision = r.state().revision;
  for (const Case& c : cases) {
    auto reply = r.run(c.action);
    EXPECT_EQ(reply ? reply->message : reply.error(), c.reply);
    // Every command, a failing one too, steps the revision.
    std::uint64_t now = r.state().revision;
    EXPECT_GT(now, revision) << c.reply;
    revision = now;
  }
  EXPECT_EQ(r.state().volume, 0.0f);
}

TEST(Commands, SpeedIsClampedAndAppliedToThePlayback) {
  auto file = tone_file("two.wav", 2.0);
  EngineRig r({.entries = {entry("Song", file)}, .store = false});
  auto set_speed = [&](float speed) {
    return request_engine<void>(*r.engine, [&](ReplySender<void> reply) { return msg::SetSpeed{std::move(reply), speed}; });
  };
  ASSERT_TRUE(set_speed(5.0f));  // before any track: the next one takes it
  ASSERT_EQ(r.say(C::Play{}).substr(0, 11), "now playing");
  r.play_for(0.25);
  EXPECT_EQ(r.progress()->position_ms, 750u);

  ASSERT_TRUE(set_speed(0.1f));
  ASSERT_EQ(r.say(C::Seek{0}), "seeked to 0ms");
  r.play_for(0.5);
  EXPECT_EQ(r.progress()->position_ms, 250u);
}

TEST(Published, CarriesTheSpeedAsClamped) {
  EngineRig r({.entries = {entry("Song", tone_file("one.wav", 1.0))}, .store = false});
  auto speed_after = [&](float speed) -> std::optional<float> {
    EXPECT_TRUE(request_engine<void>(*r.engine, [&](ReplySender<void> reply) { return msg::SetSpeed{std::move(reply), speed}; }));
    std::shared_ptr<const PublishedState> published;
    if (!testing::eventually([&] { return (published = published_state(*r.engine)) != nullptr; })) return std::nullopt;
    return published_speed(*published);
  };
  EXPECT_EQ(speed_after(1.5f), 1.5f);
  EXPECT_EQ(speed_after(9.0f), 3.0f);
  EXPECT_EQ(speed_after(0.0f), 0.5f);
}

TEST(Commands, PlayMatchesTitleArtistAndGenreInCatalogOrder) {
  auto file = tone_file("one.wav", 1.0);
  EngineRig r({.entries = {entry("Morning", file, "Zed", "jazz"), entry("Evening", file, "Yan", "Ünïcode Rock")},
               .store = false});
  struct Case {
    std::string query;
    std::string title;
  };
  const Case cases[] = {{"ÜNÏCODE", "Evening"}, {"zed", "Morning"}, {"NING", "Morning"}, {"", "Morning"},
                        {"even", "Evening"}};
  for (const Case& c : cases) {
    auto reply = r.run(C::Play{c.query});
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(reply->context.current_track);
    EXPECT_EQ(reply->context.current_track->title, c.title) << c.query;
  }
  EXPECT_EQ(r.say(C::Play{"nothing like it"}), "no track matched");

  EngineRig empty({.store = false});
  EXPECT_EQ(empty.say(C::Play{}), "catalog is empty");
  EXPECT_EQ(empty.say(C::Play{"x"}), "no track matched");
}

// Requests that come more often than the engine's wait for a message (the
// front end's progress polls, a list run's worker, the voice) must not hold
// back the playback work between messages: a track that ends is followed.
TEST(Playback, TheNextTrackFollowsWhileRequestsKeepComing) {
  EngineRig r({.store = false});
  const LibraryEntry a = entry("A", tone_file("busy-a.wav", 1.0));
  const LibraryEntry b = entry("B", tone_file("busy-b.wav", 1.0, 660));
  const std::uint64_t generation = r.engine->generation->fetch_add(1) + 1;
  ASSERT_TRUE(request_play_from(*r.engine, {a, b}, 0, generation));

  std::atomic<bool> stop{false};
  std::mutex seen_mutex;
  std::string seen;
  std::thread asker([&] {
    while (!stop.load()) {
      auto state = request_player_state(*r.engine);
      if (state && state->current_track) {
        std::lock_guard lock(seen_mutex);
        seen = state->current_track->title;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  r.play_for(1.5);
  const bool followed = testing::eventually([&] {
    std::lock_guard lock(seen_mutex);
    return seen == "B";
  });
  stop.store(true);
  asker.join();
  EXPECT_TRUE(followed) << "still on " << seen;
}

// What the engine publishes for readers that do not wait is, whenever it is
// given at all, exactly what a request answers at that moment: never older
// than a reply already received, and written byte for byte the same.
TEST(Published, MatchesWhatARequestAnswers) {
  auto file = tone_file("two.wav", 2.0);
  EngineRig r({.entries = {entry("Song", file, "Band"), entry("Other", file, "Group")}, .store = false});
  struct Seen {
    std::string state;
    std::string progress;
  };
  // The board once the engine has caught up with every message sent.
  auto board = [&]() -> std::optional<Seen> {
    auto published = published_state(*r.engine);
    if (!published) return std::nullopt;
    return Seen{published_state_json(*published), base::json::to_string(published_progress(*published))};
  };
  auto caught_up = [&] {
    std::optional<Seen> seen;
    if (testing::eventually([&] { return (seen = board()).has_value(); })) return *seen;
    ADD_FAILURE() << "the board never caught up";
    return Seen{};
  };
  auto asked = [&] { return Seen{base::json::to_string(r.state()), base::json::to_string(r.progress())}; };
  struct Step {
    std::function<void()> run;
    bool replied = true;  // a command's reply came back
  };
  const std::vector<Step> steps = {
      {[] {}},
      {[&] { ASSERT_EQ(r.say(C::Play{"Song"}).substr(0, 11), "now playing"); }},
      {[&] { r.play_for(0.25); }, false},
      {[&] { ASSERT_EQ(r.say(C::Seek{1200}), "seeked to 1200ms"); }},
      {[&] { ASSERT_EQ(r.say(C::SetVolume{0.3f}), "volume set to 30%"); }},
      {[&] { ASSERT_EQ(r.say(C::Pause{}), "paused"); }},
      {[&] { ASSERT_EQ(r.say(C::Play{"Other"}).substr(0, 11), "now playing"); }},
      // The track ends between messages. The engine notices on its next
      // tick; waiting for that keeps the next step's reply from racing it.
      {[&] {
         r.play_for(2.5);
         ASSERT_TRUE(testing::eventually([&] { return r.state().playback_state == PlaybackState::Idle; }));
       },
       false},
      {[&] { (void)r.say(C::QueueClear{}); }},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].run();
    // Right after a reply the board is either held back or already current
    // (no step leaves the playback moving on by itself).
    const auto early = steps[i].replied ? board() : std::nullopt;
    // Playback may still move on between messages: compare within a stretch
    // where two requests agree.
    bool steady = false;
    for (int attempt = 0; attempt < 50 && !steady; ++attempt) {
      const Seen before = asked();
      const Seen published = caught_up();
      const Seen after = asked();
      steady = before.state == after.state && before.progress == after.progress;
      if (!steady) continue;
      EXPECT_EQ(published.state, before.state) << "step " << i;
      EXPECT_EQ(published.progress, before.progress) << "step " << i;
      if (early) {
        EXPECT_EQ(early->state, before.state) << "step " << i;
      }
    }
    EXPECT_TRUE(steady) << "step " << i;
  }
}

// A reader that must not wait is told of each change the board shows,
// whatever made it: a command, the engine's own restart under repeat; a
// seek and a restart count as jumps. Reads change nothing and are not told.
TEST(Published, AWatchHearsEveryChangeWhateverMadeItAndNothingOnceLetGo) {
  EngineRig r({.entries = {entry("Song", tone_file("watched.wav", 1.0))}, .store = false});
  struct Heard {
    std::uint64_t sequence;
    PlaybackState playback;
    float volume;
    std::uint64_t jumps;
  };
  std::mutex mutex;
  std::vector<Heard> heard;
  auto watch = watch_published_state(*r.engine, [&](const std::shared_ptr<const PublishedState>& published) {
    std::lock_guard lock(mutex);
    const auto& view = published_view(*published);
    heard.push_back({published_sequence(*published), view.playback_state, view.volume, published_jumps(*published)});
  });
  auto calls = [&] {
    std::lock_guard lock(mutex);
    return heard.size();
  };
  auto last = [&] {
    std::lock_guard lock(mutex);
    return heard.empty() ? Heard{} : heard.back();
  };
  auto hears = [&](std::function<bool(const Heard&)> holds) {
    return testing::eventually([&] { return calls() > 0 && holds(last()); });
  };

  ASSERT_EQ(r.say(C::Play{}).substr(0, 11), "now playing");
  ASSERT_TRUE(hears([](const Heard& h) { return h.playback == PlaybackState::Playing; }));
  const auto started = last().jumps;
  ASSERT_EQ(r.say(C::SetVolume{0.3f}), "volume set to 30%");
  EXPECT_TRUE(hears([](const Heard& h) { return h.volume == 0.3f; }));
  ASSERT_EQ(r.say(C::Seek{500}), "seeked to 500ms");
  EXPECT_TRUE(hears([&](const Heard& h) { return h.jumps == started + 1; }));
  ASSERT_EQ(r.say(C::Pause{}), "paused");
  EXPECT_TRUE(hears([](const Heard& h) { return h.playback == PlaybackState::Paused; }));

  // Reads show nothing new; the next change is the next call.
  const auto before_reads = calls();
  for (int i = 0; i < 3; ++i) (void)r.state();
  ASSERT_EQ(r.say(C::SetVolume{0.4f}), "volume set to 40%");
  ASSERT_TRUE(hears([](const Heard& h) { return h.volume == 0.4f; }));
  EXPECT_EQ(calls(), before_reads + 1);

  // The engine starts the track again by itself.
  ASSERT_EQ(r.say(C::Repeat{RepeatMode::Track}), "repeat mode: Track");
  ASSERT_EQ(r.say(C::Resume{}), "resumed");
  const auto before_end = last().jumps;
  r.play_for(0.75);
  EXPECT_TRUE(hears([&](const Heard& h) { return h.jumps > before_end && h.playback == PlaybackState::Playing; }));
  {
    std::lock_guard lock(mutex);
    for (std::size_t i = 1; i < heard.size(); ++i) EXPECT_GT(heard[i].sequence, heard[i - 1].sequence);
  }

  // Let go: a change after it, and a reply that follows its publication,
  // reach no one.
  watch.reset();
  const auto after = calls();
  ASSERT_EQ(r.say(C::SetVolume{0.9f}), "volume set to 90%");
  (void)r.state();
  EXPECT_EQ(calls(), after);
}

// The moves published say what NEXT and PREVIOUS would do then: each case
// is set up twice, once to run NEXT and once PREVIOUS, and the command
// succeeds exactly where the move said it would.
TEST(Published, TheMovesSayWhetherNextAndPreviousWouldStartAnotherTrack) {
  const auto file = tone_file("moves.wav", 5.0);
  const LibraryEntry a = entry("Alpha", file), b = entry("Beta", file);
  auto send = [](EngineRig& r, EngineCommand::Message message) {
    ASSERT_TRUE(send_engine_command(*r.engine, EngineCommand{std::move(message)}));
  };
  auto bounded = [&](EngineRig& r, bool filling) { send(r, msg::SetBoundedContext{true, filling}); };
  // A case with a set-up plays Alpha first, then sets the rest up.
  struct Case {
    const char* what;
    std::function<void(EngineRig&)> set_up;
    Moves moves;
  };
  const Case cases[] = {
      {"nothing played yet", nullptr, {.next = true, .previous = false}},
      {"the second track after the first",
       [](EngineRig& r) { ASSERT_EQ(r.say(C::Next{}).substr(0, 11), "now playing"); },
       {.next = true, .previous = true}},
      {"the last of a finished list", [&](EngineRig& r) { bounded(r, false); }, {.next = false, .previous = false}},
      {"the last of a finished list under repeat",
       [&](EngineRig& r) {
         bounded(r, false);
         ASSERT_EQ(r.say(C::Repeat{RepeatMode::Queue}), "repeat mode: Queue");
       },
       {.next = true, .previous = false}},
      {"a list still filling", [&](EngineRig& r) { bounded(r, true); }, {.next = true, .previous = false}},
      {"an endless list", [&](EngineRig& r) { send(r, msg::SetEndless{true}); }, {.next = true, .previous = false}},
      {"a finished list with a track queued",
       [&](EngineRig& r) {
         bounded(r, false);
         ASSERT_TRUE(request_queue_op(*r.engine, QueueOp{QueueOp::Add{b.track, b.source}}));
       },
       {.next = true, .previous = false}},
  };
  for (const Case& c : cases) {
    for (const bool next : {true, false}) {
      EngineRig r({.entries = {a, b}, .store = false});
      if (c.set_up) {
        ASSERT_EQ(r.say(C::Play{"Alpha"}).substr(0, 11), "now playing") << c.what;
        c.set_up(r);
      }
      (void)r.state();  // every message above carried out
      std::optional<Moves> moves;
      ASSERT_TRUE(testing::eventually([&] {
        auto published = published_state(*r.engine);
        if (published) moves = published_moves(*published);
        return published != nullptr;
      })) << c.what;
      EXPECT_EQ(next ? moves->next : moves->previous, next ? c.moves.next : c.moves.previous)
          << c.what << (next ? ": next" : ": previous");
      const auto done = r.run(next ? C::Action{C::Next{}} : C::Action{C::Previous{}});
      EXPECT_EQ(done.has_value(), next ? c.moves.next : c.moves.previous)
          << c.what << (next ? ": NEXT " : ": PREVIOUS ") << (done ? done->message : done.error());
    }
  }
}

TEST(Generations, StalePlayFromChangesNothing) {
  auto file = tone_file("one.wav", 1.0);
  EngineRig r({.store = false});
  auto& gen = *r.engine->generation;
  std::uint64_t old_gen = gen.fetch_add(1) + 1;
  std::uint64_t new_gen = gen.fetch_add(1) + 1;

  LibraryEntry x = entry("X", file);
  auto stale = request_play_from(*r.engine, {x, x}, 0, old_gen);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->message, "");
  EXPECT_EQ(stale->context.revision, 0u);
  EXPECT_FALSE(stale->context.current_track);

  EXPECT_EQ(request_play_from(*r.engine, {x}, 1, new_gen).error(), "no track matched");

  // Two entries with one id play as two tracks.
  auto played = request_play_from(*r.engine, {x, x}, 0, new_gen);
  ASSERT_TRUE(played) << played.error();
  EXPECT_EQ(played->context.queue_len, 1u);
  EXPECT_TRUE(played->context.bounded);
  auto queue = request_queue_op(*r.engine, QueueOp{QueueOp::Get{}});
  ASSERT_EQ(queue->queue.size(), 1u);
  EXPECT_NE(queue->queue[0].id, x.track.id);
  EXPECT_EQ(queue->queue[0].title, "X");
}

TEST(Generations, SupersedeOfTheCurrentGenerationPublishes) {
  EngineRig r({.store = false});
  std::uint64_t now = r.engine->generation->fetch_add(1) + 1;
  ASSERT_TRUE(send_engine_command(*r.engine, msg::Supersede{now - 1}));
  r.state();  // handled in order: the supersede before this reply
  EXPECT_EQ(r.published.size(), 0u);
  ASSERT_TRUE(send_engine_command(*r.engine, msg::Supersede{now}));
  r.state();
  EXPECT_EQ(r.published.size(), 1u);
}

TEST(Guarded, RefusedMessagesAnswerQuietly) {
  auto file = tone_file("one.wav", 1.0);
  EngineRig r({.store = false});
  LibraryEntry x = entry("X", file);
  auto refused = request_engine<VoiceContext>(*r.engine, [&](ReplySender<VoiceContext> reply) {
    return msg::Guarded{[] { return false; },
                        std::make_unique<EngineCommand>(msg::PlayEntry{std::move(reply), x.track, x.source})};
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "");
  EXPECT_FALSE(refused->context.current_track);

  ASSERT_TRUE(send_engine_command(
      *r.engine, msg::Guarded{[] { return false; }, std::make_unique<EngineCommand>(msg::SetEndless{true})}));
  EXPECT_FALSE(r.state().endless);
  ASSERT_TRUE(send_engine_command(
      *r.engine, msg::Guarded{[] { return true; }, std::make_unique<EngineCommand>(msg::SetEndless{true})}));
  EXPECT_TRUE(r.state().endless);
}

TEST(Handle, SendsFailOnceTheEngineIsGone) {
  auto [sender, receiver] = mpsc::channel<EngineCommand>();
  EngineHandle handle(std::make_shared<std::atomic<std::uint64_t>>(0), sender);
  receiver = {};
  EXPECT_EQ(request_player_state(handle).error(), "sending on a closed channel");
  EXPECT_EQ(send_engine_command(handle, msg::SetEndless{true}).error(), "sending on a closed channel");
}

TEST(NoOutputDevice, CommandsHearWhyAndTheListenerWaitsForTheDevice) {
  testing::LogCapture log;
  auto audio = std::make_shared<ManualClock>(testing::kTestFormat);
  auto device = std::make_shared<std::atomic<bool>>(false);
  OutputFactory output = [audio, device]() -> base::Result<std::unique_ptr<Output>> {
    if (!*device) return base::fail("no sound card");
    return audio->factory()();
  };
  EngineRig r({.store = false, .output = output});
  const std::string why = "no audio output device: no audio output device available: no sound card";
  EXPECT_EQ(r.say(C::Pause{}), why);
  EXPECT_EQ(request_queue_op(*r.engine, QueueOp{QueueOp::Get{}}).error(), why);
  EXPECT_EQ(request_player_state(*r.engine).error(), "receiving on a closed channel");
  // The engine keeps trying, with one line each time.
  EXPECT_TRUE(testing::eventually([&] { return std::ranges::count(log.lines(), "[audio] " + why) >= 3; }));

  *device = true;
  std::uint64_t now = r.engine->generation->fetch_add(1) + 1;
  ASSERT_TRUE(testing::eventually([&] { return request_player_state(*r.engine).has_value(); }));
  // The listener installed while there was no device is the one that hears.
  ASSERT_TRUE(send_engine_command(*r.engine, msg::Supersede{now}));
  r.state();
  EXPECT_EQ(r.published.size(), 1u);
}

std::string stored_payload(const std::filesystem::path& db_path) {
  auto db = base::sqlite::Connection::open(db_path, base::sqlite::OpenMode::ReadOnly);
  auto row = db->query_one("SELECT payload FROM playback_session WHERE id=1",
                           [](const base::sqlite::Row& row) { return row.get<std::string>(0); });
  return row && *row ? **row : std::string();
}

TEST(Session, AFailedCommandWritesNothing) {
  EngineRig r;
  auto db = r.dir / "playback.sqlite3";
  LibraryEntry gone = entry("Gone", "/nonexistent/gone.wav");
  ASSERT_TRUE(request_queue_op(*r.engine, QueueOp{QueueOp::Add{gone.track, gone.source, false}}));
  std::string queued = stored_payload(db);
  ASSERT_NE(queued.find("\"queue\":[\"" + gone.track.id.to_string() + "\"]"), std::string::npos) << queued;

  // NEXT takes the queued track out while failing to open it: the change
  // stays in memory, but nothing of it is written.
  EXPECT_TRUE(r.say(C::Next{}).starts_with("failed to open/decode /nonexistent/gone.wav: "));
  EXPECT_EQ(r.state().queue_len, 0u);
  EXPECT_EQ(stored_payload(db), queued);

  ASSERT_TRUE(r.run(C::Repeat{RepeatMode::Queue}));
  EXPECT_NE(stored_payload(db).find("\"queue\":[]"), std::string::npos);
}

// A change that no command commits (a track that ends on its own) reaches
// the file with the next periodic save, after which an idle engine writes
// nothing more until something changes.
TEST(Session, AnIdleEngineSavesItsLastChangeOnceAndThenLeavesTheFileAlone) {
  auto file = tone_file("one.wav", 1.0);
  EngineRig r({.entries = {entry("Song", file)}});
  auto db_path = r.dir / "playback.sqlite3";
  ASSERT_EQ(r.say(C::Play{}).substr(0, 11), "now playing");
  ASSERT_NE(stored_payload(db_path).find("\"position_ms\":0,"), std::string::npos);

  r.play_for(1.2);
  ASSERT_TRUE(r.published.wait_until(
      [](const auto& views) { return !views.empty() && views.back().playback_state == PlaybackState::Idle; }));
  r.wall.advance(std::chrono::seconds(3));
  ASSERT_TRUE(testing::eventually([&] { return stored_payload(db_path).find("\"position_ms\":0,") == std::string::npos; }))
      << stored_payload(db_path);

  // Another connection sees every commit as a new data version.
  auto db = base::sqlite::Connection::open(db_path, base::sqlite::OpenMode::ReadOnly);
  ASSERT_TRUE(db);
  auto version = [&] {
    auto row = db->query_one("PRAGMA data_version", [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); });
    return row && *row ? **row : -1;
  };
  auto before = version();
  for (int i = 0; i < 3; ++i) {
    r.wall.advance(std::chrono::seconds(3));
    r.state();
    r.state();  // the turn after the first one has run its save check
  }
  EXPECT_EQ(version(), before);
}

TEST(Session, RestartRestoresPausedAtTheSavedPosition) {
  base::testing::TempDir dir;
  auto db = dir / "playback.sqlite3";
  auto kept = tone_file("two.wav", 2.0);
  auto doomed = dir / "doomed.wav";
  std::filesystem::copy_file(tone_file("one.wav", 1.0), doomed);
  {
    EngineRig r({.entries = {entry("Kept", kept), entry("Doomed", doomed)}, .store_path = db});
    ASSERT_EQ(r.say(C::Play{"kept"}).substr(0, 11), "now playing");
    ASSERT_EQ(r.say(C::Seek{1500}), "seeked to 1500ms");
    ASSERT_TRUE(r.run(C::SetVolume{0.25f}));
  }
  {
    EngineRig r({.store_path = db});
    auto view = r.state();
    EXPECT_EQ(view.playback_state, PlaybackState::Paused);
    ASSERT_TRUE(view.current_track);
    EXPECT_EQ(view.current_track->title, "Kept");
    EXPECT_TRUE(view.bounded);
    EXPECT_EQ(view.volume, 0.25f);
    EXPECT_EQ(r.progress(), (PlaybackProgress{1500, std::nullopt}));
    EXPECT_EQ(r.say(C::Resume{}), "resumed");
    EXPECT_EQ(r.progress(), (PlaybackProgress{1500, 2000}));
    ASSERT_EQ(r.say(C::Play{"doomed"}).substr(0, 11), "now playing");
  }
  std::filesystem::remove(doomed);
  {
    // The current track's file is gone: no current track, and it is out of
    // the catalog.
    EngineRig r({.store_path = db});
    auto view = r.state();
    EXPECT_EQ(view.playback_state, PlaybackState::Idle);
    EXPECT_FALSE(view.current_track);
    auto library = request_engine<std::vector<Track>>(*r.engine, [](auto reply) { return msg::GetLibrary{std::move(reply)}; });
    ASSERT_EQ(library->size(), 1u);
    EXPECT_EQ((*library)[0].title, "Kept");
  }
}

TEST(Session, AnUnreadableStoreRefusesEveryCommittedReply) {
  base::testing::TempDir dir;
  auto db_path = dir / "playback.sqlite3";
  {
    auto db = base::sqlite::Connection::open(db_path, base::sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db->exec("CREATE TABLE playback_session (id INTEGER PRIMARY KEY CHECK(id=1), "
                         "schema_version INTEGER NOT NULL, payload TEXT NOT NULL);"
                         "INSERT INTO playback_session VALUES(1, 2, 'future');"));
  }
  testing::LogCapture log;
  EngineRig r({.store_path = db_path});
  EXPECT_EQ(r.state().error, "Хранилище сессии недоступно; файл сохранён для восстановления");
  EXPECT_EQ(request_queue_op(*r.engine, QueueOp{QueueOp::Get{}}).error(),
            "Playback storage unavailable; changes were not committed");
  EXPECT_EQ(r.say(C::Like{}), "Playback storage unavailable; changes were not committed");
  EXPECT_EQ(stored_payload(db_path), "future");
}

}  // namespace
}  // namespace audio_engine
