// The internet-radio start of a genre request: the directory asked on both
// mirrors at once, the healthy MP3 stations probed at once, the first that
// answers played.
#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "desktop/online/streaming.hpp"
#include "online/streaming_parts.hpp"

namespace desktop {

namespace ae = audio_engine;
namespace http = platform::http;
namespace http_errors = audio_engine::http_errors;
using namespace streaming_parts;

namespace {

// Counts answers of either kind, failures included, since a worker that can't start still puts one
// on the channel. A mirror added to kRadioTagMirrors needs this raised as well, or the answer that
// comes last would go unread.
constexpr std::size_t kMirrorAnswersAwaited = 2;

using ProbeMessage = base::Result<RadioStation>;

// A station answers when its stream's head comes back without an error
// status; the body is never read.
void probe_radio_station(http::Client client, RadioStation station, std::chrono::milliseconds limit,
                         ae::mpsc::Sender<ProbeMessage> sender) {
  // The same limit goes into the request for each station, so one slow server costs its own worker
  // time and holds up no other probe.
  const http::Request request = get_request(client, station.url_resolved, limit);
  auto stream = client.open_stream(request);
  if (!stream) {
    (void)sender.send(base::fail(http_errors::request_error(request.url, stream.error()).message()));
  } else if (is_error_status(stream->head().status)) {
    (void)sender.send(base::fail(http_errors::status_error(stream->head().status, stream->head().url).message()));
  } else {
    (void)sender.send(std::move(station));
  }
}

// The full label is kept as the genre here, while the directory is searched by the shorter
// station_tag form. With no source key or recording id, the track isn't linked to a library
// recording, and each call gives it a new id.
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
  // Every worker holds its own copy of the sender and the local one is dropped after the loop, so
  // the channel can close once the workers are done instead of keeping the receiver waiting for
  // the full limit.
  auto [sender, receiver] = ae::mpsc::channel<RadioSearchMessage>();
  for (std::string_view mirror : kRadioTagMirrors) {
    auto started = start_worker("radio-search", [http_client = client->client, base = std::string(mirror), tag,
                                                 sender, limit = timings.directory_search]() mutable {
      search_radio_by_tag(std::move(http_client), std::move(base), std::move(tag), std::move(sender), limit);
    });
    // A failed start is sent as that mirror's answer, which keeps the count of awaited answers
    // right.
    if (!started) (void)sender.send(base::fail(fmt::format("{}: {}", mirror, started.error())));
  }
  { auto dropped = std::move(sender); }

  std::vector<std::string> records;
  for (std::size_t i = 0; i < kMirrorAnswersAwaited; ++i) {
    std::optional<RadioSearchMessage> message;
    // The limit starts afresh for each answer, so two slow mirrors can take up to twice
    // station_wait.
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
    // The first usable list wins and the other mirror isn't waited for; a late worker ignores the
    // result of its send.
    if (!stations.empty()) return stations;
    records.push_back("no healthy MP3 stations");
  }
  return base::fail(fmt::format("radio catalogue unavailable: {}", join(records, " | ")));
}

}  // namespace

// Takes the part before the first comma, so "Jazz, Bebop" gives "jazz". Without a comma, find
// returns npos and substr keeps the whole label.
std::string station_tag(std::string_view label) {
  return base::text::to_lowercase(base::text::trim(label.substr(0, label.find(','))));
}

// The codec must be "mp3" alone, in any letter case, so a combined value such as "MP3,AAC" is
// refused. A bitrate equal to the minimum passes.
bool is_healthy_mp3_station(const RadioStation& station) {
  return station.lastcheckok == 1 && station.codec.size() == 3 &&
         base::text::eq_ignore_ascii_case(station.codec, "mp3") && station.bitrate >= kStationMinimumBitrate &&
         !base::text::trim(station.url_resolved).empty();
}

// Stops at the first station the engine accepts. If none starts, the error joins the reason for
// each failed probe or play request.
base::Result<ae::VoiceContext> start_genre_station(const CatalogueClient& client, const ae::EngineHandle& engine,
                                                   std::string_view label, const StreamingOptions& options) {
  auto found = search_directory(client, station_tag(label), options.timings);
  if (!found) return base::fail(found.error());
  std::vector<RadioStation> stations = std::move(*found);
  const std::size_t start = clock_rotation(stations.size(), clock_of(options));
  // Rotation comes before the cut, so stations beyond the probe limit get their turn too. With 10
  // stations and a start of 7 the order is 7, 8, 9, 0, 1 and so on. The list is never empty here,
  // as search_directory fails instead.
  std::rotate(stations.begin(), stations.begin() + static_cast<std::ptrdiff_t>(start), stations.end());
  if (stations.size() > kStationProbeLimit) stations.resize(kStationProbeLimit);

  auto [sender, receiver] = ae::mpsc::channel<ProbeMessage>();
  for (const RadioStation& station : stations) {
    auto started = start_worker("radio-probe", [http_client = client->client, station,
                                                limit = options.timings.station_probe, sender]() mutable {
      probe_radio_station(std::move(http_client), std::move(station), limit, std::move(sender));
    });
    if (!started) (void)sender.send(base::fail(started.error()));
  }
  { auto dropped = std::move(sender); }

  // Stations are tried in the order their probes answer, not in list order.
  std::vector<std::string> records;
  // One answer is due per station, a failed start included, so this count can't wait for a message
  // that nobody sends.
  for (std::size_t i = 0; i < stations.size(); ++i) {
    std::optional<ProbeMessage> message;
    const auto status =
        receive_until(receiver, std::chrono::steady_clock::now() + options.timings.station_wait, message);
    if (status != ae::mpsc::RecvStatus::Value) {
      records.push_back(fmt::format("station probe timed out: {}", wait_failure(status)));
      break;
    }
    if (!*message) {
      records.push_back(message->error());
      continue;
    }
    // Refers into this round's message, so it must not be used after the iteration ends.
    const RadioStation& station = **message;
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

}  // namespace desktop
