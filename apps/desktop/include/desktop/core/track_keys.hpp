#pragma once
// Text keys: the search key of a text, the identity key of a track that the
// library, the taste model and the radio share, and the one id rule of keys
// and ids that name files or go into addresses.
#include <string>
#include <string_view>

namespace desktop {

// The search key of a text: lower case, "ё" as "е", "&" as " and ", every
// other character that is no letter or digit a space, the word "ft" as
// "feat", words joined by single spaces. "Renée & MAX-R ft. Ёж" gives
// "renée and max r feat еж".
std::string normalize_search_text(std::string_view text);

// The same without spelling out "&" or "ft": "renée max r ft еж".
std::string split_title_words(std::string_view text);

// Every letter or digit of the text (any script), lower-cased; all else
// dropped. "The Band – Song Name!" gives "thebandsongname".
std::string normalize_match_key(std::string_view text);

// The identity key of a track: normalised artist, "|", normalised title.
std::string make_track_key(std::string_view title, std::string_view artist);

// ---- ids ----

// One character of an id: an ASCII letter, digit, "-" or "_".
constexpr bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Non-empty and made of id characters only: safe as a file-name stem and in
// an address.
constexpr bool is_valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!is_id_char(c)) return false;
  return true;
}

}  // namespace desktop
