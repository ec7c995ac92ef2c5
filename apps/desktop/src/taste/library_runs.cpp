#include "desktop/taste/library_runs.hpp"

#include <array>
#include <span>

#include "base/text.hpp"
#include "base/uuid.hpp"

namespace desktop {

namespace {

constexpr std::array<std::string_view, 7> kEnergetic = {"techno", "house", "dance", "rock", "hip-hop", "rap", "metal"};
constexpr std::array<std::string_view, 4> kCalm = {"ambient", "classical", "acoustic", "lo-fi"};

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

audio_engine::Track new_engine_track(std::string title, std::string artist, std::string genre,
                                     std::optional<std::string> artwork_url, base::Random& random) {
  // Plain substring tests, energetic words first: "acoustic rock" and "trap"
  // both count as energetic.
  const auto lower = base::text::to_lowercase(genre);
  const float energy = contains_any(lower, kEnergetic) ? 0.82f : contains_any(lower, kCalm) ? 0.28f : 0.55f;
  return audio_engine::Track{
      .recording_id = std::nullopt,
      .source_key = std::nullopt,
      .id = base::Uuid::new_v4(random),
      .title = std::move(title),
      .artist = std::move(artist),
      .genre = std::move(genre),
      .vibe = {energy, 0.45f, 0.55f},
      .artwork_url = std::move(artwork_url),
  };
}

std::optional<audio_engine::VibeProfile> vibe_for_key(const platform::shell::AppHandle& app, std::string_view key,
                                                      VibeStoreSlot& slot) {
  auto* store = load_vibe_store(app, slot);
  if (!store) return std::nullopt;
  return store->vibe(key);
}

}  // namespace desktop
