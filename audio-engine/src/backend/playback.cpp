/*
 * Turns a playback source into a sink on the output's mixer, and queues a following file on the
 * sink in use. Opening works on a new, paused sink and puts it into the AudioBackend only once the
 * source is open, so a failed open leaves the previous sink and its durations in place. A queued
 * file shares an atomic state with the backend: whichever comes first, its first sample or a
 * withdrawal, settles whether it plays.
 */
#include "audio_engine/backend/playback.hpp"

#include <utility>

#include "audio_engine/backend/decode.hpp"
#include "audio_engine/buffered.hpp"
#include "base/file.hpp"

namespace audio_engine {
namespace {

std::unexpected<BackendError> backend_failure(auto variant) { return std::unexpected(BackendError{std::move(variant)}); }

// The BufferedFile path a source is opened as; none for a deferred source
// that has no file yet and for the network kinds.
std::optional<std::filesystem::path> file_to_open(const PlaybackSource& source) {
  if (const auto* f = source.get_if<PlaybackSource::LocalFile>()) return f->path;
  if (const auto* f = source.get_if<PlaybackSource::BufferedFile>()) return f->path;
  if (const auto* d = source.get_if<PlaybackSource::Deferred>()) return d->cached_path;
  return std::nullopt;
}

// Decoded ahead on a thread of its own; when that thread cannot start, the
// whole file is decoded in memory instead.
std::expected<OpenedSource, BackendError> open_file(const std::filesystem::path& path) {
  auto hint = file_extension_hint(path);
  if (auto buffered = spawn_decoder_thread(path, hint)) {
    // Read before the move below empties `buffered`.
    auto total = buffered->total_duration();
    return OpenedSource{std::make_unique<BufferedSource>(std::move(*buffered)), total};
  }
  auto bytes = base::read_file(path);
  // An unreadable file ends as OpenFailed; bytes that were read but do not decode end as
  // StreamOpenFailed.
  if (!bytes) return backend_failure(BackendError::OpenFailed{path.string(), bytes.error()});
  auto decoded = decode_memory_to_buffer(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), hint);
  if (!decoded) return backend_failure(BackendError::StreamOpenFailed{path.string(), decoded.error()});
  auto source = std::make_unique<DecodedBufferSource>(std::move(*decoded));
  auto total = source->total_duration();
  return OpenedSource{std::move(source), total};
}

}  // namespace

std::optional<float> LinedUpSource::next_sample() {
  if (!started_) {
    int expected = Waiting;
    // On failure the exchange puts the state it found into `expected`. It has to be the strong
    // form: a spurious failure would leave Waiting there, and the source would play while a
    // withdrawal could still succeed.
    if (!control_->compare_exchange_strong(expected, Started) && expected == Withdrawn) return std::nullopt;
    started_ = true;
  }
  return inner_->next_sample();
}

// True when the source will not play, also on a repeated call; false once its first sample has
// been asked for.
bool withdraw_lined_up(const LinedUpSource::Control& control) {
  int expected = LinedUpSource::Waiting;
  return control->compare_exchange_strong(expected, LinedUpSource::Withdrawn) || expected == LinedUpSource::Withdrawn;
}

AudioBackend::AudioBackend(OutputStream stream, std::shared_ptr<StreamingRuntime> streaming)
    : output_stream(std::move(stream)), runtime(std::move(streaming)), mixer_handle(output_stream.mixer_handle()) {}

std::optional<OutputProgress> output_progress(const AudioBackend& output) {
  if (!output.sink) return std::nullopt;
  return OutputProgress{sink_position(*output.sink), output.total_duration};
}

std::expected<void, BackendError> open_playback_source(AudioBackend& output, PlaybackSource source) {
  auto path = file_to_open(source);
  // A network source has no path either, but goes on to open_network_source below.
  if (!path && source.get_if<PlaybackSource::Deferred>()) return backend_failure(BackendError::NoTrackLoaded{});

  auto sink = new_sink(output.mixer_handle);
  if (!sink) return backend_failure(BackendError::NoOutputDevice{"NoDevice"});
  // Nothing of the new source may sound before the caller unpauses it, nor
  // at a wrong volume or speed.
  sink_pause(*sink);
  sink_set_volume(*sink, output.volume);
  sink_set_speed(*sink, output.speed);

  std::expected<OpenedSource, BackendError> opened =
      path ? open_file(*path) : open_network_source(source, *output.runtime);
  if (!opened) return std::unexpected(std::move(opened.error()));
  sink_append(*sink, std::move(opened->source));

  output.sink = std::move(*sink);
  // Whatever had a path is recorded as a BufferedFile, so a Deferred source with a cached file is
  // no longer deferred here.
  output.current_source = path ? PlaybackSource{PlaybackSource::BufferedFile{*path}} : std::move(source);
  output.total_duration = opened->total_duration;
  // These described a file queued on the sink just replaced.
  output.next_duration.reset();
  output.next_control.reset();
  return {};
}

// Needs a sink and a decoder thread; unlike open_file it does not fall back to decoding in memory.
// On false the output is unchanged.
bool line_up_file(AudioBackend& output, const std::filesystem::path& path) {
  if (!output.sink) return false;
  auto buffered = spawn_decoder_thread(path, file_extension_hint(path));
  if (!buffered) return false;
  auto total = buffered->total_duration();
  // Shared, because the sink takes the source itself and a withdrawal still needs to reach its
  // state.
  auto control = std::make_shared<std::atomic<int>>(LinedUpSource::Waiting);
  sink_append(*output.sink,
              std::make_unique<LinedUpSource>(std::make_unique<BufferedSource>(std::move(*buffered)), control));
  output.next_duration = total;
  output.next_control = std::move(control);
  return true;
}

}  // namespace audio_engine
