// The voice settings' cells and file, the latency list and the reply rules
// of the voice events.
#include <gtest/gtest.h>

#include <set>

#include "base/file.hpp"
#include "desktop/voice/voice_events.hpp"
#include "desktop/voice/voice_settings.hpp"
#include "temp_dir.hpp"
#include "voice_core/capture.hpp"

namespace desktop {
namespace {

TEST(VoiceSettingsSave, UnavailableUntilTheSetupGivesThePathThenWrittenWhole) {
  // Before the setup: the value is kept for this run, nothing is written.
  EXPECT_EQ(mic_set_push_to_talk(true), base::fail("настройки недоступны"));
  EXPECT_TRUE(voice_core::push_to_talk_switch().load());

  base::testing::TempDir tmp;
  const auto file = tmp.path() / "voice_settings.json";
  apply_voice_settings({.unprompted_remarks = false, .mic_enabled = true, .push_to_talk = false,
                        .input_device = "  "},
                       file);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(voice_core::input_device_override(), std::nullopt);  // blank: no override
  ASSERT_TRUE(mic_set_device(" USB Mic "));
  EXPECT_EQ(base::read_file(file),
            R"({"unprompted_remarks":false,"mic_enabled":true,"push_to_talk":false,"input_device":" USB Mic "})");
  // The running capture keeps its device until the next start.
  EXPECT_EQ(voice_core::input_device_override(), std::nullopt);
  EXPECT_EQ(mic_settings_get().input_device, " USB Mic ");

  // A failed write is the command's error; the cell keeps the new value.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  auto failed = voice_settings_set_unprompted(true);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(voice_settings_get());
  std::filesystem::remove(file);
  ASSERT_TRUE(mic_set_enabled(true));
  ASSERT_TRUE(mic_set_device(""));
}

TEST(VoiceLatencies, TheLastTwentyOldestFirst) {
  for (std::uint64_t i = 1; i <= 25; ++i) record_voice_latency(Latency{"t" + std::to_string(i), i, 0, 0, i});
  auto kept = voice_latency_recent();
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front().heard, "t6");
  EXPECT_EQ(kept.back().heard, "t25");
  EXPECT_EQ(base::json::to_string(kept.back()),
            R"({"heard":"t25","stt_ms":25,"intent_ms":0,"action_ms":0,"total_ms":25})");
}

TEST(ReplyLanguage, CodeFirstThenTheScript) {
  struct Case {
    const char* heard;
    std::optional<std::string> code;
    ReplyLanguageKind kind;
  };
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
  for (int i = 0; i < 20; ++i) {
    // One Cyrillic letter among Latin ones makes the text Cyrillic.
    EXPECT_TRUE(russian_play.contains(pick_command_reply_other("PLAY", "spiel dаs"))) << i;
    EXPECT_TRUE(latin_other.contains(pick_command_reply_other("SEEK", "spring vor"))) << i;
  }
  audio_engine::MusicCommand volume{audio_engine::MusicCommand::ChangeVolume{0.0f}};
  EXPECT_EQ(action_name(volume), "CHANGE_VOLUME");
  const std::set<std::string> volume_lines = {"Готово", "Поправила громкость", "Сделала", "Хорошо"};
  EXPECT_TRUE(volume_lines.contains(pick_command_reply_other(action_name(volume), "лауter")));
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

TEST(SpeakLine, EachLineCarriesTheGenerationAndProsodyOfItsTime) {
  auto [sender, receiver] = audio_engine::mpsc::channel<voice_core::SpeechRequest>();
  voice_core::SpeechHandle speech{.sender = std::move(sender)};
  speech.speech_generation->store(7);
  speak_line(speech, "Громче.", "ru", Prosody{.pause_ms = 250, .rate = 0.97f, .second_value = 0.94f, .mood_number = 0.6f});
  speech.speech_generation->store(8);
  speak_line(speech, "Done.", std::nullopt, kFixedProsody);

  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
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
  speak_line(speech, "Lost.", "en", kFixedProsody);
}

}  // namespace
}  // namespace desktop
