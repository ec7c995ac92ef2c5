/*
 * Prefixes a track's id with "yt-" for kind "youtube", else "au-".
 */
#include "desktop/core/track_ref.hpp"

namespace desktop {

std::string track_ref_key(const TrackRef& ref) { return (ref.kind == "youtube" ? "yt-" : "au-") + ref.id; }

}  // namespace desktop
