#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "voice_core/intent.hpp"

namespace {

using audio_engine::MusicCommand;
using audio_engine::serialize_music_command;
using voice_core::match_quick_command;
using voice_core::parse_keyword_fallback;

// Commands compared by their written form, so a failure shows what came.
std::string written(const std::optional<MusicCommand>& command) {
  return command ? serialize_music_command(*command) : "none";
}

const std::string kPlay = R"({"action":"PLAY"})";
const std::string kPause = R"({"action":"PAUSE"})";
const std::string kResume = R"({"action":"RESUME"})";
const std::string kNext = R"({"action":"NEXT"})";
const std::string kPrevious = R"({"action":"PREVIOUS"})";
const std::string kLouder = R"({"action":"CHANGE_VOLUME","delta":0.1})";
const std::string kQuieter = R"({"action":"CHANGE_VOLUME","delta":-0.1})";
const std::string kLike = R"({"action":"LIKE"})";
const std::string kNone = "none";

struct Case {
  std::string_view text;
  std::string expected;
};

TEST(MatchQuickCommand, Table) {
  const Case cases[] = {
      {"Velmora, stop.", kPause},
      {"Velmora, стоп, пожалуйста", kNone},  // "стоп," keeps its comma
      {"громкость семь", R"({"action":"SET_VOLUME","volume":0.7})"},
      {"volume 10", R"({"action":"SET_VOLUME","volume":1.0})"},
      {"Сделай звук на три", R"({"action":"SET_VOLUME","volume":0.3})"},
      {"громкость 70", kNone},
      {"volume up", kNone},
      {"включи музыку", kPlay},
      {"поставь музыку", kPlay},
      {"Вельмора, поставь музыку на паузу", kPause},  // names music and a play stem, yet asks to pause
      {"включи джаз", kNone},
      {"continue please", kResume},
      {"продолжай", kResume},
      {"play the music again please", kPlay},
      {"play the music again please now", kNone},
      {"please stop the music now thanks", kNone},
      {"stop the music", kPause},
      {"выключи", kPause},
      {"boss", kPause},
      {"босс", kPause},
      {"сделай потише", kQuieter},
      {"громче", kLouder},
      {"louder please", kNone},
      {"Velmora, resume!", kResume},
      {"дальше", kNext},
      {"верни", kPrevious},
      {"некст", kNext},
      {"слудующий", kNext},
      {"back", kPrevious},
      {"bakk", kNone},  // its sound key is too short to trust
      {"Velmora, next", kNext},  // the name said twice: the voice loop took the first
      {"", kNone},
      {"   ", kNone},
      {"как дела?", kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(written(match_quick_command(c.text)), c.expected) << c.text;
}

TEST(ParseKeywordFallback, Table) {
  const Case cases[] = {
      {"Velmora, стоп, пожалуйста", kPause},
      {"louder please", kLouder},
      {"pause and then next", kPause},  // the earlier row wins
      {"следующая", kNext},
      {"go back", kPrevious},
      {"тише там", kQuieter},
      {"лайкни этот трек", kLike},
      {"I like this one", kLike},
      {"мне не нравится этот трек", kNone},  // a dislike is no like
      {"I don't like this", kNone},
      {"I dislike this", kNone},
      {"I do not like it", kNone},
      {"шазам", R"({"action":"IDENTIFY_SONG"})"},
      {"продолжи", kResume},
      {"Velmora, включи что-нибудь из джаза", R"({"action":"PLAY","query":"из джаза"})"},
      {"давай музыку", kPlay},
      {"как дела?", kNone},
      {"", kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(written(parse_keyword_fallback(c.text)), c.expected) << c.text;
}

}  // namespace
