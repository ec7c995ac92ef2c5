/*
 * Turns a playback source that lives on the network into an opened sample source with its total
 * length, if known. It branches on the kind of source, lets the matching opener do the work and
 * wraps the result behind a common pointer. The two HTTP kinds run their blocking work on the
 * shared runtime and carry a redirect rule; live sources use neither.
 */
#include "audio_engine/backend/network.hpp"

#include <exception>
#include <functional>

#include "audio_engine/backend/http_buffered.hpp"
#include "audio_engine/backend/http_stream.hpp"
#include "audio_engine/live.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace audio_engine {

namespace {

std::function<bool(const platform::Url&)> redirect_rule(RedirectRule rule) {
  switch (rule) {
    case RedirectRule::PublicHttps: return platform::http::is_public_https;
    case RedirectRule::AnyWeb: break;
  }
  return nullptr;  // the client's own: any http or https address
}

}  // namespace

struct StreamingRuntime {
  platform::Runtime runtime;
};

base::Result<std::shared_ptr<StreamingRuntime>> start_streaming_runtime() {
  try {
    // Constructing the runtime may throw; the catch turns that into an ordinary error result, so
    // callers need no handler for standard exceptions.
    return std::make_shared<StreamingRuntime>();
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

std::expected<OpenedSource, BackendError> open_network_source(const PlaybackSource& source,
                                                              StreamingRuntime& streaming) {
  auto failed = [](const std::string& location, std::string message) {
    return std::unexpected(BackendError{BackendError::StreamOpenFailed{location, std::move(message)}});
  };
  if (const auto* s = source.get_if<PlaybackSource::HttpUrl>()) {
    DownloadSettings settings;
    settings.redirect_allowed = redirect_rule(s->redirects);
    auto decoder = open_http_stream_source(s->url, streaming.runtime, settings);
    // The HTTP openers already return a BackendError with the address in it, so it passes through
    // unchanged.
    if (!decoder) return std::unexpected(std::move(decoder.error()));
    // Read before the decoder is moved into the result below; inside the braces the move would
    // come first.
    auto total = decoder->total_duration();
    return OpenedSource{std::make_unique<StreamDecoder>(std::move(*decoder)), total};
  }
  if (const auto* s = source.get_if<PlaybackSource::HttpBuffered>()) {
    BufferedHttpSettings settings;
    settings.fetch.redirect_allowed = redirect_rule(s->redirects);
    auto source = open_http_buffered_source(s->url, streaming.runtime, settings);
    if (!source) return std::unexpected(std::move(source.error()));
    auto total = source->total_duration();
    return OpenedSource{std::make_unique<BufferedSource>(std::move(*source)), total};
  }
  if (const auto* s = source.get_if<PlaybackSource::Live>()) {
    auto decoder = open_live_source(s->url);
    if (!decoder) return failed(s->url, decoder.error());
    // A live source has no end to measure, so its length is always none.
    return OpenedSource{std::make_unique<PacketDecoder>(std::move(*decoder)), std::nullopt};
  }
  // Reached for any other kind of source, which has no address to report here.
  return failed("", "not a network source");
}

}  // namespace audio_engine
