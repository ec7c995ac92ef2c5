#pragma once
// Tracks of the catalog that sound like a reference track, nudged by the
// command's filters: placed on the (energy, darkness) plane and ranked by
// their distance to the target point.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "audio_engine/command.hpp"
#include "audio_engine/track.hpp"
#include "base/uuid.hpp"

namespace audio_engine {

// At most `count` catalog tracks, nearest first; equal distances keep catalog
// order. The current track is never a candidate. Reads only, never fails.
std::vector<const Track*> query_catalog_by_vibe(std::span<const Track> catalog, const VibeProfile& reference,
                                                const VibeFilters& filters, std::optional<base::Uuid> current,
                                                std::size_t count);

}  // namespace audio_engine
