/*
 * Opens an HTTP address for playback while it is still downloading. The connection is made in a
 * blocking task on the runtime; once the answer's head is in and reports success, the open stream
 * goes to the download, whose reader feeds the decoder. Format hints come from the head, so they
 * are taken before the stream is moved away. Every failure on the way ends as a StreamOpenFailed
 * carrying the address.
 */
#include "audio_engine/backend/http_stream.hpp"

#include <fmt/format.h>

#include <utility>

#include "audio_engine/backend/format_hint.hpp"
#include "audio_engine/backend/http_buffered.hpp"
#include "audio_engine/backend/http_errors.hpp"
#include "base/text.hpp"
#include "platform/url.hpp"

namespace audio_engine {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;

namespace {

// Reads what an error answer says, within the deadline and the size limit.
std::string error_answer_text(http::Stream& stream, Clock::time_point deadline) {
  std::string status = http_errors::status_text(stream.head().status);
  std::string body;
  std::vector<char> buffer(16 * 1024);
  while (body.size() < kErrorBodyLimit) {
    auto now = Clock::now();
    if (now >= deadline) break;
    // Rounded up so that a remainder under a millisecond, say 0.4 ms, still waits 1 ms instead of
    // becoming a wait of zero.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // Capping each read by what is left of the limit keeps the body from ever passing
    // kErrorBodyLimit.
    std::size_t room = std::min(buffer.size(), kErrorBodyLimit - body.size());
    auto read = stream.read(std::span<char>(buffer.data(), room), wait);
    if (!read) return fmt::format("{}. Error decoding response: {}", status, read.error());
    // Anything but data ends the reading, and the text collected so far is still reported.
    if (read->kind != http::Stream::Read::Kind::Data) break;
    body.append(buffer.data(), read->size);
  }
  return fmt::format("{}: {}", status, base::text::from_utf8_lossy(body));
}

}  // namespace

base::Result<http::Stream> connect_http_stream(const http::Client& client, const std::string& url,
                                               std::function<bool(const platform::Url&)> redirect_allowed) {
  // Taken before the request is sent, so waiting for the head and reading an error answer's body
  // share one time budget. A slow head leaves less time for the body, possibly none, and the
  // message then has only the status.
  auto deadline = Clock::now() + kStreamHeadDeadline;
  http::Request request;
  request.url = url;
  request.redirect_allowed = std::move(redirect_allowed);
  request.timeouts = http::Timeouts{.connect = kStreamConnectTimeout, .head = kStreamHeadDeadline};
  auto stream = client.open_stream(request);
  if (!stream) {
    // The number in this text is written out and does not follow kStreamHeadDeadline.
    if (stream.error() == http::kHeadTimedOut) return base::fail("connection timed out after 5 seconds");
    return base::fail("Failed to fetch: " + stream.error());
  }
  if (!stream->head().is_success()) return base::fail(error_answer_text(*stream, deadline));
  return std::move(*stream);
}

std::expected<StreamDecoder, BackendError> open_http_stream_source(std::string_view url, platform::Runtime& runtime,
                                                                   const DownloadSettings& settings) {
  auto failed = [&](std::string message) {
    return std::unexpected(BackendError{BackendError::StreamOpenFailed{std::string(url), std::move(message)}});
  };
  auto parsed = platform::Url::parse(url);
  if (!parsed) return failed("invalid URL: " + parsed.error());

  // A client of its own for every open: nothing is shared between streams.
  http::Client client(http::ClientOptions{.timeouts = {.connect = kStreamConnectTimeout}});
  // The task captures copies of the client, address and redirect rule. The result has two layers:
  // the outer error means the task itself failed, the inner one that connecting did, and both must
  // be checked before the stream is used.
  auto connected = runtime
                       .spawn_blocking([client, href = parsed->href(), rule = settings.redirect_allowed] {
                         return connect_http_stream(client, href, rule);
                       })
                       .wait();
  if (!connected) return failed(connected.error());
  if (!*connected) return failed(connected->error());

  // The server's word on the body first, then the address's extension.
  std::optional<std::string> hint;
  if (auto type = (*connected)->head().headers.get("content-type")) {
    if (auto named = content_type_hint(*type)) hint.emplace(*named);
  }
  // Also covers a content type that is present but not in the table, such as
  // "application/octet-stream".
  if (!hint) hint = buffered_url_hint(parsed->href());

  // The stream is moved out here, so its head must not be read after this line. The same client
  // goes along with it.
  auto reader = start_stream_download(runtime, client, parsed->href(), std::move(**connected), settings);
  if (!reader) return failed(reader.error());

  // Reads the start of the stream, so this waits for the read-ahead.
  auto decoder = StreamDecoder::open(std::move(*reader), kMediaBufferSize, hint, Arrival::Download);
  if (!decoder) return failed("audio decoder rejected the stream: " + decoder.error());
  return std::move(*decoder);
}

}  // namespace audio_engine
