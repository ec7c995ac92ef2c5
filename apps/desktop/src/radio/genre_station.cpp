// Music for a short request: the genre table, and the internet-radio start of
// a genre request (the directory asked on both mirrors at once, the healthy
// MP3 stations probed at once, the first that answers played).
#include "desktop/radio/genre_station.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "catalogue/streaming_parts.hpp"

namespace desktop {

namespace ae = audio_engine;
namespace http = platform::http;
namespace http_errors = audio_engine::http_errors;
using namespace streaming_parts;

namespace {

// search_directory reads at most this many messages, so a longer mirror list needs a higher number
// here, or the later answers go unread.
constexpr std::size_t kMirrorAnswersAwaited = 2;

using ProbeMessage = base::Result<RadioStation>;

// A station answers when its stream's head comes back without an error
// status; the body is never read.
void probe_radio_station(http::Client client, RadioStation station, std::chrono::milliseconds limit,
                         ae::mpsc::Sender<ProbeMessage> sender) {
  const http::Request request = get_request(station.url_resolved, limit);
  auto stream = client.open_stream(request);
  // Each branch sends exactly one message, which lets start_genre_station count one receive per
  // probed station.
  if (!stream) {
    (void)sender.send(base::fail(http_errors::request_error(request.url, stream.error()).message()));
  } else if (is_error_status(stream->head().status)) {
    (void)sender.send(base::fail(http_errors::status_error(stream->head().status, stream->head().url).message()));
  } else {
    (void)sender.send(std::move(station));
  }
}

// Each call makes a new id, so the same station played twice gives two distinct tracks. The genre
// is the label that was asked for, not anything the station reports.
ae::Track station_track(const RadioStation& station, std::string_view label) {
  return ae::Track{
      .recording_id = std::nullopt,
      .source_key = std::nullopt,
      .id = base::Uuid::new_v4(),
      .title = station.name,
      .artist = "Радио",
      .genre = std::string(label),
      .vibe = {0.55f, 0.35f, 0.45f},
      .artwork_url = std::nullopt,
  };
}

// The healthy stations of the first mirror answer that has any, or the
// failure records in arrival order.
base::Result<std::vector<RadioStation>> search_directory(const CatalogueClient& client, const std::string& tag,
                                                        const StreamingTimings& timings) {
  // Every worker gets its own copy of the sender, and the one made here is dropped after the loop,
  // which leaves the workers as the only senders while the answers are awaited.
  auto [sender, receiver] = ae::mpsc::channel<RadioSearchMessage>();
  for (std::string_view mirror : kRadioTagMirrors) {
    // The worker may outlive this call, so it captures copies and no references. The lambda is
    // mutable because it moves those copies onward.
    auto started = start_worker("radio-search", [http_client = client->client, base = std::string(mirror), tag,
                                                 sender, limit = timings.directory_search]() mutable {
      search_radio_by_tag(std::move(http_client), std::move(base), std::move(tag), std::move(sender), limit);
    });
    // A worker that can't start is reported through the same channel, so the loop below still gets
    // a message for that mirror and doesn't wait in vain.
    if (!started) (void)sender.send(base::fail(fmt::format("{}: {}", mirror, started.error())));
  }
  { auto dropped = std::move(sender); }

  std::vector<std::string> records;
  for (std::size_t i = 0; i < kMirrorAnswersAwaited; ++i) {
    std::optional<RadioSearchMessage> message;
    // The deadline is set afresh on each pass, so station_wait bounds the wait for one message;
    // two slow mirrors can take up to twice that.
    const auto status = receive_until(receiver, std::chrono::steady_clock::now() + timings.station_wait, message);
    if (status != ae::mpsc::RecvStatus::Value) {
      records.push_back(fmt::format("station search timed out: {}", wait_failure(status)));
      break;
    }
    if (!*message) {
      records.push_back(message->error());
      continue;
    }
    std::vector<RadioStation> stations = std::move(**message);
    std::erase_if(stations, [](const RadioStation& s) { return !is_healthy_mp3_station(s); });
    // The first usable answer wins and the other mirror isn't waited for. Its worker may still be
    // running then, and the result of its send is ignored. A returned list is never empty, which
    // start_genre_station relies on.
    if (!stations.empty()) return stations;
    records.push_back("no healthy MP3 stations");
  }
  return base::fail(fmt::format("radio catalogue unavailable: {}", join(records, " | ")));
}

}  // namespace

// Keeps what stands before the first comma: "Jazz, Blues" gives "jazz". With no comma, find
// returns npos and substr takes the whole label.
std::string station_tag(std::string_view label) {
  return base::text::to_lowercase(base::text::trim(label.substr(0, label.find(','))));
}

// All conditions must hold: the last check succeeded, the codec is "mp3" in any letter case, the
// bitrate reaches the minimum and the stream address isn't blank.
bool is_healthy_mp3_station(const RadioStation& station) {
  return station.lastcheckok == 1 && station.codec.size() == 3 &&
         base::text::eq_ignore_ascii_case(station.codec, "mp3") && station.bitrate >= kStationMinimumBitrate &&
         !base::text::trim(station.url_resolved).empty();
}

// Finds stations for the label's tag, probes a limited number of them in parallel and hands each
// one that answers to the engine until one is accepted. The failures on the way are collected, so
// the final error names every recorded reason.
base::Result<ae::VoiceContext> start_genre_station(const CatalogueClient& client, const ae::EngineHandle& engine,
                                                   std::string_view label, const StreamingOptions& options) {
  auto found = search_directory(client, station_tag(label), options.timings);
  if (!found) return base::fail(found.error());
  std::vector<RadioStation> stations = std::move(*found);
  // The starting point comes from the clock, so repeated requests needn't begin at the same
  // station. The list has at least one entry here, because search_directory fails instead of
  // returning none.
  const std::size_t start = clock_rotation(stations.size(), clock_of(options));
  // With five stations and a start of 2, the order becomes 2, 3, 4, 0, 1.
  std::rotate(stations.begin(), stations.begin() + static_cast<std::ptrdiff_t>(start), stations.end());
  // The cut must follow the rotation; done first, it would confine the probes to the head of the
  // directory's list.
  if (stations.size() > kStationProbeLimit) stations.resize(kStationProbeLimit);

  auto [sender, receiver] = ae::mpsc::channel<ProbeMessage>();
  for (const RadioStation& station : stations) {
    // The station is copied into the worker, since this function can return and destroy the list
    // while slower probes are still running.
    auto started = start_worker("radio-probe", [http_client = client->client, station,
                                                limit = options.timings.station_probe, sender]() mutable {
      probe_radio_station(std::move(http_client), std::move(station), limit, std::move(sender));
    });
    if (!started) (void)sender.send(base::fail(started.error()));
  }
  { auto dropped = std::move(sender); }

  // Stations are tried in the order their probes answer, not in list order.
  std::vector<std::string> records;
  // One receive for each station probed, because a probe that couldn't start has also sent its
  // failure.
  for (std::size_t i = 0; i < stations.size(); ++i) {
    std::optional<ProbeMessage> message;
    const auto status =
        receive_until(receiver, std::chrono::steady_clock::now() + options.timings.station_wait, message);
    if (status != ae::mpsc::RecvStatus::Value) {
      records.push_back(fmt::format("station probe timed out: {}", wait_failure(status)));
      // A wait that ends without a message stops the whole attempt; stations that haven't answered
      // by then aren't tried.
      break;
    }
    if (!*message) {
      records.push_back(message->error());
      continue;
    }
    // Refers into message, so it is valid only for this pass of the loop.
    const RadioStation& station = **message;
    // A station that answered its probe can still be refused by the engine. That refusal is
    // recorded and the next answer is tried.
    auto reply = ae::request_play_entry(engine, station_track(station, label),
                                        ae::PlaybackSource{ae::PlaybackSource::HttpUrl{station.url_resolved}});
    if (reply) {
      base::log("[radio] ", "playing {} ({}, {} kbps, id={})", station.name, station.codec, station.bitrate,
                station.stationuuid);
      return reply;
    }
    records.push_back(fmt::format("{}: {}", station.name, reply.error()));
  }
  return base::fail(fmt::format("no {} radio station started: {}", label, join(records, " | ")));
}

// ---- genre and artist streaming ----

namespace {

struct GenreKey {
  // Must be written the way genre_for_request normalises a request: lower case, with spaces for
  // hyphens and underscores. A key such as "hip-hop" would never match. The array size must equal
  // the number of rows too, as a missing row would be an empty key that matches an empty request.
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
  // Must be lower case and is compared with the whole request, so each inflected form needs its
  // own row.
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

// Result limit for the Audius search that follows when the trending list can't be fetched.
constexpr std::uint32_t kStationAudiusLimit = 24;

}  // namespace

// "Hip-Hop" becomes "hip hop" and gives "Hip-Hop/Rap". Only the whole request counts: "some jazz"
// names no genre. The returned view points into the constant table, so it outlives the request.
std::optional<std::string_view> genre_for_request(std::string_view request) {
  std::string normal = base::text::to_lowercase(base::text::trim(request));
  std::replace(normal.begin(), normal.end(), '-', ' ');
  std::replace(normal.begin(), normal.end(), '_', ' ');
  for (const GenreKey& row : kGenreKeys)
    if (row.key == normal) return row.genre;
  return std::nullopt;
}

// Lower case is used only for the comparison; a request with no alias comes back trimmed but with
// its own letter case.
std::string artist_query_for_request(std::string_view request) {
  const std::string_view trimmed = base::text::trim(request);
  const std::string lower = base::text::to_lowercase(trimmed);
  for (const ArtistAlias& alias : kArtistAliases)
    if (alias.russian == lower) return std::string(alias.latin);
  return std::string(trimmed);
}

// Three routes: a genre or no request at all starts an internet station and falls back to Audius;
// a blank request plays trending tracks; anything else is looked up in the catalogue as text.
base::Result<ae::VoiceContext> stream_genre_request(const CatalogueClient& client, const ae::EngineHandle& engine,
                                                    std::optional<std::string_view> request,
                                                    const StreamingOptions& options) {
  std::optional<std::string_view> genre;
  std::string catalogue_text;
  if (request) {
    genre = genre_for_request(*request);
    catalogue_text = artist_query_for_request(*request);
  }

  // A missing request has no genre either, so "music" serves as the station label, while the
  // Audius fallback asks for trending tracks of no particular genre.
  if (genre || !request) {
    auto station = start_genre_station(client, engine, genre ? *genre : "music", options);
    if (station) return station;
    base::log("[radio] ", "fast genre playback unavailable, trying Audius: {}", station.error());
    auto candidates = fetch_audius_trending(*client, genre);
    // Needs a genre to search for. Its result replaces the trending one, so if both fail the
    // caller sees the search's error.
    if (!candidates && genre) candidates = search_audius(*client, *genre, kStationAudiusLimit);
    if (!candidates) return base::fail(candidates.error());
    return play_streaming_candidates(client, engine, std::move(*candidates), true, request, options);
  }

  // Reached when a request was given but is blank, which is handled apart from a missing one: no
  // station is tried.
  if (base::text::trim(catalogue_text).empty()) {
    auto candidates = fetch_audius_trending(*client, std::nullopt);
    if (!candidates) return base::fail(candidates.error());
    return play_streaming_candidates(client, engine, std::move(*candidates), true, request, options);
  }

  // Success has two forms: playback already under way, returned as it is, or a list of tracks
  // still to be tried below.
  auto outcome = stream_catalogue_match(client, engine, base::text::trim(catalogue_text), options);
  if (!outcome) return base::fail(outcome.error());
  if (auto* played = std::get_if<ae::VoiceContext>(&*outcome)) return std::move(*played);
  return play_streaming_candidates(client, engine, std::get<std::vector<OnlineTrack>>(std::move(*outcome)), false,
                                   request, options);
}

}  // namespace desktop
