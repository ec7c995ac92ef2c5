#pragma once
// Artist names written in more than one script: the texts worth sending to
// a catalogue search for one name, and how well a candidate's credit fits a
// wanted artist. Pure; callable from any thread.
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// The text as given, then (when it holds a lower-case Russian letter) its
// transliteration, then that without spaces unless it repeats one of the two.
std::vector<std::string> catalogue_query_variants(std::string_view text);

// The best bigram similarity, in 0..1, between the wanted key (already a
// phonetic_key) and the key of the whole credit or of any of its artists.
float score_artist_match(std::string_view wanted_key, std::string_view credit);

}  // namespace desktop
