/*
 * Starts artist radio, for-you radio and internet stations, and fetches the station list. Each
 * command moves or copies its arguments into a closure for run_player_task, so the work does not
 * depend on the caller's variables.
 */
#include "desktop/app/radio_commands.hpp"

#include "desktop/core/blocking_task.hpp"
#include "desktop/radio/for_you.hpp"
#include "desktop/radio/radio_flow.hpp"

namespace desktop {

namespace ae = audio_engine;

platform::Task<base::Result<ae::VoiceContext>> start_radio(const platform::shell::AppHandle& app, AppState& state,
                                                           std::vector<std::string> artists) {
  // The services are bundled while the state is at hand; the closure carries the bundle and not a
  // reference to AppState.
  return run_player_task(
      [services = RadioServices{app, state.engine, state.audius}, artists = std::move(artists)] {
        return start_artist_radio(services, artists);
      },
      kRadioTaskFailed);
}

platform::Task<base::Result<ae::VoiceContext>> play_for_you(const platform::shell::AppHandle& app, AppState& state) {
  return run_player_task([services = RadioServices{app, state.engine, state.audius}] { return play_for_you_radio(services); },
                         kRecommendationTaskFailed);
}

platform::Task<base::Result<std::vector<Station>>> radio_stations_command(std::string country) {
  return run_player_task([country = std::move(country)] { return radio_stations(country); });
}

// The address is checked before a task is made, so a bad one comes back as an already finished
// failure and leaves the engine untouched.
platform::Task<base::Result<ae::VoiceContext>> play_station_command(AppState& state, std::string url, std::string name,
                                                                    std::optional<std::string> logo,
                                                                    std::vector<std::string> tags) {
  if (!is_station_url(url)) {
    base::Result<ae::VoiceContext> refused = base::fail(std::string(kBadStationUrl));
    return platform::Task<base::Result<ae::VoiceContext>>::finished(std::move(refused));
  }
  // Mutable, because the captured strings and tags are moved on into play_station.
  return run_player_task(
      [engine = state.engine, url = std::move(url), name = std::move(name), logo = std::move(logo),
       tags = std::move(tags)]() mutable {
        return play_station(*engine, std::move(url), std::move(name), std::move(logo), std::move(tags));
      },
      kRadioTaskFailed);
}

}  // namespace desktop
