// The voice loop: utterances through a loopback speech server and stand-ins
// for the engine, the intent model and the events, to every outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/app_test_support.hpp"
#include "app/test_engine.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/voice/voice_replies.hpp"
#include "desktop/voice/voice_thread.hpp"
#include "library/library_test_support.hpp"
#include "log_capture.hpp"
#include "platform/testkit/fake_server.hpp"
#include "voice/voice_fakes.hpp"
#include "voice_core/memory.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using C = audio_engine::MusicCommand;
using voice_core::IntentOutcome;
using Clock = std::chrono::steady_clock;

// The speech server: scripted answers in turn (the last repeats), and the
// language field of every request.
struct FakeSpeechServer {
  platform::testkit::FakeServer server;
  // The request handler runs on the server's own thread while the test scripts answers and reads
  // results, so the mutex guards answers, languages and status together.
  std::mutex mutex;
  std::vector<std::string> answers{R"({"text":""})"};
  std::vector<std::string> languages;
  int status = 200;

  FakeSpeechServer() {
    // The number of requests seen since the last say() picks the answer. With two answers,
    // requests 0, 1 and 2 get entries 0, 1 and 1. The count is taken before push_back, because
    // after it the first request would already get the second answer. answers must hold at least
    // one text, since size() - 1 is the highest index used.
    server.routes().Post("/inference", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      const std::size_t n = languages.size();
      languages.push_back(req.get_file_value("language").content);
      res.status = status;
      res.set_content(answers[std::min(n, answers.size() - 1)], "application/json");
    });
    server.start();
  }
  // The status stays until it is set again: say() replaces the answers but leaves it alone, so a
  // test can arrange a failure before hear() scripts its text. Passing 200 restores normal
  // service.
  void fail_with(int new_status) {
    std::lock_guard lock(mutex);
    status = new_status;
  }
  // Clearing languages also restarts the turn count, so the next request gets texts[0] again and
  // seen() reports requests made from here on.
  void say(std::vector<std::string> texts) {
    std::lock_guard lock(mutex);
    answers = std::move(texts);
    languages.clear();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return languages;
  }
};

// Builds the response body of the speech server. The text goes through the JSON writer so that
// quotes and non-ASCII letters are escaped properly, and an empty language leaves the field out
// altogether instead of sending an empty string.
std::string answer(std::string_view text, std::string_view language = "") {
  std::string body = R"({"text":)" + base::json::to_string(std::string(text));
  if (!language.empty()) body += R"(,"language":)" + base::json::to_string(std::string(language));
  return body + "}";
}

audio_engine::Track track(std::string title, std::string artist) {
  audio_engine::Track t;
  t.title = std::move(title);
  t.artist = std::move(artist);
  return t;
}

// Drives handle_utterance directly on the test's own thread. The loop's callbacks write what they
// were asked into the vectors below and answer from state_, intent_ and the error fields, so a
// test arranges those, calls hear() and then reads the records without locking. The speech server
// is the one part that runs on another thread.
class VoiceLoopTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    StoresTest::SetUp();
    // The loop gets the sending end and the fixture keeps the receiving one, so spoken lines queue
    // up here until spoken() takes them out.
    auto [sender, receiver] = audio_engine::mpsc::channel<voice_core::SpeechRequest>();
    speech_rx_.emplace(std::move(receiver));
    // Requests for an intent are answered by parts.parse_intent, so the address given to the
    // intent client does not matter; the speech client does talk to the fake server over loopback.
    loop_.emplace(VoiceLoop{.speech = voice_core::SpeechHandle{.sender = std::move(sender)},
                            .whisper = std::make_shared<const voice_core::WhisperClient>(voice_core::build_whisper_client(
                                "http://127.0.0.1:" + std::to_string(whisper_.server.port()))),
                            .intent = std::make_shared<const voice_core::IntentClient>(
                                voice_core::build_intent_client("http://127.0.0.1:1")),
                            .parts = parts()});
    state_.current_track = track("Numb", "Linkin Park");
    state_.playback_state = audio_engine::PlaybackState::Playing;
  }

  // The callbacks capture the fixture and read its fields when called, so a test may change
  // state_, intent_ or an error after SetUp and the next utterance sees it. The environment is the
  // exception, because env_of takes its own copy of the map.
  VoiceLoopParts parts() {
    VoiceLoopParts p;
    p.player_state = [this]() -> base::Result<PlayerStateView> {
      if (state_error_) return base::fail(*state_error_);
      return state_;
    };
    // The command is recorded before the error is considered, so commands_ counts attempts,
    // including those that fail.
    p.run_command = [this](const MusicCommand& command) -> base::Result<VoiceContext> {
      commands_.push_back(command);
      if (command_error_) return base::fail(*command_error_);
      return VoiceContext{"done: " + action_name(command), state_};
    };
    // intent_time_ is added to the reported time without any waiting, which lets a test claim an
    // hour spent on the intent while the turn itself takes moments.
    p.parse_intent = [this](voice_core::IntentTiming& timing, const VoiceContext& request) {
      intent_requests_.push_back(request.message);
      timing.spent += intent_time_;
      return intent_;
    };
    p.play_query = [this](const MusicCommand&, std::optional<std::string_view> query) -> base::Result<VoiceContext> {
      queries_.push_back(query ? std::string(*query) : "<none>");
      return VoiceContext{"playing", state_};
    };
    p.taste_playback = [this]() -> std::optional<base::Result<VoiceContext>> {
      ++taste_runs_;
      return VoiceContext{"taste", state_};
    };
    p.identify_song = [](std::string_view) { return std::string("This sounds like \"Numb\" by Linkin Park"); };
    p.likes_changed = [this](const audio_engine::Track& t, bool liked) { likes_.push_back({t.title, liked}); };
    // Status events are stored by the status they carry, such as "hearing" or "idle", and other
    // events by their name. One payload is pushed for each entry in events_, so the same index in
    // both vectors belongs to the same event; last_turn() depends on that.
    p.emit = [this](std::string_view event, std::string payload) {
      events_.push_back(event == kVoiceStatusEvent ? base::json::from_str<std::string>(payload).value_or("?")
                                                   : std::string(event));
      payloads_.push_back(std::move(payload));
    };
    p.dirs = app();
    p.library = [this] { return library(); };
    // Time stands still unless a test moves now_, so the window for repeated commands is tested
    // without waiting.
    p.now = [this] { return now_; };
    p.sleep = [](std::chrono::milliseconds) {};
    p.temp_root = temp_.path();
    // The lookup holds a copy of env_ as it is now. A test that changes env_ later must assign
    // parts.env again, otherwise the loop keeps seeing the old variables.
    p.env = testing::env_of(env_);
    return p;
  }

  // One utterance of a quarter second.
  void hear(std::string_view text, bool overlapped = false) {
    // The server is scripted anew for each utterance, so what the samples contain has no effect on
    // the text. 4000 samples for a quarter second means 16,000 samples a second.
    whisper_.say({answer(text)});
    handle_utterance(std::vector<float>(4000, 0.1f), *loop_, overlapped);
  }
  // events_ and payloads_ must be emptied together to stay aligned. Lines waiting in the speech
  // channel are not touched; spoken() or said() drains those.
  void clear() {
    events_.clear();
    payloads_.clear();
    commands_.clear();
  }
  // Taking the requests out empties the channel, so a second call returns just what was sent since
  // the first.
  std::vector<voice_core::SpeechRequest> spoken() {
    std::vector<voice_core::SpeechRequest> out;
    while (auto r = speech_rx_->try_recv()) out.push_back(std::move(*r));
    return out;
  }
  // Anything other than a Say request is shown as "<tone>", which lets one comparison check both
  // the wording and the order. It drains the channel like spoken().
  std::vector<std::string> said() {
    std::vector<std::string> out;
    for (auto& r : spoken()) {
      if (auto* say = std::get_if<voice_core::SpeechRequest::Say>(&r.value)) out.push_back(say->text);
      else out.push_back("<tone>");
    }
    return out;
  }
  // Every file the loop left in its private folders.
  std::size_t files_left() const {
    std::size_t n = 0;
    for (auto& entry : fs::recursive_directory_iterator(temp_.path())) n += entry.is_regular_file();
    return n;
  }
  // Searches from the end, so after several utterances the newest turn is found. The index is
  // tested before it is decremented, so entry 0 is still visited and an empty list ends the loop
  // at once instead of wrapping around.
  std::optional<VoiceTurn> last_turn() const {
    for (std::size_t i = events_.size(); i-- > 0;) {
      if (events_[i] == kVoiceTurnEvent) return base::json::from_str<VoiceTurn>(payloads_[i]).value();
    }
    return std::nullopt;
  }

  FakeSpeechServer whisper_;
  base::testing::TempDir temp_;
  std::optional<audio_engine::mpsc::Receiver<voice_core::SpeechRequest>> speech_rx_;
  // Optional because the loop needs the fake server's port and the channel's sender, which come
  // together in SetUp.
  std::optional<VoiceLoop> loop_;
  PlayerStateView state_;
  std::optional<std::string> state_error_, command_error_;
  // Pause is the answer until a test sets another, whatever words were heard.
  IntentOutcome intent_{IntentOutcome::Command{MusicCommand{C::Pause{}}, std::nullopt, std::nullopt}};
  std::chrono::nanoseconds intent_time_{0};
  std::map<std::string, std::string> env_;
  Clock::time_point now_ = Clock::now();
  std::vector<std::string> events_, payloads_, intent_requests_, queries_;
  std::vector<MusicCommand> commands_;
  std::vector<std::pair<std::string, bool>> likes_;
  int taste_runs_ = 0;
};

// The events of an utterance that was addressed and worked on, in order. Outcomes that stop
// earlier report just "idle". The voice-turn payload is therefore at index 3 after a single such
// utterance.
const std::vector<std::string> kWorkDone = {"hearing", "processing", "voice-latency", "voice-turn", "idle"};

TEST_F(VoiceLoopTest, EveryOutcomeEndsIdleWithItsLineAndLeavesNoFile) {
  struct Case {
    std::string name;
    std::string heard;
    std::function<void()> arrange;
    std::vector<std::string> events;
    std::string line;  // a log line the outcome prints; empty: none of "[voice] heard"
  };
  // The order of the cases matters, because intent_ is not reset between them. "command" relies on
  // the fixture's Pause and so stands before "chat" and "unresolved", which replace it. "removal"
  // runs with the Failed intent still set and yet succeeds, so a removal does not depend on what
  // parse_intent would answer.
  const Case cases[] = {
      {"player state", "Velmora, pause", [this] { state_error_ = "engine gone"; }, {"idle"},
       "failed to read player state: engine gone"},
      {"speech server", "Velmora, pause", [this] { whisper_.fail_with(500); }, {"idle"},
       "[voice] transcription failed: whisper.cpp server returned an error status"},
      {"empty", "   ", [] {}, {"idle"}, ""},
      {"only the name", "Velmora!", [] {}, {"idle"}, "[voice] heard (not addressed): \"Velmora!\""},
      {"not named", "pause the music", [] {}, {"idle"}, "[voice] heard (not addressed): \"pause the music\""},
      {"wake word", "Velmora, pause", [this] { loop_->parts.wake_word = [](const fs::path&) { return false; }; },
       {"idle"}, ""},
      {"command", "Velmora, pause", [] {}, kWorkDone, "[voice] heard: \"Velmora, pause\" -> {\"action\":\"PAUSE\"}"},
      {"chat", "Velmora, how are you", [this] { intent_ = {IntentOutcome::Chat{"Fine, thanks.", "en"}}; }, kWorkDone,
       "[voice] heard: \"Velmora, how are you\" -> chat: \"Fine, thanks.\""},
      {"unresolved", "Velmora, blorp", [this] { intent_ = {IntentOutcome::Failed{{"no idea", {"deeper"}}}}; },
       kWorkDone, "[voice] heard: \"Velmora, blorp\" — could not resolve a command: no idea"},
      {"removal", "Velmora, delete this track", [] {}, kWorkDone,
       "[voice] heard: \"Velmora, delete this track\" -> remove track (blacklist: false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a working loop: what an earlier arrange broke is undone first, and
    // arrange runs afterwards so that its change lasts into hear().
    clear();
    state_error_.reset();
    whisper_.fail_with(200);
    loop_->parts.wake_word = nullptr;
    // now_ does not move between cases, so a command remembered from an earlier one would still be
    // inside the window in which a repeat is suppressed.
    loop_->last_voice_command.reset();
    c.arrange();
    // A new capture for each case keeps a line printed by an earlier case from satisfying this
    // one.
    testing::LogCapture log;
    hear(c.heard);
    EXPECT_EQ(events_, c.events);
    const auto lines = log.lines();
    if (!c.line.empty()) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << fmt::format("{}", fmt::join(lines, "\n"));
    } else {
      for (const auto& l : lines) EXPECT_FALSE(l.starts_with("[voice] heard")) << l;
    }
    // The recording must be deleted on every path, including those where transcription fails or
    // the wake word check says no.
    EXPECT_EQ(files_left(), 0u);
    (void)spoken();
  }
}

TEST_F(VoiceLoopTest, ATranscriptInALanguageNotAllowedIsDecodedAgainInTheFirstAllowed) {
  // Spaces and capitals in the list do not matter and the unknown code is dropped, so " EN , xx"
  // allows English alone.
  env_ = {{"TAVILUNE_VOICE_LANGS", " EN , xx"}};
  loop_->parts.env = testing::env_of(env_);
  struct Case {
    std::string reported;
    std::vector<std::string> languages;
  };
  // "Russian" is not allowed, so a second request follows with "en". "english" is allowed, so the
  // first request with "auto" stays the only one.
  const Case cases[] = {{"Russian", {"auto", "en"}}, {"english", {"auto"}}};
  for (const auto& c : cases) {
    testing::LogCapture log;
    // The second text is served just when a second request comes. Its surrounding spaces show that
    // the transcript is trimmed before it is logged and used.
    whisper_.say({answer("Вельмора, пауза", c.reported), answer(" Velmora, pause ")});
    // Called directly, because hear() would replace the two scripted answers with a single one.
    handle_utterance(std::vector<float>(1600, 0.0f), *loop_, false);
    EXPECT_EQ(whisper_.seen(), c.languages) << c.reported;
    if (c.languages.size() == 2) {
      const auto lines = log.lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "[voice] language \"russian\" is not allowed; re-decoded as en: \"Velmora, pause\""),
                lines.end());
      // The intent model receives the text of the second decoding, with the name and the comma cut
      // off.
      EXPECT_EQ(intent_requests_.back(), "pause");
    }
  }
  // A list with no known code switches the check off.
  env_ = {{"TAVILUNE_VOICE_LANGS", "xx,yy"}};
  loop_->parts.env = testing::env_of(env_);
  whisper_.say({answer("Вельмора, пауза", "russian")});
  handle_utterance(std::vector<float>(1600, 0.0f), *loop_, false);
  // With the check off, the reported "russian" is accepted and no second request is made.
  EXPECT_EQ(whisper_.seen(), std::vector<std::string>{"auto"});
}

TEST_F(VoiceLoopTest, OnlyTheSixActionsAreSuppressedWhenRepeatedWithinSixSeconds) {
  hear("Velmora, pause");
  // The clock runs 0, 5, 11 seconds over the three requests. The one at 5 is suppressed; the one
  // at 11 comes eleven seconds after the command that ran and exactly six after the suppressed
  // one, and it is carried out.
  now_ += std::chrono::seconds(5);
  hear("Velmora, pause");
  EXPECT_EQ(commands_.size(), 1u);
  EXPECT_EQ(events_.back(), "idle");
  // A suppressed repeat still ends in "idle", so the status does not hang, but it reports no turn.
  EXPECT_EQ(std::count(events_.begin(), events_.end(), kVoiceTurnEvent), 1);
  // Counted from the last time it was heard, suppressed or not.
  now_ += std::chrono::seconds(6);
  hear("Velmora, pause");
  EXPECT_EQ(commands_.size(), 2u);

  // Skipping twice in a row is a plausible wish, so Next is not among the suppressed actions: both
  // requests run at the same now_, taking the count from 2 to 4.
  intent_ = {IntentOutcome::Command{MusicCommand{C::Next{}}, std::nullopt, std::nullopt}};
  hear("Velmora, next");
  hear("Velmora, next");
  EXPECT_EQ(commands_.size(), 4u);

  // The last command is stamped an hour after now_ here, and that still counts as a repeat, so a
  // stamp in the future must not turn into a large age.
  EXPECT_TRUE(is_duplicate_command(MusicCommand{C::SetVolume{0.5f}},
                                   VoiceLoop::LastCommand{MusicCommand{C::SetVolume{0.5f}}, now_ + std::chrono::hours(1)},
                                   now_));
  // The value is part of the comparison: volume 0.4 after 0.5 is a new command even with no time
  // between them.
  EXPECT_FALSE(is_duplicate_command(MusicCommand{C::SetVolume{0.4f}},
                                    VoiceLoop::LastCommand{MusicCommand{C::SetVolume{0.5f}}, now_}, now_));
}

TEST_F(VoiceLoopTest, BargeInOnlyWhenAddressedWhileSheSpoke) {
  // The generation counter rises by one when her current speech is to be cut off. The three
  // utterances cover overlap without the name, the name without overlap, and both; just the last
  // one moves the counter.
  const auto& generation = *loop_->speech.speech_generation;
  hear("what a day", true);
  EXPECT_EQ(generation.load(), 0u);
  hear("Velmora, pause");
  EXPECT_EQ(generation.load(), 0u);
  hear("Velmora, next", true);
  EXPECT_EQ(generation.load(), 1u);
}

TEST_F(VoiceLoopTest, APlantedUtteranceNameIsRefusedNotFollowed) {
  // The first write also creates the private folder, so private_dir may be read only after it has
  // succeeded.
  ASSERT_TRUE(write_utterance_wav(*loop_, "u.wav", std::vector<float>{0.5f}));
  const auto dir = *loop_->private_dir;
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // The same name a second time is refused, so an existing file is not overwritten.
  EXPECT_FALSE(write_utterance_wav(*loop_, "u.wav", std::vector<float>{0.5f}));
  // The link points to a file that does not exist. A plain open for writing would follow it and
  // create that file, which the last check would notice.
  fs::create_symlink(temp_.path() / "target", dir / "link.wav");
  EXPECT_FALSE(write_utterance_wav(*loop_, "link.wav", std::vector<float>{0.5f}));
  EXPECT_FALSE(fs::exists(temp_.path() / "target"));
}

// ---- the thread ----

// The voice thread as the capture thread drives it: an utterance is sent
// with voice_busy set, and the next one only once the thread has cleared it
// (until then the capture thread drops what it hears).
class VoiceThreadTest : public VoiceLoopTest {
 protected:
  // One call of the loop's sleep, recorded on the voice thread together with what held at that
  // moment, so a test can tell what came before the pause and what after it.
  struct Pause {
    std::chrono::milliseconds length;
    bool busy;               // voice_busy while it lasted
    std::string last_event;  // what the turn had reported before it
  };

  // The sleep callback is replaced before the thread starts, because from then on the thread uses
  // loop_ without a lock.
  void SetUp() override {
    VoiceLoopTest::SetUp();
    loop_->parts.sleep = [this](std::chrono::milliseconds length) {
      pauses_.push_back({length, busy_->load(), events_.empty() ? "" : events_.back()});
    };
    thread_ = std::thread([this, receiver = voice_core::VoiceReceiver(channel_)]() mutable {
      run_voice_thread(std::move(receiver), busy_, *loop_);
    });
  }
  // The thread works on the fixture's members and must be joined before the base class takes its
  // stores down.
  void TearDown() override {
    finish();
    VoiceLoopTest::TearDown();
  }
  // Ends the thread as the capture thread does when it stops.
  void finish() {
    // Lets a test call finish() itself and TearDown call it again, since a joined thread is no
    // longer joinable.
    if (!thread_.joinable()) return;
    // Closing the channel is what makes run_voice_thread return; without it the join would wait
    // forever.
    channel_->close_sender();
    thread_.join();
  }
  // One utterance; true once the thread is ready for the next. Only then is
  // the fixture's state the test's to read again.
  bool say(std::string_view text) {
    // busy_ must be set before the utterance is sent. Set afterwards, it could overwrite the
    // thread's clearing of it, and the wait would then see a busy thread that has long finished.
    // The atomic flag also orders the thread's writes to events_, commands_ and pauses_ before the
    // test's reads.
    whisper_.say({answer(text)});
    busy_->store(true);
    EXPECT_TRUE(channel_->send({voice_core::VoiceInput::Kind::Utterance, std::vector<float>(4000, 0.1f)}));
    return testing::eventually([this] { return !busy_->load(); });
  }
  std::size_t turns() const { return std::count(events_.begin(), events_.end(), kVoiceTurnEvent); }

  std::shared_ptr<voice_core::VoiceChannel> channel_ = std::make_shared<voice_core::VoiceChannel>();
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<Pause> pauses_;
  std::thread thread_;
};

TEST_F(VoiceThreadTest, EachTurnEndsWithAPauseAndTheAssistantHearsAgain) {
  ASSERT_TRUE(say("Velmora, pause"));
  EXPECT_EQ(turns(), 1u);
  ASSERT_EQ(pauses_.size(), 1u);
  // The pause comes after the turn has reported "idle" and while voice_busy is still set, so the
  // next utterance is accepted only after these 250 milliseconds.
  EXPECT_EQ(pauses_[0].length, std::chrono::milliseconds(250));
  EXPECT_TRUE(pauses_[0].busy);
  EXPECT_EQ(pauses_[0].last_event, "idle");

  // The second request is heard and carried out too.
  intent_ = {IntentOutcome::Command{MusicCommand{C::Next{}}, std::nullopt, std::nullopt}};
  ASSERT_TRUE(say("Velmora, next"));
  EXPECT_EQ(turns(), 2u);
  // Both commands arrive once and in the order spoken, so the thread neither drops nor repeats a
  // request between turns.
  EXPECT_EQ(commands_, (std::vector<MusicCommand>{MusicCommand{C::Pause{}}, MusicCommand{C::Next{}}}));

  // A word not meant for her, and the start of speech the capture thread
  // announces, end no turn; the utterance after them is still heard.
  EXPECT_TRUE(channel_->send({voice_core::VoiceInput::Kind::SpeechStarted, {}}));
  ASSERT_TRUE(say("what a day"));
  // "what a day" was heard but not addressed to her, so the count of turns stays at 2.
  EXPECT_EQ(turns(), 2u);
  intent_ = {IntentOutcome::Command{MusicCommand{C::Previous{}}, std::nullopt, std::nullopt}};
  ASSERT_TRUE(say("Velmora, back"));
  EXPECT_EQ(turns(), 3u);
  // Four utterances give four pauses, the unaddressed one included; the SpeechStarted message adds
  // none.
  EXPECT_EQ(pauses_.size(), 4u);
  for (const auto& pause : pauses_) EXPECT_TRUE(pause.busy);

  ASSERT_TRUE(loop_->private_dir);
  // The path is copied while the thread is idle, because the folder it names is to be gone once
  // the thread has ended.
  const fs::path dir = *loop_->private_dir;
  EXPECT_TRUE(fs::is_directory(dir));
  finish();
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(VoiceThreadTest, ARequestCutsOffHerLineWhileSheSpeaksOrJustSpoke) {
  struct Case {
    std::string name;
    bool speaking;
    // The hour in either direction is far longer than the test runs, so the outcome does not
    // depend on how fast the thread gets to the utterance.
    std::optional<std::chrono::hours> quiet_for;  // from now; negative: over
    bool cut_off;
  };
  const Case cases[] = {
      {"speaking", true, std::nullopt, true},
      {"within her quiet time", false, std::chrono::hours(1), true},
      {"after her quiet time", false, std::chrono::hours(-1), false},
      {"silent", false, std::nullopt, false},
  };
  // Next is not suppressed when repeated, so the same words can be used for all four cases.
  intent_ = {IntentOutcome::Command{MusicCommand{C::Next{}}, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loop_->speech.speaking_now->store(c.speaking);
    {
      // The lock is held just for this block. It has to be released before say(), or the voice
      // thread could not read the quiet time.
      auto quiet = loop_->speech.quiet_until->lock_ignoring_poison();
      *quiet = std::nullopt;
      if (c.quiet_for) *quiet = Clock::now() + *c.quiet_for;
    }
    // The counter keeps its value from case to case, so the difference is compared and not the
    // total.
    const auto before = loop_->speech.speech_generation->load();
    ASSERT_TRUE(say("Velmora, next"));
    EXPECT_EQ(loop_->speech.speech_generation->load() - before, c.cut_off ? 1u : 0u);
  }
}

// ---- replies ----

TEST(CleanChatReply, OpenersAndClosingOffersGo) {
  // An opener goes and the rest gets a capital, but a reply that is nothing but an opener or an
  // offer is kept, so the result is not empty. Exclamation marks come out as full stops and runs
  // of them are shortened: two leave one, three leave two. A closing offer is cut together with
  // the dash before it, while an ordinary question such as "Who knows?" stays.
  const std::pair<std::string, std::string> cases[] = {
      {"Конечно! давай поговорим.", "Давай поговорим."},
      {"  Of course, sure thing — it rains.", "It rains."},
      {"Конечно!", "Конечно."},
      {"Great question! Cats sleep a lot. Want me to play something?", "Cats sleep a lot."},
      {"Want me to play something?", "Want me to play something?"},
      {"Wow!! Really...", "Wow. Really.."},
      {"It is late — shall i play jazz?", "It is late"},
      {"Who knows?", "Who knows?"},
      {"!!!", ".."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_chat_reply(in), out) << in;
}

TEST_F(VoiceLoopTest, AChatReplyIsPrefixedAndPausedByItsLength) {
  // Eleven words are enough for a hesitation in front and a pause before speaking. The pause is
  // checked as a range from 550 to 899 milliseconds, and the reported message stays without the
  // hesitation, which is added for the voice alone.
  intent_ = {IntentOutcome::Chat{"Один два три четыре пять шесть семь восемь девять десять одиннадцать.", "ru"}};
  hear("Velmora, расскажи");
  auto lines = spoken();
  ASSERT_EQ(lines.size(), 1u);
  auto& say = std::get<voice_core::SpeechRequest::Say>(lines[0].value);
  EXPECT_EQ(say.text, "Хм... Один два три четыре пять шесть семь восемь девять десять одиннадцать.");
  EXPECT_GE(say.delay_ms, 550u);
  EXPECT_LE(say.delay_ms, 899u);
  EXPECT_EQ(last_turn()->message, "Один два три четыре пять шесть семь восемь девять десять одиннадцать.");

  // A reply that already opens with "Hm," does not get a second hesitation, even though it is as
  // long.
  intent_ = {IntentOutcome::Chat{"Hm, one two three four five six seven eight nine ten eleven", std::nullopt}};
  hear("Velmora, talk");
  lines = spoken();
  EXPECT_EQ(std::get<voice_core::SpeechRequest::Say>(lines.at(0).value).text,
            "Hm, one two three four five six seven eight nine ten eleven");
  // Six words are short enough to be spoken as they are and at once, with a delay of 0.
  intent_ = {IntentOutcome::Chat{"Один два три четыре пять шесть.", "ru"}};
  hear("Velmora, скажи");
  lines = spoken();
  EXPECT_EQ(std::get<voice_core::SpeechRequest::Say>(lines.at(0).value).text, "Один два три четыре пять шесть.");
  EXPECT_EQ(std::get<voice_core::SpeechRequest::Say>(lines.at(0).value).delay_ms, 0u);
}

TEST_F(VoiceLoopTest, RemovalOutcomes) {
  // Liked: nothing changes, the tone, the refusal in the turn.
  Liked liked;
  // The key is built from the same title and artist as state_.current_track, which is how the
  // playing track is recognised as liked.
  liked.key = make_track_key("Numb", "Linkin Park");
  liked.title = "Numb";
  liked.artist = "Linkin Park";
  likes_cache().likes.push_back(liked);
  hear("Velmora, delete this track");
  EXPECT_EQ(said(), std::vector<std::string>{"<tone>"});
  EXPECT_EQ(last_turn()->error, "That track is liked - unlike it first");
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "library-changed"), 0);
  // The like has to go, otherwise the next request would be refused for it again and not reach the
  // check for an offline copy.
  likes_cache().likes.clear();

  // No offline copy: the tone, nothing skipped.
  clear();
  // The same words at the same now_ get a new answer, so a removal request is not swallowed as a
  // repeat.
  hear("Velmora, delete this track");
  EXPECT_EQ(said(), std::vector<std::string>{"<tone>"});
  EXPECT_EQ(last_turn()->error, "That track is not saved on this device");
  EXPECT_TRUE(commands_.empty());

  // Blacklisted: stored, skipped, announced and spoken.
  clear();
  // There is still no offline copy, yet this succeeds: putting a track on the blacklist does not
  // need one. The command that runs is Next although intent_ is still Pause.
  hear("Velmora, never play this song again");
  EXPECT_EQ(commands_, std::vector<MusicCommand>{MusicCommand{C::Next{}}});
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "library-changed"), 1);
  EXPECT_EQ(said(), std::vector<std::string>{"Removed, and I won't play it again"});
  EXPECT_EQ(last_turn()->reply, "Removed, and I won't play it again");
  EXPECT_EQ(blacklist_store().entries.size(), 1u);

  // Nothing playing, in Russian.
  clear();
  state_.current_track.reset();
  // The error follows the language of the request, not a setting of the fixture.
  hear("Вельмора, удали этот трек");
  EXPECT_EQ(last_turn()->error, "Сейчас ничего не играет");
}

TEST_F(VoiceLoopTest, ADeletionThatSucceededIsAnnouncedEvenWhenTheSkipFails) {
  SavedTrack saved;
  saved.key = "loc-1";
  saved.title = "Numb";
  saved.artist = "Linkin Park";
  // The entry and the audio file carry the title and artist that are playing, so this time the
  // deletion has something to remove.
  ASSERT_TRUE(upsert_offline_entry(data(), "loc-1", saved));
  fs::create_directories(offline_dir());
  testing::write_file(offline_dir() / "loc-1.mp3", "ID3");
  command_error_ = "engine stalled";
  // The skip fails and so does the state read after it.
  int reads = 0;
  // The lambda holds a reference to the local counter while loop_ outlives it, so player_state
  // must not be called once the test body has returned.
  loop_->parts.player_state = [&]() -> base::Result<PlayerStateView> {
    if (reads++ < 2) return state_;
    return base::fail("state gone");
  };
  hear("Velmora, delete this track");
  // The copy is already deleted when the skip fails, so listeners must hear of it even though the
  // turn itself ends in an error.
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "library-changed"), 1);
  EXPECT_EQ(said(), std::vector<std::string>{"<tone>"});
  // The later failure is the one reported: the state that could not be read, not the stalled
  // engine.
  EXPECT_EQ(last_turn()->error, "state gone");
  EXPECT_TRUE(load_offline_entries(app())->empty());
}

TEST_F(VoiceLoopTest, LikesAreAnnouncedOnlyWhenTheLikeWasCarriedOut) {
  intent_ = {IntentOutcome::Command{MusicCommand{C::Like{}}, std::nullopt, std::nullopt}};
  command_error_ = "nothing is currently playing";
  hear("Velmora, like this");
  EXPECT_TRUE(likes_.empty());
  command_error_.reset();
  // This request comes at the same now_ as the failed one and must still be carried out, not
  // treated as a repeat.
  hear("Velmora, like it");
  EXPECT_EQ(likes_, (std::vector<std::pair<std::string, bool>>{{"Numb", true}}));
}

TEST_F(VoiceLoopTest, ABarePlayThatStartsTastePlaybackIsNotAnsweredAsAlreadyPlaying) {
  intent_ = {IntentOutcome::Command{MusicCommand{C::Play{}}, std::nullopt, std::nullopt}};
  hear("Velmora, play something else");
  EXPECT_EQ(taste_runs_, 1);
  EXPECT_TRUE(commands_.empty());
  const auto words = said();
  ASSERT_EQ(words.size(), 1u);
  // These are the lines for a Play while something already plays. None of them fits here, because
  // taste playback has just started something new.
  for (auto line : voice_core::choose_ack_lines(MusicCommand{C::Play{}}, audio_engine::PlaybackState::Playing, false,
                                                false)
                       .lines)
    EXPECT_NE(words[0], line);
  // Without "something else" a playing track is resumed.
  now_ += std::chrono::seconds(7);
  hear("Velmora, play");
  // The bare Play is turned into Resume, so the current track goes on and is not replaced.
  EXPECT_EQ(commands_, std::vector<MusicCommand>{MusicCommand{C::Resume{}}});
}

TEST_F(VoiceLoopTest, AnIdentifiedSongIsSpokenWithTheFixedProsody) {
  intent_ = {IntentOutcome::Command{MusicCommand{C::IdentifySong{}}, std::nullopt, std::nullopt}};
  hear("Velmora, what song is this?");
  auto lines = spoken();
  ASSERT_EQ(lines.size(), 1u);
  const auto& say = std::get<voice_core::SpeechRequest::Say>(lines[0].value);
  EXPECT_EQ(say.text, "This sounds like \"Numb\" by Linkin Park");
  // The fixed values are checked one by one: no delay, and the rate and the two other numbers the
  // same for an identified song whatever its title.
  EXPECT_EQ(say.delay_ms, 0u);
  EXPECT_FLOAT_EQ(say.rate, 0.93f);
  EXPECT_FLOAT_EQ(say.second_value, 0.95f);
  EXPECT_FLOAT_EQ(say.mood_number, 0.65f);
  EXPECT_EQ(last_turn()->message, "This sounds like \"Numb\" by Linkin Park");
  // The answer carries the player's state as it is once the song is named.
  EXPECT_EQ(last_turn()->context, state_);

  // A state that cannot be read after the identification fails the turn.
  int reads = 0;
  // The first read, at the start of the utterance, succeeds and the one after the identification
  // fails.
  loop_->parts.player_state = [&]() -> base::Result<PlayerStateView> {
    if (reads++ < 1) return state_;
    return base::fail("state gone");
  };
  // Seven seconds take the second question past the six-second window, so it cannot be dropped as
  // a repeat.
  now_ += std::chrono::seconds(7);
  testing::LogCapture log;
  hear("Velmora, what song is this?");
  const auto words = said();
  ASSERT_EQ(words.size(), 1u);
  EXPECT_NE(words[0], "This sounds like \"Numb\" by Linkin Park");
  // The listener hears the same general error the turn carries, and the actual cause appears just
  // in the log.
  EXPECT_EQ(last_turn()->error, words[0]);
  EXPECT_THAT(log.lines(), ::testing::Contains("[voice] error applying command: state gone"));
}

// ---- turn reports and memory ----

TEST_F(VoiceLoopTest, TheTurnIsReportedWithItsCommandObjectAndActionNeverNegative) {
  // The action time is what remains of the turn after the intent time is taken off. An hour
  // subtracted from a turn of moments would be negative, and as an unsigned number enormous, so it
  // has to stop at 0.
  intent_time_ = std::chrono::hours(1);
  testing::LogCapture log;
  hear("Velmora, pause");
  const auto turn = last_turn();
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->command, MusicCommand{C::Pause{}});
  // The raw payload is searched as well, because parsing it back would not show whether the
  // command is sent as an object with an "action" field.
  EXPECT_NE(payloads_[3].find(R"("command":{"action":"PAUSE"})"), std::string::npos) << payloads_[3];
  const auto latest = voice_latency_recent().back();
  EXPECT_EQ(latest.heard, "Velmora, pause");
  EXPECT_EQ(latest.intent_ms, 3'600'000u);
  EXPECT_EQ(latest.action_ms, 0u);
  const auto lines = log.lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.starts_with("[latency] stt ") && l.find("intent 3600000 ms, action 0 ms") != std::string::npos;
                         }),
            lines.end());
}

TEST_F(VoiceLoopTest, ALongTranscriptIsCutToWhatTheModelCanBeAsked) {
  // Each added word takes 11 bytes but 6 characters, so the text tells a limit in bytes from one
  // in characters. The local said hides the fixture's said() in this test.
  std::string said = "Velmora,";
  while (said.size() < 210'000) said += " скажи";
  hear(said);
  // The limit of 500 characters falls exactly after 82 words: 8 for the name and comma plus 82
  // times 6. In bytes that is 910, so a cut at 500 bytes would be noticed.
  const std::string kept(base::text::first_chars(said, 500));
  ASSERT_EQ(intent_requests_.size(), 1u);
  EXPECT_EQ(intent_requests_[0], kept.substr(std::string_view("Velmora, ").size()));
  ASSERT_TRUE(last_turn());
  EXPECT_EQ(last_turn()->heard, kept);
}

TEST_F(VoiceLoopTest, ChatTurnsTeachTheMemory) {
  const fs::path file = data() / "conversation.json";
  // The memory is not part of the loop but shared by the program, so it is pointed at a file in
  // the test's own folder here and cleared at the end for the tests that follow.
  voice_core::load_memory(file);
  intent_ = {IntentOutcome::Chat{"Nice to meet you.", "en"}};
  hear("Velmora, my name is Anna");
  hear("Velmora, I love jazz");
  hear("Velmora, I hate jazz");
  auto memory = base::json::from_str<voice_core::Memory>(*base::read_file(file));
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->turns.size(), 3u);
  EXPECT_EQ(memory->turns[0].user, "Velmora, my name is Anna");
  // Facts are stored in Russian wording around the words heard. Hating jazz replaces the earlier
  // love of it, so two facts remain from three turns.
  EXPECT_EQ(memory->facts, (std::vector<std::string>{"зовут Anna", "не любит jazz"}));
  voice_core::clear_memory();
}

// ---- a bare PLAY in the program's own wiring ----

// The loop as the program builds it, over the real engine and offline copies
// in a migrated data folder; only the speech server and the intent are fakes.
class VoiceBarePlay : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Both stores start empty and write into the test's own folder, so no like, play or blacklist
    // entry from another test can influence which tracks are chosen.
    ASSERT_TRUE(set_blacklist_store(BlacklistStore{data() / "blacklist.json", {}}));
    ASSERT_TRUE(set_likes_cache(LikesCache{data() / "likes.json", data() / "plays.json", {}, {}}));
  }
  // Ends the run's thread at its next check before the engine goes.
  void TearDown() override { end_play_runs(); }

  // Makes an offline copy the real engine can play: a three-second tone in the cache folder, named
  // after the key, and the entry that refers to it by the same key.
  void keep(const std::string& key, const std::string& title) {
    fs::create_directories(audio_cache_dir());
    fs::copy_file(testing::tone_mp3(key + ".mp3", 3.0), audio_cache_dir() / (key + ".mp3"),
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(testing::err(save_offline_track(app_dirs(app_), SavedTrack{key, title, "Band " + title, std::nullopt, 3,
                                                                 std::nullopt})),
              "ok");
  }
  VoiceLoop loop() {
    auto [sender, receiver] = audio_engine::mpsc::channel<voice_core::SpeechRequest>();
    speech_rx_.emplace(std::move(receiver));
    // The clients may be null here because the loop returned below gets its own; the context
    // serves to build the default callbacks around the real engine and data folder.
    const VoiceThreadContext context{.speech = {},
                                     .app = app_,
                                     .engine = rig.engine,
                                     .whisper = nullptr,
                                     .intent = nullptr,
                                     .wake_word = nullptr,
                                     .catalogue = nullptr,
                                     .base_folder = {},
                                     .start_liked_download = nullptr,
                                     .private_dir = std::nullopt};
    // Just the intent, the events, the pause and the folder for recordings are replaced
    // afterwards. Everything else, including how a bare Play is carried out, is the program's own.
    VoiceLoopParts parts = default_voice_loop_parts(context);
    parts.parse_intent = [](voice_core::IntentTiming&, const VoiceContext&) {
      return IntentOutcome{IntentOutcome::Command{MusicCommand{C::Play{}}, std::nullopt, std::nullopt}};
    };
    parts.emit = [this](std::string_view event, std::string payload) {
      if (event == kVoiceTurnEvent) turns_.push_back(base::json::from_str<VoiceTurn>(payload).value());
    };
    parts.sleep = [](std::chrono::milliseconds) {};
    parts.temp_root = temp_.path();
    return VoiceLoop{.speech = voice_core::SpeechHandle{.sender = std::move(sender)},
                     .whisper = std::make_shared<const voice_core::WhisperClient>(voice_core::build_whisper_client(
                         "http://127.0.0.1:" + std::to_string(whisper_.server.port()))),
                     .intent = std::make_shared<const voice_core::IntentClient>(
                         voice_core::build_intent_client("http://127.0.0.1:1")),
                     .parts = std::move(parts)};
  }

  FakeSpeechServer whisper_;
  base::testing::TempDir temp_;
  std::optional<audio_engine::mpsc::Receiver<voice_core::SpeechRequest>> speech_rx_;
  std::vector<VoiceTurn> turns_;
  // Last, so that it goes first: its destructor waits for the run's thread.
  testing::TestEngine rig;
};

TEST_F(VoiceBarePlay, WithNothingToResumeItStartsATasteRunOfTheOfflineCopies) {
  keep("yt-bare1", "A");
  keep("yt-bare2", "B");
  keep("yt-bare3", "C");
  VoiceLoop voice = loop();
  whisper_.say({answer("Velmora, play something")});
  handle_utterance(std::vector<float>(4000, 0.1f), voice, false);

  ASSERT_EQ(turns_.size(), 1u);
  EXPECT_EQ(turns_[0].error, std::nullopt);
  // Both levels are optional, so the test stops here if either is missing and does not read the
  // title through an empty one.
  ASSERT_TRUE(turns_[0].context && turns_[0].context->current_track);
  EXPECT_THAT(turns_[0].context->current_track->title, ::testing::AnyOf("A", "B", "C"));
  // The run goes on by itself: its thread tops the endless queue up.
  ASSERT_TRUE(testing::eventually([&] { return rig.queue().size() >= 8; }));
  EXPECT_TRUE(rig.state().endless);
  // Three copies cannot fill eight places without repeats, so a queue this long shows that the run
  // adds to it, and each title must still be one of the saved ones.
  for (const auto& t : rig.queue()) EXPECT_THAT(t.title, ::testing::AnyOf("A", "B", "C"));
}

}  // namespace
}  // namespace desktop
