/*
 * Wraps chart, preview, playback and lyrics lookups as tasks for callers to await. Each function
 * moves its arguments into a lambda and hands that to run_player_task, so the work holds its own
 * values and no reference to the caller's parameters or AppState. Only chart playback goes
 * further, passing the fetched tracks to the play resolver.
 */
#include "desktop/app/chart_commands.hpp"

#include "desktop/app/commands.hpp"
#include "desktop/app/track_resolver.hpp"
#include "desktop/online/streaming.hpp"
#include "desktop/online/track_audio.hpp"

namespace desktop {

platform::Task<base::Result<std::vector<OnlineTrack>>> get_trending(AppState& state, std::optional<std::string> genre) {
  return run_player_task(
      [audius = state.audius, genre = std::move(genre)]() -> base::Result<std::vector<OnlineTrack>> {
        auto chart = play_chart_genre(genre, kTrendingChartLimit);
        // A failed chart and an empty one both fall through to Audius, so the chart's own error is
        // dropped and the caller sees only the Audius result.
        if (chart && !chart->empty()) return chart;
        return fetch_audius_trending(*audius, genre ? std::optional<std::string_view>(*genre) : std::nullopt);
      },
      kCatalogTaskFailed);
}

platform::Task<base::Result<std::vector<OnlineTrack>>> get_country_chart(std::string country) {
  return run_player_task([country = std::move(country)] { return fetch_country_chart(country); }, kChartTaskFailed);
}

platform::Task<base::Result<PreviewMap>> get_country_previews(std::vector<std::string> countries) {
  return run_player_task(
      [countries = std::move(countries)] { return base::Result<PreviewMap>(fetch_country_previews(countries)); },
      kChartTaskFailed);
}

platform::Task<base::Result<audio_engine::VoiceContext>> play_chart(const platform::shell::AppHandle& app,
                                                                    AppState& state,
                                                                    std::optional<std::string> country,
                                                                    std::optional<std::string> genre) {
  return run_player_task(
      [app, engine = state.engine, search = catalogue_track_search(state.audius), country = std::move(country),
       genre = std::move(genre)]() -> base::Result<audio_engine::VoiceContext> {
        // Country wins over genre: "de" with "rock" fetches the German chart and ignores the
        // genre, while an empty country with "rock" plays the genre chart.
        auto tracks = country && !country->empty() ? fetch_country_chart(*country)
                                                   : play_chart_genre(genre, kPlayChartLimit);
        // Only a failed fetch stops here; an empty chart still reaches the resolver.
        if (!tracks) return base::fail(std::move(tracks.error()));
        return run_play_resolver(app, engine, search, std::move(*tracks));
      },
      kChartTaskFailed);
}

platform::Task<base::Result<std::optional<Lyrics>>> get_lyrics(std::string title, std::string artist,
                                                               std::optional<std::uint64_t> duration_secs) {
  return run_player_task([title = std::move(title), artist = std::move(artist), duration_secs] {
    return lyrics_task(title, artist, duration_secs);
  });
}

}  // namespace desktop
