#pragma once
// The network sources as the opener sees them: streamed HTTP, whole-body
// HTTP and live radio. Their state (the streaming runtime) is built once
// when the output opens.
#include <expected>
#include <memory>
#include <optional>

#include "audio_engine/errors.hpp"
#include "audio_engine/source.hpp"
#include "audio_engine/track.hpp"
#include "base/result.hpp"

namespace audio_engine {

struct StreamingRuntime;

// The engine's own runtime for downloads; its failure text follows
// "starting streaming runtime: ".
base::Result<std::shared_ptr<StreamingRuntime>> start_streaming_runtime();

struct OpenedSource {
  std::unique_ptr<SampleSource> source;
  std::optional<Duration> total_duration;
};

// An `HttpUrl`, `HttpBuffered` or `Live` source, ready to be appended to a
// sink. Errors are `StreamOpenFailed` with the address.
std::expected<OpenedSource, BackendError> open_network_source(const PlaybackSource& source,
                                                              StreamingRuntime& runtime);

}  // namespace audio_engine
