#include "desktop/online/streaming.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/app/play_runs.hpp"
#include "desktop/taste/library_runs.hpp"
#include "online/streaming_parts.hpp"
#include "platform/url.hpp"

namespace desktop {

namespace ae = audio_engine;
namespace http = platform::http;
namespace http_errors = audio_engine::http_errors;
using namespace streaming_parts;

std::size_t clock_rotation(std::size_t n, const base::Clock& clock) {
  const std::int64_t ns = clock.now_unix_ns();
  if (n < 2 || ns < 0) return 0;
  return static_cast<std::size_t>(ns % 1'000'000'000) % n;
}

// ---- the online list player ----

namespace {

// A worker's answer for the candidate at `position`.
struct Resolution {
  OnlineTrack track;
  std::size_t position = 0;
  base::Result<std::string> stream_url;
};

void stream_resolution_worker(OnlineTrack track, std::size_t position, CatalogueClient client,
                              ae::mpsc::Sender<Resolution> sender) {
  auto stream_url = resolve_audius_stream(*client, track);
  (void)sender.send(Resolution{std::move(track), position, std::move(stream_url)});
}

}  // namespace

base::Result<ae::VoiceContext> play_stream_track(const ae::EngineHandle& engine, const OnlineTrack& track,
                                                 const std::string& stream_url, std::uint64_t run) {
  return play_entry_guarded(engine, run, new_engine_track(track.title, track.artist, track.genre, track.artwork_url),
                            ae::PlaybackSource{ae::PlaybackSource::HttpUrl{stream_url}});
}

base::Result<ae::VoiceContext> play_online_tracks(const CatalogueClient& client, const ae::EngineHandle& engine,
                                                  std::vector<OnlineTrack> candidates,
                                                  const StreamingOptions& options) {
  const std::uint64_t run = begin_play_run();
  if (candidates.size() > kOnlineCandidateLimit) candidates.resize(kOnlineCandidateLimit);
  if (candidates.empty()) return base::fail("no online tracks to play");

  auto [sender, receiver] = ae::mpsc::channel<Resolution>();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto started = start_worker("stream-resolve", [track = candidates[i], i, client, sender]() mutable {
      stream_resolution_worker(std::move(track), i, std::move(client), std::move(sender));
    });
    // A candidate whose worker cannot start fails like one that cannot resolve.
    if (!started) (void)sender.send(Resolution{candidates[i], i, base::fail(started.error())});
  }
  { auto dropped = std::move(sender); }

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + options.timings.list_deadline;
  std::vector<std::optional<Resolution>> slots(candidates.size());
  bool found = false;
  std::size_t best = 0;
  while (true) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point limit = found ? std::min(deadline, now + options.timings.list_grace) : deadline;
    if (now >= limit) break;
    std::optional<Resolution> message;
    if (receive_until(receiver, limit, message) != ae::mpsc::RecvStatus::Value) break;
    const std::size_t position = message->position;
    const bool resolved = message->stream_url.has_value();
    slots[position] = std::move(message);
    if (resolved) {
      best = found ? std::min(best, position) : position;
      found = true;
    }
    if (!found) continue;
    // Done once every candidate before the first playable one has answered.
    if (std::all_of(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(best),
                    [](const auto& slot) { return slot.has_value(); }))
      break;
  }

  if (auto superseded = answer_if_superseded(engine, run)) return std::move(*superseded);

  std::vector<std::string> failures;
  for (std::optional<Resolution>& slot : slots) {
    if (!slot) continue;
    const OnlineTrack& track = slot->track;
    if (!slot->stream_url) {
      base::log("[stream] ", "skipping unavailable track {} ({}): {}", track.title, track.provider_id,
                slot->stream_url.error());
      failures.push_back(fmt::format("{}: {}", track.title, slot->stream_url.error()));
      continue;
    }
    auto reply = play_stream_track(engine, track, *slot->stream_url, run);
    if (reply) return reply;
    // The next attempt at this track resolves its stream afresh.
    if (auto memory = client->stream_urls.lock()) (*memory)->erase(track.provider_id);
    failures.push_back(fmt::format("{}: {}", track.title, reply.error()));
  }
  return base::fail(fmt::format("none of the online tracks could be played: {}", join(failures, " | ")));
}

// ---- Audius trending ----

base::Result<std::vector<OnlineTrack>> fetch_audius_trending(const AudiusClient& client,
                                                             std::optional<std::string_view> genre) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"app_name", std::string(kAudiusAppName)}, {"time", "week"}, {"limit", "24"}};
  if (genre) {
    const std::string_view trimmed = base::text::trim(*genre);
    if (!trimmed.empty()) pairs.emplace_back("genre", std::string(trimmed));
  }
  const std::string query = platform::form_urlencoded_serialize(pairs);
  std::vector<std::string> failures;
  for (std::string_view base : kAudiusApiBases) {
    const http::Request request =
        get_request(client.client, fmt::format("{}/tracks/trending?{}", base, query), client.timings.search);
    auto response = client.client.send(request);
    if (!response) {
      failures.push_back(fmt::format("{}: {}", base, http_errors::request_error(request.url, response.error()).message()));
      continue;
    }
    if (is_error_status(response->status)) {
      failures.push_back(
          fmt::format("{}: {}", base, http_errors::status_error(response->status, response->url).message()));
      continue;
    }
    auto answer = base::json::from_str<AudiusSearchResponse>(response->body);
    if (!answer) {
      failures.push_back(fmt::format("{}: {}", base, http_errors::decode_error(answer.error()).message()));
      continue;
    }
    return parse_audius_tracks(std::move(*answer), base);
  }
  return base::fail(fmt::format("Audius catalog failed: {}", join(failures, " | ")));
}

// ---- genre and artist streaming ----

namespace {

struct GenreKey {
  std::string_view key;
  std::string_view genre;
};

// Whole normalised requests and the genre each names.
constexpr std::array<GenreKey, 67> kGenreKeys = {{
    {"rap", "Hip-Hop/Rap"},
    {"hiphop", "Hip-Hop/Rap"},
    {"рэп", "Hip-Hop/Rap"},
    {"hip hop", "Hip-Hop/Rap"},
    {"hip hop rap", "Hip-Hop/Rap"},
    {"хипхоп", "Hip-Hop/Rap"},
    {"хип хоп", "Hip-Hop/Rap"},
    {"pop", "Pop"},
    {"поп", "Pop"},
    {"pop music", "Pop"},
    {"поп музыку", "Pop"},
    {"rnb", "R&B/Soul"},
    {"r&b", "R&B/Soul"},
    {"rhythm and blues", "R&B/Soul"},
    {"ритм энд блюз", "R&B/Soul"},
    {"jazz", "Jazz"},
    {"джаз", "Jazz"},
    {"jazzmusik", "Jazz"},
    {"jazz music", "Jazz"},
    {"musica jazz", "Jazz"},
    {"jazz musique", "Jazz"},
    {"música jazz", "Jazz"},
    {"джазовую музыку", "Jazz"},
    {"джазовая музыка", "Jazz"},
    {"rock", "Rock"},
    {"рок", "Rock"},
    {"rock music", "Rock"},
    {"рок музыку", "Rock"},
    {"рок музыка", "Rock"},
    {"punk", "Punk"},
    {"панк", "Punk"},
    {"folk", "Folk"},
    {"фолк", "Folk"},
    {"народную музыку", "Folk"},
    {"lofi", "Lo-Fi"},
    {"lo fi", "Lo-Fi"},
    {"лоуфай", "Lo-Fi"},
    {"лоу фай", "Lo-Fi"},
    {"blues", "Blues"},
    {"блюз", "Blues"},
    {"metal", "Metal"},
    {"метал", "Metal"},
    {"металл", "Metal"},
    {"house", "House"},
    {"хаус", "House"},
    {"reggae", "Reggae"},
    {"регги", "Reggae"},
    {"techno", "Techno"},
    {"техно", "Techno"},
    {"ambient", "Ambient"},
    {"ambient music", "Ambient"},
    {"эмбиент", "Ambient"},
    {"эмбиент музыку", "Ambient"},
    {"country", "Country"},
    {"кантри", "Country"},
    {"classical", "Classical"},
    {"classical music", "Classical"},
    {"классика", "Classical"},
    {"música clásica", "Classical"},
    {"musique classique", "Classical"},
    {"классическую музыку", "Classical"},
    {"классическая музыка", "Classical"},
    {"electronic", "Electronic"},
    {"electronic music", "Electronic"},
    {"электроника", "Electronic"},
    {"электронную музыку", "Electronic"},
    {"электронная музыка", "Electronic"},
}};

struct ArtistAlias {
  std::string_view russian;
  std::string_view latin;
};

// Well-known artists whose names a Russian speaker says in Cyrillic, in the
// forms a request takes.
constexpr std::array<ArtistAlias, 13> kArtistAliases = {{
    {"эминем", "Eminem"},
    {"эминема", "Eminem"},
    {"майкл джексон", "Michael Jackson"},
    {"майкла джексона", "Michael Jackson"},
    {"рианна", "Rihanna"},
    {"рианну", "Rihanna"},
    {"мадонна", "Madonna"},
    {"мадонну", "Madonna"},
    {"элвис пресли", "Elvis Presley"},
    {"элвиса пресли", "Elvis Presley"},
    {"тейлор свифт", "Taylor Swift"},
    {"фредди меркьюри", "Freddie Mercury"},
    {"фредди меркури", "Freddie Mercury"},
}};

constexpr std::uint32_t kAudiusSearchLimit = 24;

}  // namespace

std::optional<std::string_view> genre_for_request(std::string_view request) {
  std::string normal = base::text::to_lowercase(base::text::trim(request));
  std::replace(normal.begin(), normal.end(), '-', ' ');
  std::replace(normal.begin(), normal.end(), '_', ' ');
  for (const GenreKey& row : kGenreKeys)
    if (row.key == normal) return row.genre;
  return std::nullopt;
}

std::string artist_query_for_request(std::string_view request) {
  const std::string_view trimmed = base::text::trim(request);
  const std::string lower = base::text::to_lowercase(trimmed);
  for (const ArtistAlias& alias : kArtistAliases)
    if (alias.russian == lower) return std::string(alias.latin);
  return std::string(trimmed);
}

base::Result<ae::VoiceContext> play_streaming_candidates(const CatalogueClient& client, const ae::EngineHandle& engine,
                                                         std::vector<OnlineTrack> candidates, bool rotate,
                                                         std::optional<std::string_view> request,
                                                         const StreamingOptions& options) {
  // What plays now is no new music; without the engine's state nothing is left out.
  if (auto state = ae::request_player_state(engine); state && state->current_track) {
    const ae::Track& current = *state->current_track;
    std::erase_if(candidates, [&](const OnlineTrack& track) {
      return base::text::eq_ignore_ascii_case(track.title, current.title) &&
             base::text::eq_ignore_ascii_case(track.artist, current.artist);
    });
  }
  if (candidates.empty())
    return base::fail(fmt::format("no streamable online tracks found for {}", request ? *request : "trending music"));
  if (rotate) {
    const std::size_t start = clock_rotation(candidates.size(), clock_of(options));
    std::rotate(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(start), candidates.end());
  }
  return play_online_tracks(client, engine, std::move(candidates), options);
}

base::Result<ae::VoiceContext> stream_genre_request(const CatalogueClient& client, const ae::EngineHandle& engine,
                                                    std::optional<std::string_view> request,
                                                    const StreamingOptions& options) {
  std::optional<std::string_view> genre;
  std::string catalogue_text;
  if (request) {
    genre = genre_for_request(*request);
    catalogue_text = artist_query_for_request(*request);
  }

  if (genre || !request) {
    auto station = start_genre_station(client, engine, genre ? *genre : "music", options);
    if (station) return station;
    base::log("[radio] ", "fast genre playback unavailable, trying Audius: {}", station.error());
    auto candidates = fetch_audius_trending(*client, genre);
    if (!candidates && genre) candidates = search_audius(*client, *genre, kAudiusSearchLimit);
    if (!candidates) return base::fail(candidates.error());
    return play_streaming_candidates(client, engine, std::move(*candidates), true, request, options);
  }

  if (base::text::trim(catalogue_text).empty()) {
    auto candidates = fetch_audius_trending(*client, std::nullopt);
    if (!candidates) return base::fail(candidates.error());
    return play_streaming_candidates(client, engine, std::move(*candidates), true, request, options);
  }

  auto outcome = stream_catalogue_match(client, engine, base::text::trim(catalogue_text), options);
  if (!outcome) return base::fail(outcome.error());
  if (auto* played = std::get_if<ae::VoiceContext>(&*outcome)) return std::move(*played);
  return play_streaming_candidates(client, engine, std::get<std::vector<OnlineTrack>>(std::move(*outcome)), false,
                                   request, options);
}

}  // namespace desktop
