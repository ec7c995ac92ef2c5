#pragma once
// Video search: title matching and the track identity key that the library,
// the taste model and the radio share.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/library/library_records.hpp"

namespace desktop {

// Every letter or digit of the text (any script), lower-cased; all else
// dropped. "The Band – Song Name!" gives "thebandsongname".
std::string normalize_match_key(std::string_view text);

// The identity key of a track: normalised artist, "|", normalised title.
std::string make_track_key(std::string_view title, std::string_view artist);

// The first blocked entry that names the track: by the same source key when
// both have one, else (and also when the keys differ) by the same identity key.
const Blocked* find_same_track(std::span<const Blocked> blocked, const std::optional<std::string>& key,
                               std::string_view title, std::string_view artist);

}  // namespace desktop
