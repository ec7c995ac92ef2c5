// The voice settings' cells and file, the latency list and the reply rules
// of the voice events.
#include <gtest/gtest.h>

#include <set>

#include "base/file.hpp"
#include "desktop/library/track_provenance.hpp"
#include "desktop/voice/voice_events.hpp"
#include "desktop/voice/voice_settings.hpp"
#include "temp_dir.hpp"
#include "voice/event_watch.hpp"
#include "voice_core/capture.hpp"

namespace desktop {
namespace {

// The settings and their file path belong to the process, so the first check works only while
// nothing in this process has called apply_voice_settings() yet.
TEST(VoiceSettingsSave, UnavailableUntilTheSetupGivesThePathThenWrittenWhole) {
  // Before the setup: refused, and the refused value does not take effect.
  EXPECT_EQ(mic_set_push_to_talk(true), base::fail("настройки недоступны"));
  EXPECT_FALSE(voice_core::push_to_talk_switch().load());

  base::testing::TempDir tmp;
  const auto file = tmp.path() / "voice_settings.json";
  // Applying only takes the values over and remembers the path. It writes nothing, so the file
  // appears with the first change made by a command.
  apply_voice_settings({.unprompted_remarks = false, .mic_enabled = true, .push_to_talk = false,
                        .input_device = "  "},
                       file);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(voice_core::input_device_override(), std::nullopt);  // blank: no override
  ASSERT_TRUE(mic_set_device(" USB Mic "));
  // One changed setting writes all four, in this order. The spaces around the name are kept as
  // given; only a name that is blank throughout counts as no device.
  EXPECT_EQ(base::read_file(file),
            R"({"unprompted_remarks":false,"mic_enabled":true,"push_to_talk":false,"input_device":" USB Mic "})");
  // The running capture keeps its device until the next start.
  EXPECT_EQ(voice_core::input_device_override(), std::nullopt);
  EXPECT_EQ(mic_settings_get().input_device, " USB Mic ");
  // A name of up to 512 bytes is saved; a longer one is refused.
  EXPECT_EQ(mic_set_device(std::string(513, 'x')), base::fail("имя устройства длиннее 512 байт"));
  EXPECT_EQ(mic_settings_get().input_device, " USB Mic ");
  EXPECT_TRUE(mic_set_device(std::string(512, 'y')));
  // The 512-byte name was accepted and saved, so the short one is put back as the value the
  // failure checks below expect.
  ASSERT_TRUE(mic_set_device(" USB Mic "));

  // A failed write is the command's error, and every cell keeps what the
  // file holds.
  std::filesystem::remove(file);
  // A directory in the file's place makes both writing and reading fail, whatever rights the test
  // runs with.
  std::filesystem::create_directory(file);
  EXPECT_FALSE(voice_settings_set_unprompted(true));
  EXPECT_FALSE(mic_set_enabled(false));
  EXPECT_FALSE(mic_set_push_to_talk(true));
  EXPECT_FALSE(mic_set_device("Headset"));
  // Reading fails here too, while mic_settings_get() below still answers with the device last
  // saved.
  EXPECT_FALSE(voice_settings_get());
  // Each refused command asked for the opposite of the current value, so a cell changed before its
  // write had succeeded would show here.
  EXPECT_TRUE(voice_core::mic_switch().load());
  EXPECT_FALSE(voice_core::push_to_talk_switch().load());
  EXPECT_EQ(mic_settings_get().input_device, " USB Mic ");
  // With the directory gone saving works again. The microphone switch and the device are put back
  // because they outlive this test.
  std::filesystem::remove(file);
  ASSERT_TRUE(mic_set_enabled(true));
  ASSERT_TRUE(mic_set_device(""));
}

// Of 25 entries the first five are pushed out, so t6 is the oldest one left. The list is shared by
// the process, but 25 new entries also push out whatever was recorded before.
TEST(VoiceLatencies, TheLastTwentyOldestFirst) {
  for (std::uint64_t i = 1; i <= 25; ++i) record_voice_latency(Latency{"t" + std::to_string(i), i, 0, 0, i});
  auto kept = voice_latency_recent();
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front().heard, "t6");
  EXPECT_EQ(kept.back().heard, "t25");
  EXPECT_EQ(base::json::to_string(kept.back()),
            R"({"heard":"t25","stt_ms":25,"intent_ms":0,"action_ms":0,"total_ms":25})");
}

// A language code decides when there is one, even against the script of the text. Without a code,
// Cyrillic means Russian and everything else English.
TEST(ReplyLanguage, CodeFirstThenTheScript) {
  struct Case {
    const char* heard;
    std::optional<std::string> code;
    ReplyLanguageKind kind;
  };
  // Codes are compared whole: "ru" is Russian, but "ru-RU" is Other. A text of digits alone has no
  // Cyrillic letter and so counts as English.
  const Case cases[] = {
      {"включи музыку", std::nullopt, ReplyLanguageKind::Russian},
      {"play something", std::nullopt, ReplyLanguageKind::English},
      {"123", std::nullopt, ReplyLanguageKind::English},
      {"spiel etwas", "de", ReplyLanguageKind::Other},
      {"включи", "en", ReplyLanguageKind::English},
      {"play", "ru", ReplyLanguageKind::Russian},
      {"ru-RU", "ru-RU", ReplyLanguageKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_language_kind(c.heard, c.code), c.kind) << c.heard;
}

TEST(ReplyOther, TheRowOfTheActionInTheScriptOfTheText) {
  const std::set<std::string> russian_play = {"Включаю", "Поехали", "Сейчас включу", "Запускаю", "Хорошо, играю"};
  const std::set<std::string> latin_other = {"Done", "Got it", "Okay", "On it"};
  // The reply may differ from call to call, so repeated picks are checked for belonging to the
  // right set instead of for one text. The mixed word below must keep its Cyrillic letter; typed
  // in Latin it would look the same and ask for the other row.
  for (int i = 0; i < 20; ++i) {
    // One Cyrillic letter among Latin ones makes the text Cyrillic.
    EXPECT_TRUE(russian_play.contains(pick_command_reply_other("PLAY", "spiel dаs"))) << i;
    EXPECT_TRUE(latin_other.contains(pick_command_reply_other("SEEK", "spring vor"))) << i;
  }
  // Joins the two steps: the name made from a command has to be the key under which its replies
  // are stored, or the volume lines would not be found.
  audio_engine::MusicCommand volume{audio_engine::MusicCommand::ChangeVolume{0.0f}};
  EXPECT_EQ(action_name(volume), "CHANGE_VOLUME");
  const std::set<std::string> volume_lines = {"Готово", "Поправила громкость", "Сделала", "Хорошо"};
  EXPECT_TRUE(volume_lines.contains(pick_command_reply_other(action_name(volume), "лауter")));
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

// The generation is read when the line is queued, not when it is taken out: the first line keeps 7
// although the counter is at 8 before anyone reads the queue.
TEST(SpeakLine, EachLineCarriesTheGenerationAndProsodyOfItsTime) {
  // The test holds the receiving end itself, so nothing is spoken and each request can be read as
  // it was queued.
  auto [sender, receiver] = audio_engine::mpsc::channel<voice_core::SpeechRequest>();
  voice_core::SpeechHandle speech{.sender = std::move(sender)};
  speech.speech_generation->store(7);
  speak_line(speech, "Громче.", "ru", Prosody{.pause_ms = 250, .rate = 0.97f, .second_value = 0.94f, .mood_number = 0.6f});
  speech.speech_generation->store(8);
  speak_line(speech, "Done.", std::nullopt, kFixedProsody);

  // try_recv() does not wait. Nor does it need to, because speak_line() has queued its request by
  // the time it returns.
  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  // A reference into first, which therefore has to stay alive for the checks below.
  const auto& a = std::get<voice_core::SpeechRequest::Say>(first->value);
  EXPECT_EQ(a.text, "Громче.");
  EXPECT_EQ(a.language, "ru");
  EXPECT_EQ(a.delay_ms, 250u);
  EXPECT_EQ(a.generation, 7u);
  EXPECT_EQ(a.rate, 0.97f);
  EXPECT_EQ(a.second_value, 0.94f);
  EXPECT_EQ(a.mood_number, 0.6f);
  auto second = receiver.try_recv();
  ASSERT_TRUE(second);
  const auto& b = std::get<voice_core::SpeechRequest::Say>(second->value);
  EXPECT_EQ(b.language, std::nullopt);
  EXPECT_EQ(b.generation, 8u);
  EXPECT_EQ(b.rate, 0.93f);
  EXPECT_EQ(b.second_value, 0.95f);
  EXPECT_EQ(b.mood_number, 0.65f);

  // A closed queue drops the line without a word.
  { auto gone = std::move(receiver); }
  // The receiver was moved into an inner scope and destroyed there, which closes the queue. There
  // is no result to check; the test passes if the call returns without throwing.
  speak_line(speech, "Lost.", "en", kFixedProsody);
}

using C = audio_engine::MusicCommand;
using namespace std::chrono_literals;
using Lines = std::set<std::string>;

// The expected rate stays between 0.88 and 1.02 and second_value between 0.93 and 0.98, even for
// moods far outside the usual. mood_number is not limited, as the 3.0 of the last case shows.
TEST(MoodProsody, RateAndSecondValueFromTheMoodWithinTheirRanges) {
  struct Case {
    voice_core::PersonaMood mood;
    Prosody prosody;
  };
  const Case cases[] = {
      {{}, {0, 0.943f, 0.9505f, 0.65f}},  // the starting mood
      {{.m2 = 1.0f, .m3 = 0.5f, .m5 = 0.4f}, {0, 1.02f, 0.965f, 0.5f}},
      {{.m2 = 3.0f, .m3 = 0.0f, .m5 = 0.0f}, {0, 1.02f, 0.98f, 0.0f}},
      {{.m2 = -1.0f, .m3 = 3.0f, .m5 = 0.0f}, {0, 0.88f, 0.93f, 3.0f}},
  };
  for (const auto& c : cases) {
    // The pause does not come from the mood: the 40 passed here must come back, so the zeros in
    // the cases are not compared.
    const auto p = mood_prosody(c.mood, 40);
    EXPECT_EQ(p.pause_ms, 40u);
    EXPECT_NEAR(p.rate, c.prosody.rate, 1e-6) << c.mood.m2;
    EXPECT_NEAR(p.second_value, c.prosody.second_value, 1e-6) << c.mood.m2;
    EXPECT_EQ(p.mood_number, c.prosody.mood_number);
  }
}

// The mood is shared by the process and changes with each reply, so the order of the calls and the
// steps of the clock are part of what is tested.
TEST(CommandReply, TheKindFollowsThePlayerAndTheMoodAndCarriesTheMoodsProsody) {
  base::ManualClock clock;
  clock.advance(24h * 365);  // past any turn an earlier test left
  struct Case {
    C command;
    bool playing;
    bool russian;
    Lines lines;
  };
  // The same command gets other lines depending on the player: resuming what already plays or
  // pausing silence is answered as such. A volume change of exactly 0 takes the lines for quieter.
  const Case cases[] = {
      {C{C::Resume{}}, true, false, {"It's already playing.", "Mm. It's on.", "That's already going."}},
      {C{C::Resume{}}, false, true, {"Продолжаю.", "Снова играет.", "Ладно, играем дальше."}},
      {C{C::Pause{}}, false, false, {"It's already quiet.", "Nothing's playing."}},
      {C{C::Pause{}}, true, true, {"Тихо.", "Пауза.", "Остановила.", "Ладно, помолчим."}},
      {C{C::Play{.query = "numb"}}, true, true, {"Включаю.", "Уже.", "Секунду.", "Поехали.", "Сейчас."}},
      {C{C::ChangeVolume{.delta = 0.0f}}, false, false, {"Quieter.", "Turned it down.", "Better?"}},
  };
  for (const auto& c : cases) {
    // Without this pause the success of each case would carry over into the next, and the fixed
    // numbers below would hold for the first one only.
    clock.advance(601s);  // each reply from the starting mood
    const auto reply = pick_command_reply(c.command, c.playing, c.russian, clock);
    EXPECT_TRUE(c.lines.contains(reply.text)) << reply.text;
    // One success from the start: m5 0.1 becomes 0.07.
    EXPECT_EQ(reply.prosody.pause_ms, 0u);
    // 0.9 + 0.035 + 0.08 × 0.07 = 0.9406. The success leaves second_value where the starting mood
    // has it, at 0.9505.
    EXPECT_NEAR(reply.prosody.rate, 0.9406f, 1e-6);
    EXPECT_NEAR(reply.prosody.second_value, 0.9505f, 1e-6);
    EXPECT_EQ(reply.prosody.mood_number, 0.65f);
  }

  // Two failed turns leave the confidence at 0.5; the reply's own success
  // lifts it to 0.53 only, so the PLAY reply is hesitant; the next is not.
  clock.advance(601s);
  (void)voice_core::pick_misheard_line(true, clock);
  (void)voice_core::pick_failed_line(true, clock);
  // The two calls above were made only for their effect on the mood, so their lines are thrown
  // away. The clock stands still in between, or the mood would have gone back to its start.
  const auto hesitant = pick_command_reply(C{C::Play{}}, false, true, clock);
  EXPECT_TRUE((Lines{"Хм... попробую это включить.", "Ладно. Пробую."}.contains(hesitant.text))) << hesitant.text;
  // m5: 0.1 + 0.05 + 0.05, then × 0.7.
  EXPECT_NEAR(hesitant.prosody.rate, 0.9 + 0.035 + 0.08 * 0.14, 1e-6);
  // Again without moving the clock: this reply builds on the success of the hesitant one.
  const auto confident = pick_command_reply(C{C::Play{}}, false, true, clock);
  EXPECT_TRUE((Lines{"Включаю.", "Уже.", "Секунду.", "Поехали.", "Сейчас."}.contains(confident.text)))
      << confident.text;

  // Never the same line twice in a row for one key.
  std::string last;
  // The empty start lets the first reply pass. Ten picks in a row make a repeat likely to show if
  // the previous line were not excluded.
  for (int i = 0; i < 10; ++i) {
    auto next = pick_command_reply(C{C::Next{}}, true, false, clock).text;
    EXPECT_NE(next, last);
    last = std::move(next);
  }
}

// What the speech queue got of one line.
struct Fields {
  // The queue loop below fills this by position, so the order of the members has to match it.
  std::string text;
  std::optional<std::string> language;
  std::uint64_t delay_ms, generation;
  float rate, second_value, mood_number;
  // Compares the floats exactly, which is right here because they are only carried along, not
  // calculated again.
  friend bool operator==(const Fields&, const Fields&) = default;
};

TEST(SpeakLine, AReplyAndACannedLineReachTheQueueWithTheirOwnProsody) {
  auto [sender, receiver] = audio_engine::mpsc::channel<voice_core::SpeechRequest>();
  voice_core::SpeechHandle speech{.sender = std::move(sender)};
  base::ManualClock clock;
  // The clock is a new one, but the mood remembers the time of the test before. That one began a
  // day earlier, at 365 days, and moves on by little more than an hour, so 366 days lies well past
  // its last turn.
  clock.advance(24h * 366);
  speech.speech_generation->store(3);
  const auto reply = pick_command_reply(C{C::Like{}}, true, true, clock);
  speak_line(speech, reply.text, "ru", reply.prosody);
  speak_canned_line(speech, voice_core::SpokenLine{"Sorry, what?", 120}, "en");

  std::vector<Fields> queued;
  // Both lines are already queued, so the first empty answer means the queue is drained.
  while (auto request = receiver.try_recv()) {
    const auto& say = std::get<voice_core::SpeechRequest::Say>(request->value);
    queued.push_back({say.text, say.language, say.delay_ms, say.generation, say.rate, say.second_value,
                      say.mood_number});
  }
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0], (Fields{reply.text, "ru", 0, 3, reply.prosody.rate, reply.prosody.second_value, 0.65f}));
  EXPECT_TRUE((Lines{"Запомню.", "Мне тоже нравится.", "Хороший выбор.", "Записала."}.contains(queued[0].text)));
  // Makes sure that the reply went out with the rate of the mood: after one success that is
  // 0.9406, not the fixed 0.93.
  EXPECT_NE(queued[0].rate, kFixedProsody.rate);
  // A canned line brings only its text and its pause, here 120 ms as the delay; the rest is the
  // fixed prosody.
  EXPECT_EQ(queued[1], (Fields{"Sorry, what?", "en", 120, 3, 0.93f, 0.95f, 0.65f}));
}

// A spoken LIKE or UNLIKE against stores of the test's own, with the events
// a subscriber of the running shell receives.
class VoiceLikes : public testing::StoresTest {
 protected:
  // The callback writes into the fixture, so it must not be called after the test has ended.
  std::function<void(std::string)> record_download() {
    return [this](std::string key) { downloads_.push_back(std::move(key)); };
  }
  testing::EventWatch events_;
  std::vector<std::string> downloads_;
};

// Each change is announced with the whole list of likes, not with the changed entry alone. The
// events are taken after each step, so every comparison sees only that step's event.
TEST_F(VoiceLikes, ALikeIsSavedAnnouncedAndDownloadedAnUnlikeNeverDownloads) {
  audio_engine::Track track{.id = base::Uuid::new_v4(), .title = "Numb", .artist = "Linkin Park"};
  const std::string event = R"({"event":"likes-changed","payload":)";

  // The entry's key is made of artist and title in lower case without spaces: "Linkin Park" and
  // "Numb" give "linkinpark|numb". The download is asked for by that key.
  emit_voice_likes_changed(events_.app(), track, true, record_download(), library());
  EXPECT_EQ(events_.take_all(),
            (std::vector<std::string>{event + R"([{"key":"linkinpark|numb","title":"Numb","artist":"Linkin Park",)"
                                              R"("thumbnail":null,"at":1700000000,"source_key":null}]})"}));
  EXPECT_EQ(downloads_, (std::vector<std::string>{"linkinpark|numb"}));

  // Liked again with artwork, the key remembered for the engine track: the
  // gaps are filled and the download starts again.
  track.artwork_url = "https://img/numb.jpg";
  // Ties the engine's track id to the key of its source. The next like looks it up and fills
  // source_key, which was null before.
  remember_track_key(track.id, "yt-numb");
  emit_voice_likes_changed(events_.app(), track, true, record_download(), library());
  EXPECT_EQ(events_.take_all(),
            (std::vector<std::string>{event + R"([{"key":"linkinpark|numb","title":"Numb","artist":"Linkin Park",)"
                                              R"("thumbnail":"https://img/numb.jpg","at":1700000000,)"
                                              R"("source_key":"yt-numb"}]})"}));
  EXPECT_EQ(downloads_.size(), 2u);
  // The second like met the same key and completed the existing row instead of adding another.
  EXPECT_EQ(rows("likes.json").size(), 1u);

  // An unlike removes the row and still sends an event, now with an empty list, while the count of
  // downloads stays at two.
  emit_voice_likes_changed(events_.app(), track, false, record_download(), library());
  EXPECT_EQ(events_.take_all(), (std::vector<std::string>{event + "[]}"}));
  EXPECT_EQ(downloads_.size(), 2u);
  EXPECT_TRUE(rows("likes.json").empty());
}

TEST_F(VoiceLikes, AFailedSaveIsOnlyLogged) {
  testing::LogCapture log;
  audio_engine::Track track{.id = base::Uuid::new_v4(), .title = "Numb", .artist = "Linkin Park"};
  // A library without stores makes the save fail. The event and the download depend on a
  // successful save, so neither may happen.
  emit_voice_likes_changed(events_.app(), track, true, record_download(), unset_library());
  EXPECT_TRUE(events_.take_all().empty());
  EXPECT_TRUE(downloads_.empty());
  std::vector<std::string> likes_lines;
  // Other code may log during the call too, so only the lines with this prefix are compared.
  for (auto& line : log.lines())
    if (line.starts_with("[likes] ")) likes_lines.push_back(line);
  EXPECT_EQ(likes_lines, (std::vector<std::string>{"[likes] лайки недоступны"}));
}

}  // namespace
}  // namespace desktop
