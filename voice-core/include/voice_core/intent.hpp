#pragma once
// Language guess by writing system, and the one Russian-to-Latin
// transliteration that the voice assistant, genre streaming and catalogue
// title matching share: its table must not change per caller.
#include <optional>
#include <string>
#include <string_view>

namespace voice_core {

// A two-letter code ("ru", "ja", "ko", "zh", "ar", "he", "hi", "th", "el",
// "en") from the characters of the text, or none. One basic Russian letter
// anywhere makes the text "ru"; kana anywhere make it "ja".
std::optional<std::string_view> detect_script_language(std::string_view text);

// One lower-case Russian letter (а..я, ё) in Latin letters; ъ and ь give
// nothing. Every other character, capitals included, stays itself.
std::string transliterate_char(char32_t c);

// transliterate_char of every character in order. It does not lower-case:
// callers that want capitals transliterated lower-case first.
std::string transliterate_to_latin(std::string_view text);

// A coarse sound key of ASCII letters (transliterated, a few letter groups
// merged, vowels and repeated letters dropped), so that misheard spellings
// of one command phrase compare equal: "next" and "nekst" both give "nkst".
std::string intent_phonetic_key(std::string_view text);

}  // namespace voice_core
