/*
 * Prepares catalogue queries and judges artist credits. A query with lower-case Russian letters
 * gains Latin spellings, and a credit is scored by phonetic similarity to a wanted key.
 */
#include "desktop/catalogue/catalogue_streaming.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "desktop/catalogue/itunes.hpp"
#include "catalogue/streaming_parts.hpp"
#include "voice_core/intent.hpp"

namespace desktop {

std::vector<std::string> catalogue_query_variants(std::string_view text) {
  std::vector<std::string> variants{std::string(text)};
  // Only the first lower-case Russian letter matters: capitals alone stay.
  if (!streaming_parts::has_lower_russian_letter(text)) return variants;
  std::string latin = voice_core::transliterate_to_latin(text);
  std::string joined = latin;
  std::erase(joined, ' ');
  variants.push_back(std::move(latin));
  // Dropped when it adds nothing: a one-word query has no spaces to lose, so joined equals the
  // Latin form and only two variants remain.
  if (joined != variants[0] && joined != variants[1]) variants.push_back(std::move(joined));
  return variants;
}

float score_artist_match(std::string_view wanted_key, std::string_view credit) {
  // The argument order matters: std::max returns its first argument when the comparison fails, so
  // a NaN similarity becomes 0.
  float best = std::max(0.0f, bigram_similarity(wanted_key, phonetic_key(credit)));
  for (const std::string& part : split_artist_credit(credit)) {
    const float score = bigram_similarity(wanted_key, phonetic_key(part));
    if (score > best) best = score;  // a NaN never wins
  }
  return best;
}

}  // namespace desktop
