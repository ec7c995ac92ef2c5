/*
 * Prepares artist lookups: one function widens a search text into spellings to query, the other
 * rates an artist credit against a phonetic key.
 */
#include "desktop/online/artist_names.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "desktop/catalogue/itunes.hpp"
#include "voice_core/language.hpp"

namespace desktop {

std::vector<std::string> catalogue_query_variants(std::string_view text) {
  std::vector<std::string> variants{std::string(text)};
  bool has_russian = false;
  for (char32_t c : base::text::code_points(text)) {
    // Lowercase а to я; ё lies outside that range in Unicode.
    if ((c >= 0x0430 && c <= 0x044F) || c == 0x0451) {
      has_russian = true;
      break;
    }
  }
  if (!has_russian) return variants;
  std::string latin = voice_core::transliterate_to_latin(text);
  std::string joined = latin;
  std::erase(joined, ' ');
  variants.push_back(std::move(latin));
  // A one-word name has no space to lose, so its joined form equals the Latin one and is skipped.
  if (joined != variants[0] && joined != variants[1]) variants.push_back(std::move(joined));
  return variants;
}

float score_artist_match(std::string_view wanted_key, std::string_view credit) {
  // The order matters: std::max returns its first argument when the second is NaN, so best starts
  // at 0.
  float best = std::max(0.0f, bigram_similarity(wanted_key, phonetic_key(credit)));
  for (const std::string& part : split_artist_credit(credit)) {
    const float score = bigram_similarity(wanted_key, phonetic_key(part));
    if (score > best) best = score;  // a NaN never wins
  }
  return best;
}

}  // namespace desktop
