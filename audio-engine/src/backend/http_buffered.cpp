/*
 * Plays an HTTP address by downloading the entire body first, then decoding it from memory. The
 * download runs as a blocking task on the runtime while the caller waits, and some failures are
 * tried again after a pause. The finished body is shared, read-only, between the decoder that
 * plays and, when the container states no length, a second one that only measures. The playing
 * decoder then moves to its own thread.
 */
#include "audio_engine/backend/http_buffered.hpp"

#include <thread>
#include <utility>
#include <vector>

#include "backend/ffmpeg.hpp"
#include "platform/http.hpp"
#include "platform/url.hpp"

namespace audio_engine {

namespace http = platform::http;
using http_errors::RequestError;

// Each stage that can fail maps to its own error kind, and the caller depends on that: a Status
// error ends its retries, the other kinds do not.
std::expected<std::string, RequestError> fetch_whole_body(std::string_view url, const FetchSettings& settings) {
  auto parsed = platform::Url::parse(url);
  if (!parsed) return std::unexpected(http_errors::builder_error(parsed.error()));
  const std::string& href = parsed->href();

  http::Client client(http::ClientOptions{
      .timeouts = {.connect = settings.connect_timeout, .total = settings.request_timeout}});
  http::Request request;
  request.url = href;
  request.range_start = 0;
  request.redirect_allowed = settings.redirect_allowed;
  auto stream = client.open_stream(request);
  if (!stream) return std::unexpected(http_errors::request_error(href, stream.error()));
  int status = stream->head().status;
  // The body of an error answer is never read: the status says it all.
  if (status >= 400 && status <= 599) return std::unexpected(http_errors::status_error(status, href));
  auto body = stream->read_to_end(settings.max_body_size);
  if (!body) return std::unexpected(http_errors::body_error(body.error()));
  return std::move(*body);
}

std::optional<std::string> buffered_url_hint(std::string_view url) {
  std::string_view before = url.substr(0, url.find_first_of("?#"));
  auto dot = before.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? before : before.substr(dot + 1);
  if (ext.size() >= 5) return std::nullopt;
  return std::string(ext);
}

namespace {

// The length of a body whose container does not state one, from its packets.
std::optional<Duration> measured_duration(const std::shared_ptr<const std::string>& bytes,
                                          const std::optional<std::string>& hint) {
  // Measuring reads to the end, so it uses a reader and decoder of its own over the same bytes;
  // the playing decoder keeps its place at the start.
  auto track = ffmpeg::TrackDecoder::open(std::make_unique<MemoryReader>(bytes), hint, kMediaBufferSize);
  if (!track) return std::nullopt;
  return (*track)->measure_duration();
}

}  // namespace

std::expected<BufferedSource, BackendError> open_http_buffered_source(std::string_view url, platform::Runtime& runtime,
                                                                      const BufferedHttpSettings& settings) {
  auto failed = [&](std::string message) {
    return std::unexpected(BackendError{BackendError::StreamOpenFailed{std::string(url), std::move(message)}});
  };
  std::string owned(url);
  std::string body;
  for (int attempts = 0;; ++attempts) {
    // The task holds copies of the address and the fetch settings, so it does not lean on this
    // frame's variables.
    auto task = runtime.spawn_blocking([owned, fetch = settings.fetch] { return fetch_whole_body(owned, fetch); });
    auto done = task.wait();
    if (!done) return failed(done.error());  // the runtime itself gave up on the task
    if (*done) {
      body = std::move(**done);
      break;
    }
    const RequestError& error = done->error();
    // At most three tries: the pauses are 300 ms after the first failure and 600 ms after the
    // second, and the third failure is final. An error status from the server is final at once.
    if (attempts >= 2 || error.kind == RequestError::Kind::Status) return failed(error.message());
    std::chrono::milliseconds pause{300 * (attempts + 1)};
    if (settings.sleep) {
      settings.sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }

  auto hint = buffered_url_hint(url);
  // The body stays compressed in memory and is decoded while it plays, so
  // memory follows the body's size, not the track's length.
  auto bytes = std::make_shared<const std::string>(std::move(body));
  auto decoder = open_packet_decoder(std::make_unique<MemoryReader>(bytes), hint, /*live=*/false, kMediaBufferSize);
  if (!decoder) return failed(decoder.error());
  std::optional<Duration> total = decoder->total_duration();
  // Only reached when the decoder knows no length, because it costs a pass over every packet. The
  // result may still be none.
  if (!total) total = measured_duration(bytes, hint);
  auto source = spawn_decoder_thread(std::move(*decoder), total);
  if (!source) return failed(source.error());
  return std::move(*source);
}

}  // namespace audio_engine
