// Stands in for the network sources while they are not part of the build:
// every HTTP and live source then fails to open with its address, and the
// engine goes on.
#if !__has_include("audio_engine/backend/http_stream.hpp") || !__has_include("audio_engine/live.hpp")
#include "audio_engine/backend/network.hpp"

namespace audio_engine {

struct StreamingRuntime {};

base::Result<std::shared_ptr<StreamingRuntime>> start_streaming_runtime() {
  return std::make_shared<StreamingRuntime>();
}

std::expected<OpenedSource, BackendError> open_network_source(const PlaybackSource& source, StreamingRuntime&) {
  std::string location;
  if (const auto* s = source.get_if<PlaybackSource::HttpUrl>()) location = s->url;
  if (const auto* s = source.get_if<PlaybackSource::HttpBuffered>()) location = s->url;
  if (const auto* s = source.get_if<PlaybackSource::Live>()) location = s->url;
  return std::unexpected(
      BackendError{BackendError::StreamOpenFailed{location, "network sources are not available in this build"}});
}

}  // namespace audio_engine
#endif
