/*
 * Checks how a spoken request becomes a search query or a skip command, one table per function.
 * raw_play_query takes the words after a play stem, is_generic_query tells whether words name
 * nothing in particular, and extract_play_query gives a query only when something specific
 * remains. match_next_previous handles skipping on its own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "voice_core/intent.hpp"

namespace {

using audio_engine::serialize_music_command;
using voice_core::extract_play_query;
using voice_core::is_generic_query;
using voice_core::match_next_previous;
using voice_core::raw_play_query;

// For raw_play_query an empty string means a play request without further words, while no value
// means that no play stem was found.
struct QueryCase {
  std::string_view text;
  std::optional<std::string> query;
};

TEST(RawPlayQuery, Table) {
  // The result is in lower case without closing punctuation, and words before the stem are
  // dropped.
  const QueryCase cases[] = {
      {"включи Кино", "кино"},
      {"поставь мне пожалуйста джаз", "пожалуйста джаз"},  // one lead-in only
      {"Velmora, play some jazz", "jazz"},
      {"включи", ""},
      {"пауза", std::nullopt},
      {"display", ""},  // "play" inside the word; the rest of the word is skipped
      {"Давай, включи Queen!", "включи queen"},  // the earliest stem wins: "давай"
      {"play music in the genre rock", "rock"},
      {"запусти что-нибудь", std::nullopt},  // "запуст" is no stem; "запуск" and "запущ" are
      {"start — Кино", "— кино"},
  };
  for (const QueryCase& c : cases) EXPECT_EQ(raw_play_query(c.text), c.query) << c.text;
}

TEST(IsGenericQuery, Table) {
  // Empty text counts as generic, and so does text made up of filler words only; one real name
  // such as "Кино" makes it specific. A comma separates words but a hyphen does not, so
  // "some-music" is not read as two fillers.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},          {"музыку", true},        {"something, please", true},
      {"музыку Кино", false}, {"какую-нибудь песню", true}, {"some-music", false},
  };
  for (const auto& [text, generic] : cases) EXPECT_EQ(is_generic_query(text), generic) << text;
}

TEST(ExtractPlayQuery, Table) {
  // After "что-нибудь" a lone adjective gets "музыка" added, giving "спокойное музыка", while "из
  // кино" and an adjective without that filler stay as they are. A slash becomes a space, but "&"
  // is kept.
  const QueryCase cases[] = {
      {"включи музыку", std::nullopt},
      {"включи что-нибудь спокойное", "спокойное музыка"},
      {"включи спокойную", "спокойную"},
      {"включи что-нибудь из Кино", "из кино"},
      {"включи AC/DC", "ac dc"},
      {"включи какое-то", "какое-то"},
      {"пауза", std::nullopt},
      {"поставь мне что-нибудь весёлое", "весёлое музыка"},
      {"включи мне какой-то хит", "хит"},
      {"включи мне русский рок", "русский рок"},
      {"play Simon & Garfunkel", "simon & garfunkel"},
      {"Velmora, play some random music please", std::nullopt},
  };
  for (const QueryCase& c : cases) EXPECT_EQ(extract_play_query(c.text), c.query) << c.text;
}

TEST(MatchNextPrevious, Table) {
  // Some misspellings and a transliteration are accepted, such as "слудующий" and "некст", but
  // "bek" does not pass for "back".
  const std::pair<std::string_view, std::string> cases[] = {
      {"дальше", R"({"action":"NEXT"})"},
      {"верни", R"({"action":"PREVIOUS"})"},
      {"некст", R"({"action":"NEXT"})"},
      {"слудующий", R"({"action":"NEXT"})"},
      {"back", R"({"action":"PREVIOUS"})"},
      {"bek", "none"},
      {"play", "none"},
      {"предыдущую песню", R"({"action":"PREVIOUS"})"},
      {"предидущую песню", R"({"action":"PREVIOUS"})"},
  };
  for (const auto& [text, expected] : cases) {
    const auto command = match_next_previous(text);
    // Comparing the serialized form checks the command's kind and shows it readably on failure;
    // "none" cannot be mistaken for such a JSON object.
    EXPECT_EQ(command ? serialize_music_command(*command) : "none", expected) << text;
  }
}

}  // namespace
