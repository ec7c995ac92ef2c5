/*
 * Reduces text to forms that compare equal despite case and punctuation: words parted by single
 * spaces, or letters and digits run together, from which the track key is built.
 */
#include "desktop/core/track_keys.hpp"

#include "base/text.hpp"

namespace desktop {

namespace text = base::text;

namespace {

constexpr char32_t kSmallYo = U'\u0451';
constexpr char32_t kSmallIe = U'\u0435';

// Words of the lower-cased text, "ё" read as "е"; with `spell_out`, "&" is
// the word "and" and the word "ft" becomes "feat".
std::string search_words(std::string_view input, bool spell_out) {
  const std::string lowered = text::to_lowercase(input);
  std::string out;
  out.reserve(lowered.size());
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    // The whole word is compared, so "ft" becomes "feat" but "left" stays as it is.
    out += spell_out && word == "ft" ? std::string_view("feat") : std::string_view(word);
    word.clear();
  };
  const auto points = text::code_points(lowered);
  for (auto it = points.begin(); it != points.end(); ++it) {
    const char32_t c = *it;
    if (c == kSmallYo) {
      text::append_utf8(word, kSmallIe);
    } else if (text::is_alphanumeric(c)) {
      // The offsets count bytes of the lower-cased copy, not of the input, whose length may
      // differ.
      word.append(lowered, it.offset(), it.length());
    } else {
      // Separators in a row add no extra space, since an empty word is skipped.
      flush();
      if (spell_out && c == U'&') {
        word = "and";
        flush();
      }
    }
  }
  // The last word has no separator after it to end it.
  flush();
  return out;
}

}  // namespace

std::string normalize_search_text(std::string_view text) { return search_words(text, true); }

std::string split_title_words(std::string_view text) { return search_words(text, false); }

// Unlike the word forms, this keeps "ё" apart from "е" and drops "&" altogether.
std::string normalize_match_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : base::text::code_points(text)) {
    if (base::text::is_alphanumeric(c)) out += base::text::char_to_lowercase(c);
  }
  return out;
}

// The artist comes first: title "T.N.T." by "AC/DC" gives "acdc|tnt". Neither half can hold a '|'
// of its own.
std::string make_track_key(std::string_view title, std::string_view artist) {
  std::string key = normalize_match_key(artist);
  key += '|';
  key += normalize_match_key(title);
  return key;
}

}  // namespace desktop
