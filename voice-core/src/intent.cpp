/*
 * Guesses a language code from the script of a text, and reduces words to a consonant key under
 * which Cyrillic and Latin spellings of the same sound can meet. The key is built in stages:
 * lowercase, transliterate, keep a to z, apply the phonetic replacements in order, then drop
 * vowels and repeats. Nothing here keeps state between calls.
 */
#include "voice_core/intent.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"

namespace voice_core {

namespace {

// а..я (U+0430..U+044F) in order; ё (U+0451) stands apart.
constexpr std::array<std::string_view, 32> kTransliteration = {
    "a", "b", "v", "g", "d", "e",  "zh", "z", "i",    "y", "k", "l", "m",  "n",  "o",  "p",
    "r", "s", "t", "u", "f", "kh", "ts", "ch", "sh", "shch", "", "y", "", "e", "yu", "ya",
};

// Applied in order, each to the whole result of the one before: "kh" goes
// before "c" so that the "shch" of щ keeps its sound as "shkh".
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPhoneticReplacements = {{
    {"ph", "f"}, {"th", "t"}, {"ck", "k"}, {"kh", "h"}, {"c", "k"}, {"q", "k"}, {"w", "v"}, {"x", "ks"},
}};

bool in(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

template <class Pred>
bool any_of(std::string_view text, Pred pred) {
  for (char32_t c : base::text::code_points(text)) {
    if (pred(c)) return true;
  }
  return false;
}

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y'; }

}  // namespace

std::optional<std::string_view> detect_script_language(std::string_view text) {
  // The order of the tests decides mixed text. One Cyrillic letter in an English sentence gives
  // "ru", and kana is looked for before Han, so Japanese that opens with a kanji still gives "ja".
  if (any_of(text, [](char32_t c) { return in(c, 0x0410, 0x044F) || c == 0x0401 || c == 0x0451; })) return "ru";
  if (any_of(text, [](char32_t c) { return in(c, 0x3040, 0x30FF); })) return "ja";
  if (any_of(text, [](char32_t c) { return in(c, 0xAC00, 0xD7AF); })) return "ko";
  // The first character of any of these scripts decides.
  for (char32_t c : base::text::code_points(text)) {
    if (in(c, 0x4E00, 0x9FFF)) return "zh";
    if (in(c, 0x0600, 0x06FF)) return "ar";
    if (in(c, 0x0590, 0x05FF)) return "he";
    if (in(c, 0x0900, 0x097F)) return "hi";
    if (in(c, 0x0E00, 0x0E7F)) return "th";
    if (in(c, 0x0370, 0x03FF)) return "el";
  }
  // OR with 0x20 folds 'A' (0x41) onto 'a' (0x61), so one range covers both cases. Text of digits
  // and punctuation alone ends at nullopt.
  if (any_of(text, [](char32_t c) { return c < 0x80 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); })) return "en";
  return std::nullopt;
}

// Only lowercase Cyrillic is mapped and a capital comes back unchanged, so text has to be
// lowercased first, as intent_phonetic_key does.
std::string transliterate_char(char32_t c) {
  if (in(c, 0x0430, 0x044F)) return std::string(kTransliteration[c - 0x0430]);
  if (c == 0x0451) return "e";
  std::string same;
  base::text::append_utf8(same, c);
  return same;
}

std::string transliterate_to_latin(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const base::text::CodePoints points(text);
  for (auto it = points.begin(); it != points.end(); ++it) {
    const char32_t c = *it;
    if (in(c, 0x0430, 0x044F)) {
      out += kTransliteration[c - 0x0430];
    } else if (c == 0x0451) {
      out += 'e';
    } else {
      // Copied as it stands, so that ill-formed bytes pass through too.
      out.append(text.substr(it.offset(), it.length()));
    }
  }
  return out;
}

std::string intent_phonetic_key(std::string_view text) {
  std::string latin = transliterate_to_latin(base::text::to_lowercase(text));
  std::string letters;
  for (char c : latin) {
    // Spaces, digits and letters of other scripts drop out here, so several words run together
    // into one key.
    if (c >= 'a' && c <= 'z') letters += c;
  }
  for (const auto& [from, to] : kPhoneticReplacements) letters = base::text::replace_all(letters, from, to);
  std::string key;
  for (char c : letters) {
    if (is_vowel(c)) continue;
    // The comparison is with the last kept consonant, so equal letters parted only by vowels merge
    // too: "mama" gives "m". "Вельмора" becomes "velmora" and then "vlmr".
    if (!key.empty() && key.back() == c) continue;
    key += c;
  }
  return key;
}

}  // namespace voice_core
