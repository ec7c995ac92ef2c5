#pragma once
// Library runs and the two operations every builder of engine tracks shares:
// a fresh track with a default vibe from its genre, and the stored vibe of a
// key.
#include <optional>
#include <string>
#include <string_view>

#include "audio_engine/track.hpp"
#include "base/random.hpp"
#include "desktop/taste/vibe_store.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

// A new engine track (fresh UUID v4 id, no source key, no recording id). Its
// default vibe: energy 0.82 when the lower-cased genre contains "techno",
// "house", "dance", "rock", "hip-hop", "rap" or "metal"; else 0.28 when it
// contains "ambient", "classical", "acoustic" or "lo-fi"; else 0.55. Darkness
// 0.45, vocal probability 0.55. Title, artist and genre are kept as given.
audio_engine::Track new_engine_track(std::string title, std::string artist, std::string genre,
                                     std::optional<std::string> artwork_url,
                                     base::Random& random = base::system_random());

// The vibe the store holds for the key, or none (also without a store).
std::optional<audio_engine::VibeProfile> vibe_for_key(const platform::shell::AppHandle& app, std::string_view key,
                                                      VibeStoreSlot& slot = vibe_store_slot());

}  // namespace desktop
