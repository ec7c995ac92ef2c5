#pragma once
// The chart and lyrics commands of the front end: trending tracks, one
// country's chart, the home cards' previews, playing a chart, and the lyrics
// of a track. Each runs its body on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/player.hpp"
#include "base/result.hpp"
#include "desktop/app/state.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/radio/charts.hpp"
#include "desktop/radio/lyrics.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

inline constexpr std::string_view kCatalogTaskFailed = "catalog task failed: ";

// The world chart's tracks of the genre (at most 30); when it fails or has
// none, this week's Audius trending list for the genre. The chart's error is
// never shown.
platform::Task<base::Result<std::vector<OnlineTrack>>> get_trending(AppState& state, std::optional<std::string> genre);

platform::Task<base::Result<std::vector<OnlineTrack>>> get_country_chart(std::string country);

platform::Task<base::Result<PreviewMap>> get_country_previews(std::vector<std::string> countries);

// A country's chart (the genre then ignored), else the world chart of the
// genre, at most 50 tracks, played through the track resolver.
platform::Task<base::Result<audio_engine::VoiceContext>> play_chart(const platform::shell::AppHandle& app,
                                                                    AppState& state,
                                                                    std::optional<std::string> country,
                                                                    std::optional<std::string> genre);

// Null when nothing was found.
platform::Task<base::Result<std::optional<Lyrics>>> get_lyrics(std::string title, std::string artist,
                                                               std::optional<std::uint64_t> duration_secs);

}  // namespace desktop
