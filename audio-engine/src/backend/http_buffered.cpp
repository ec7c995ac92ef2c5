#include "audio_engine/backend/http_buffered.hpp"

#include <thread>
#include <utility>
#include <vector>

#include "platform/http.hpp"
#include "platform/url.hpp"

namespace audio_engine {

namespace http = platform::http;
using http_errors::RequestError;

std::expected<std::string, RequestError> fetch_whole_body(std::string_view url, const FetchSettings& settings) {
  auto parsed = platform::Url::parse(url);
  if (!parsed) return std::unexpected(http_errors::builder_error(parsed.error()));
  const std::string& href = parsed->href();

  http::Client client(http::ClientOptions{
      .timeouts = {.connect = settings.connect_timeout, .total = settings.request_timeout}});
  http::Request request;
  request.url = href;
  request.range_start = 0;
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

std::expected<DecodedBuffer, BackendError> open_http_buffered_source(std::string_view url, platform::Runtime& runtime,
                                                                     const BufferedHttpSettings& settings) {
  auto failed = [&](std::string message) {
    return std::unexpected(BackendError{BackendError::StreamOpenFailed{std::string(url), std::move(message)}});
  };
  std::string owned(url);
  std::string body;
  for (int attempts = 0;; ++attempts) {
    auto task = runtime.spawn_blocking([owned, fetch = settings.fetch] { return fetch_whole_body(owned, fetch); });
    auto done = task.wait();
    if (!done) return failed(done.error());  // the runtime itself gave up on the task
    if (*done) {
      body = std::move(**done);
      break;
    }
    const RequestError& error = done->error();
    if (attempts >= 2 || error.kind == RequestError::Kind::Status) return failed(error.message());
    std::chrono::milliseconds pause{300 * (attempts + 1)};
    if (settings.sleep) {
      settings.sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }

  auto hint = buffered_url_hint(url);
  std::vector<std::uint8_t> bytes(body.begin(), body.end());
  body = {};
  auto decoded = decode_memory_to_buffer(std::move(bytes), hint);
  if (!decoded) return failed(decoded.error());
  return std::move(*decoded);
}

}  // namespace audio_engine
