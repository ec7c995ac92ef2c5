/*
 * Searches Audius for tracks and turns a chosen track into a playable stream address. Search walks
 * the fixed API bases in order and stops at the first answer that decodes. Resolution first looks
 * in the client's memory of recent addresses, then probes several bases at once on detached
 * threads and takes the first success. The probes report through a shared channel, whose mutex
 * guards the answers and the count of probes still to report. A found address is stored with its
 * time, so later plays can skip the probes until it expires.
 */
#include "desktop/catalogue/audius.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "audio_engine/backend/http_errors.hpp"
#include "base/thread.hpp"
#include "catalogue/streaming_parts.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "platform/url.hpp"

namespace desktop {

namespace http = platform::http;
namespace http_errors = audio_engine::http_errors;
using SteadyClock = std::chrono::steady_clock;

AudiusTimings default_audius_timings() {
  if (!streaming_parts::patient_test_run()) return {};
  using std::chrono::seconds;
  // probe_wait is longer than probe, so a probe that runs into its own 20 second limit can still
  // report that failure before the 25 second wait gives up.
  return AudiusTimings{.search = seconds(20), .probe = seconds(20), .probe_wait = seconds(25)};
}

AudiusClient::AudiusClient(const base::Clock& clock_, AudiusTimings timings_)
    : client(http::ClientOptions{
          .user_agent = std::string(kAudiusUserAgent),
          .timeouts = {.connect = kAudiusConnectTimeout, .total = kAudiusRequestTimeout},
      }),
      timings(timings_),
      clock(clock_) {}

namespace {

// The client's description of a failed exchange or status.
std::string describe_failure(const http::Request& request, const base::Result<http::Response>& response) {
  if (!response) {
    // An address that does not parse never became a request, so its error is worded as a building
    // error rather than a sending one.
    if (!platform::Url::parse(request.url)) return http_errors::builder_error(response.error()).message();
    return http_errors::request_error(request.url, response.error()).message();
  }
  return http_errors::status_error(response->status, response->url).message();
}

}  // namespace

// ---- search ----

std::vector<OnlineTrack> parse_audius_tracks(AudiusSearchResponse response, std::string_view base,
                                             BlacklistSlot& blacklist) {
  std::vector<OnlineTrack> tracks;
  tracks.reserve(response.data.size());
  for (AudiusTrack& track : response.data) {
    if (track.is_stream_gated) continue;
    // This check reads the id, title and artist name, so it must come before the moves below,
    // which empty them.
    if (is_blacklisted("au-" + track.id, track.title, track.user.name, blacklist)) continue;
    std::optional<std::string> artwork;
    // The large picture is preferred, with the small one as fallback; a track without artwork
    // keeps an empty address.
    if (track.artwork) artwork = track.artwork->large ? std::move(track.artwork->large) : std::move(track.artwork->small);
    // api_base records which host answered, so that audius_stream_candidates can try that host
    // ahead of the fixed list.
    tracks.push_back(OnlineTrack{
        .provider_id = std::move(track.id),
        .title = std::move(track.title),
        .artist = std::move(track.user.name),
        .genre = track.genre ? std::move(*track.genre) : std::string("Independent"),
        .duration = track.duration.value_or(0),
        .artwork_url = std::move(artwork),
        .api_base = std::string(base),
        .needs_match = false,
    });
  }
  return tracks;
}

base::Result<std::vector<OnlineTrack>> fetch_audius_tracks(const AudiusClient& client, std::string_view target,
                                                            std::string_view failure, BlacklistSlot& blacklist) {
  std::vector<std::string> failures;
  // The first base whose reply decodes ends the search, even when its list is empty or wholly
  // filtered out; later bases are asked only after a failure.
  for (std::string_view base : kAudiusApiBases) {
    http::Request request = streaming_parts::get_request(fmt::format("{}{}", base, target), client.timings.search);
    request.max_body_size = kCatalogueReplyLimit;
    auto response = client.client.send(request);
    if (!response || streaming_parts::is_error_status(response->status)) {
      failures.push_back(fmt::format("{}: {}", base, describe_failure(request, response)));
      continue;
    }
    auto answer = base::json::from_str<AudiusSearchResponse>(response->body);
    if (!answer) {
      failures.push_back(fmt::format("{}: {}", base, http_errors::decode_error(answer.error()).message()));
      continue;
    }
    return parse_audius_tracks(std::move(*answer), base, blacklist);
  }
  // Reached only when every base failed. With two failures the text reads "failure: base1: reason1
  // | base2: reason2".
  return base::fail(fmt::format("{}: {}", failure, streaming_parts::join(failures, " | ")));
}

base::Result<std::vector<OnlineTrack>> search_audius(const AudiusClient& client, std::string_view query,
                                                     std::uint32_t limit, BlacklistSlot& blacklist) {
  // Form encoding keeps characters such as "&" or "=" in the user's text from being read as
  // further parameters.
  const std::string query_string = platform::form_urlencoded_serialize(
      {{"query", std::string(query)}, {"app_name", std::string(kAudiusAppName)}, {"limit", std::to_string(limit)}});
  return fetch_audius_tracks(client, fmt::format("/tracks/search?{}", query_string), "Audius search failed", blacklist);
}

// ---- stream resolution ----

audio_engine::PlaybackSource audius_stream_source(std::string url) {
  // Its redirects keep to the hosts the resolution itself could reach.
  return {audio_engine::PlaybackSource::HttpUrl{std::move(url), audio_engine::RedirectRule::PublicHttps}};
}

namespace {

// Derives an API base from the host that serves the artwork: scheme and host are kept, the path is
// replaced by "/v1". The host is dereferenced only after is_public_https has accepted the address.
std::optional<std::string> artwork_api_base(const std::optional<std::string>& artwork_url) {
  if (!artwork_url) return std::nullopt;
  auto url = platform::Url::parse(*artwork_url);
  if (!url || !is_public_https(*url)) return std::nullopt;
  return fmt::format("{}://{}/v1", url->scheme(), *url->host());
}

// The fixed bases pass by plain text comparison; any other base carried by a track must parse and
// be public HTTPS before a request goes to it.
bool acceptable_api_base(std::string_view base) {
  if (std::find(kAudiusApiBases.begin(), kAudiusApiBases.end(), base) != kAudiusApiBases.end()) return true;
  auto url = platform::Url::parse(base);
  return url && is_public_https(*url);
}

struct ProbeAnswer {
  bool found = false;
  std::string text;  // the stream address, or the failure
};

// One resolution's answers: every probe sends once; the resolution waits.
struct ProbeChannel {
  // Guards both answers and senders; the waiting side reads them together.
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<ProbeAnswer> answers;
  // Probes that have been counted but have not answered. Zero with an empty queue means nothing
  // more can arrive.
  std::size_t senders = 0;

  void send(ProbeAnswer answer) {
    {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(answer));
      // Lowered under the same lock that adds the answer, so the waiter cannot see zero senders
      // while the last answer is still on its way.
      --senders;
    }
    arrived.notify_all();
  }
};

// Runs on a detached thread that may outlive the resolution, so it owns its strings and client and
// holds a share of the channel.
void probe_audius_stream(std::string base, std::string track_id, http::Client client,
                         std::chrono::milliseconds limit, std::shared_ptr<ProbeChannel> channel) {
  // A view into base, trimmed of trailing slashes so that the path below does not start with a
  // double slash.
  std::string_view trimmed = base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // The id is one path segment whatever it holds.
  http::Request request = streaming_parts::get_request(
      fmt::format("{}/tracks/{}/stream?app_name={}", trimmed, platform::percent_encode_path_segment(track_id),
                  kAudiusAppName),
      limit);
  // Only the head matters: the final address after the redirects, which
  // may lead only where a probe itself may go.
  request.redirect_allowed = is_public_https;
  auto stream = client.open_stream(request);
  ProbeAnswer answer;
  if (stream && stream->head().is_success()) {
    answer = {true, stream->head().url};
  } else {
    // Both kinds of failure, no stream at all or a stream with a bad status, are put into one
    // result type so that describe_failure can word either.
    base::Result<http::Response> head = stream ? base::Result<http::Response>(stream->head())
                                               : base::Result<http::Response>(base::fail(stream.error()));
    answer = {false, fmt::format("{}: {}", base, describe_failure(request, head))};
  }
  // Success and failure both end here. Each counted probe must send exactly once, since only send
  // lowers the sender count.
  channel->send(std::move(answer));
}

}  // namespace

// Lists the bases to probe: the artwork's host, then the track's own base, then the fixed ones.
// Duplicates are dropped, so a track found through a fixed base lists that base once.
std::vector<std::string> audius_stream_candidates(const OnlineTrack& track) {
  std::vector<std::string> candidates;
  if (auto artwork = artwork_api_base(track.artwork_url)) candidates.push_back(std::move(*artwork));
  auto add = [&](std::string_view base) {
    if (std::find(candidates.begin(), candidates.end(), base) == candidates.end()) candidates.emplace_back(base);
  };
  if (acceptable_api_base(track.api_base)) add(track.api_base);
  for (std::string_view base : kAudiusApiBases) add(base);
  return candidates;
}

base::Result<std::string> resolve_audius_stream(AudiusClient& client, const OnlineTrack& track) {
  // A poisoned memory is passed by: no lookup and no store.
  if (auto memory = client.stream_urls.lock()) {
    if (auto hit = (*memory)->find(track.provider_id); hit != (*memory)->end()) {
      // A stored time later than the current reading would give a negative age; it is raised to
      // zero, and the entry counts as fresh.
      const auto age = std::max(client.clock.monotonic() - hit->second.at, SteadyClock::duration::zero());
      if (age < kStreamUrlLifetime) return hit->second.url;
    }
  }

  const std::vector<std::string> candidates = audius_stream_candidates(track);
  // Shared with the probes, because a slow one may still send after this function has returned.
  auto channel = std::make_shared<ProbeChannel>();
  std::vector<std::string> failures;
  for (const std::string& base : candidates) {
    {
      std::lock_guard lock(channel->mutex);
      // Counted before the thread starts. Otherwise a quick probe could lower the unsigned count
      // from zero and wrap it round.
      ++channel->senders;
    }
    auto thread = base::spawn_thread("audius-probe", base::kDefaultStack,
                                     [base, id = track.provider_id, http_client = client.client,
                                      limit = client.timings.probe, channel] {
                                       probe_audius_stream(base, id, http_client, limit, channel);
                                     });
    if (thread) {
      // Probes end by themselves once their request completes or times out.
      thread->detach();
    } else {
      // A probe that cannot start answers at once with why.
      channel->send({false, fmt::format("{}: {}", base, thread.error())});
    }
  }

  // There is one answer per candidate at most, so this many waits are enough. The time limit
  // applies to each wait, not to the loop as a whole.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::unique_lock lock(channel->mutex);
    const bool ready = channel->arrived.wait_for(lock, client.timings.probe_wait, [&] {
      return !channel->answers.empty() || channel->senders == 0;
    });
    // Ready with an empty queue means all senders are done and their answers used up; not ready
    // means the wait ran out. Either way no further waiting helps.
    if (!ready || channel->answers.empty()) {
      failures.push_back(fmt::format("stream resolution timed out: {}",
                                     ready ? "channel is empty and sending half is closed"
                                           : "timed out waiting on channel"));
      break;
    }
    ProbeAnswer answer = std::move(channel->answers.front());
    channel->answers.pop_front();
    // Released before the address memory is locked, so the two locks are not held together and
    // other probes can send meanwhile.
    lock.unlock();
    if (answer.found) {
      if (auto memory = client.stream_urls.lock()) {
        // One reading serves both as the entry's time and as the moment from which expiry is
        // judged.
        const auto now = client.clock.monotonic();
        remember_bounded(**memory, track.provider_id, StreamUrl{answer.text, now}, now, kStreamUrlLifetime,
                         [](const StreamUrl& s) { return s.at; });
      }
      return answer.text;
    }
    // A failed probe does not end the resolution; its reason is kept and the next answer is
    // awaited.
    failures.push_back(std::move(answer.text));
  }
  return base::fail(fmt::format("failed to resolve Audius stream: {}", streaming_parts::join(failures, " | ")));
}

}  // namespace desktop
