#pragma once
// The radio commands of the front end: an artist radio, the for-you radio,
// the internet-radio stations of a country and the play of one of them.
// Each runs its body on the blocking pool.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/player.hpp"
#include "base/result.hpp"
#include "desktop/app/state.hpp"
#include "desktop/radio/radio.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

inline constexpr std::string_view kRadioTaskFailed = "radio task failed: ";
inline constexpr std::string_view kRecommendationTaskFailed = "recommendation task failed: ";

platform::Task<base::Result<audio_engine::VoiceContext>> start_radio(const platform::shell::AppHandle& app,
                                                                     AppState& state,
                                                                     std::vector<std::string> artists);

platform::Task<base::Result<audio_engine::VoiceContext>> play_for_you(const platform::shell::AppHandle& app,
                                                                      AppState& state);

platform::Task<base::Result<std::vector<Station>>> radio_stations_command(std::string country);

// An address without "http://" or "https://" is refused before any
// blocking work.
platform::Task<base::Result<audio_engine::VoiceContext>> play_station_command(AppState& state, std::string url,
                                                                              std::string name,
                                                                              std::optional<std::string> logo,
                                                                              std::vector<std::string> tags);

}  // namespace desktop
