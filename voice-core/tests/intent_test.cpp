#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "voice_core/intent.hpp"

namespace {

using voice_core::detect_script_language;
using voice_core::intent_phonetic_key;
using voice_core::transliterate_char;
using voice_core::transliterate_to_latin;

TEST(DetectScriptLanguage, FirstPassThatHitsDecides) {
  struct Case {
    const char* text;
    std::optional<std::string_view> code;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"123 !?.,", std::nullopt},
      {"Hello", "en"},
      {"play песню by Queen", "ru"},        // one Russian word makes the whole text Russian
      {"Ёлка", "ru"},
      {"漢字とかな", "ja"},                  // kana anywhere, even after a kanji
      {"漢字", "zh"},
      {"안녕하세요", "ko"},
      {"Καλημέρα", "el"},
      {"שלום", "he"},
      {"مرحبا", "ar"},
      {"नमस्ते", "hi"},
      {"สวัสดี", "th"},
      {"\u05e9 \u0627", "he"},               // the first of the scripts in text order
      {"\u0627 \u05e9", "ar"},
      {"abc Ω", "el"},                      // scripts before plain ASCII letters
      {"привіт", "ru"},                     // Ukrainian with a basic letter (п)
      {"їі", std::nullopt},                 // only letters outside the Russian range
  };
  for (const auto& c : cases) EXPECT_EQ(detect_script_language(c.text), c.code) << c.text;
}

TEST(Transliteration, FixedTableForLowerCaseRussianOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"абвгдеёжзийклмнопрстуфхцчшщъыьэюя", "abvgdeezhziyklmnoprstufkhtschshshchyeyuya"},
      {"щука", "shchuka"},
      {"объём", "obem"},
      {"abc", "abc"},
      {"Москва", "Мoskva"},                 // the capital stays Cyrillic
      {"ѐїієґ", "ѐїієґ"},                    // outside the table
      {"Ёж ёж", "Ёzh ezh"},
      {"\xff", "\xff"},                     // bytes that are no UTF-8 pass through
  };
  for (const auto& c : cases) EXPECT_EQ(transliterate_to_latin(c.in), c.out) << c.in;
  EXPECT_EQ(transliterate_char(U'ъ'), "");
  EXPECT_EQ(transliterate_char(U'ё'), "e");
  EXPECT_EQ(transliterate_char(U'Я'), "Я");
  EXPECT_EQ(transliterate_char(U'x'), "x");
}

TEST(IntentPhoneticKey, CollapsesMisheardSpellings) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},        {"аэ", ""},         {"next", "nkst"}, {"Next Track!", "nkstrk"}, {"skip", "skp"},
      {"назад", "nzd"}, {"Quick", "k"},     {"kak", "k"},     {"kk", "k"},               {"щ", "shkh"},
      {"Phil", "fl"},  {"Next 2 TRACK", "nkstrk"}, {"wax", "vks"},
  };
  for (const auto& c : cases) EXPECT_EQ(intent_phonetic_key(c.in), c.out) << c.in;
}

}  // namespace
