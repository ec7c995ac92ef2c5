/*
 * Checks how spoken text is recognised as addressed to the assistant and as a request to ban or
 * delete a song. The cases are mostly tables of a phrase and its expected result, and a failing
 * row prints its phrase. Together they fix where the name may stand, what may touch it, and which
 * words a removal request needs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "voice_core/intent.hpp"

namespace {

using voice_core::detect_removal_request;
using voice_core::extract_command_text;
using voice_core::RemovalRequest;
using voice_core::strip_wake_name;
using voice_core::WAKE_NAMES;

TEST(StripWakeName, FindsTheNameAtTheStartTheEndOrALaterSentence) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> rest;
  };
  // An empty rest means the name was said alone, while nullopt means nobody was addressed. The
  // name counts at either end of the text or at the start of a later sentence, but not in the
  // middle of one, and a letter or digit of the name's alphabets directly after it makes another
  // word, as in "Velmora2".
  const Case cases[] = {
      {"Velmora", ""},
      {"  VELMORA!  ", ""},
      {"Вельмора?", ""},
      {"Velmora, play something", "play something"},
      {"velmora play something", "play something"},
      {"Play something, Velmora.", "Play something"},
      {"Hmm. Velmora, pause", "pause"},
      {"Hmm!! ... Velmora - pause", "pause"},
      {"Вельмора, Включи Кино", "Включи Кино"},
      {"включи кино, вельмора", "включи кино"},
      {"Вельмораа, стоп", "стоп"},
      {"Velmoraa next", "next"},
      {"Velmor, next", "next"},        // a shorter spelling after the longer ones that begin with it
      {"Вельмора，暂停", "暂停"},       // a full-width comma separates too
      {"Velmoraé bom", "é bom"},       // é is no word character: the name ends there
      {"Play Velmora something", std::nullopt},
      {"Velmorafan", std::nullopt},
      {"Velmora2 play", std::nullopt},
      {"Velmoraд play", std::nullopt},
      {"fanvelmora", std::nullopt},
      {"", std::nullopt},
      {"play something", std::nullopt},
      {"One. Two. Three.", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_wake_name(c.text), c.rest) << c.text;
}

TEST(StripWakeName, ManySentencesWithoutTheNameEndQuickly) {
  // No time is measured; a search that grows too fast with the number of sentences would show as a
  // test that drags on. The second check makes sure the name is still found after all 2000
  // sentences.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "да. ";
  EXPECT_EQ(strip_wake_name(text), std::nullopt);
  EXPECT_EQ(strip_wake_name(text + "Вельмора, стоп"), "стоп");
}

TEST(WakeNames, LowerCaseAndALongerSpellingBeforeItsPrefix) {
  ASSERT_EQ(WAKE_NAMES.size(), 12u);
  for (std::size_t i = 0; i < WAKE_NAMES.size(); ++i) {
    for (std::size_t j = i + 1; j < WAKE_NAMES.size(); ++j) {
      // No later spelling may extend an earlier one. A search that takes the first hit would
      // otherwise stop at the short form and leave the remaining letters in the command.
      EXPECT_FALSE(WAKE_NAMES[j].size() > WAKE_NAMES[i].size() && WAKE_NAMES[j].starts_with(WAKE_NAMES[i]))
          << WAKE_NAMES[i] << " stands before " << WAKE_NAMES[j];
    }
  }
}

TEST(ExtractCommandText, TheRestAfterTheNameOrTheTrimmedText) {
  // Without the name the whole trimmed text is the command, so unlike strip_wake_name this has no
  // "not addressed" answer.
  EXPECT_EQ(extract_command_text("  play jazz  "), "play jazz");
  EXPECT_EQ(extract_command_text("Velmora, play jazz"), "play jazz");
  EXPECT_EQ(extract_command_text("Velmora"), "");
}

TEST(DetectRemovalRequest, Table) {
  struct Case {
    std::string_view text;
    RemovalRequest expected;
  };
  // Near misses stand beside the hits: "больше не" needs a verb of playing after it, "never play"
  // must end at a word boundary, and a deleting verb needs an object that can mean the song, so
  // "удали" alone and "remove the lights" ask for nothing.
  const Case cases[] = {
      {"добавь в чёрный список", RemovalRequest::Blacklist},
      {"в черного списка", RemovalRequest::Blacklist},
      {"put it on the black list", RemovalRequest::Blacklist},
      {"больше не ставь эту песню", RemovalRequest::Blacklist},
      {"Больше не включай!", RemovalRequest::Blacklist},
      {"больше не хочу", RemovalRequest::None},
      {"don't play this song", RemovalRequest::Blacklist},
      {"never play", RemovalRequest::Blacklist},
      {"never player", RemovalRequest::None},
      {"ban", RemovalRequest::Blacklist},
      {"Заблокируй его", RemovalRequest::Blacklist},
      {"удали этот трек", RemovalRequest::Delete},
      {"remove it", RemovalRequest::Delete},
      {"Убери, пожалуйста, эту песню", RemovalRequest::Delete},
      {"удали", RemovalRequest::None},
      {"remove the lights", RemovalRequest::None},
      {"", RemovalRequest::None},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_removal_request(c.text), c.expected) << c.text;
}

}  // namespace
