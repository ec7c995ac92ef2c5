#pragma once
// Errors of the audio output and of opening sources, with the texts that the
// engine's replies carry.
#include <string>
#include <variant>

namespace audio_engine {

struct BackendError {
  struct NoOutputDevice {
    std::string text;
  };
  struct OpenFailed {
    std::string path;  // display form
    std::string error;
  };
  struct NoTrackLoaded {};
  struct SeekUnsupported {};
  struct StreamOpenFailed {
    std::string location;  // URL text, or a path in its display form
    std::string message;
  };

  std::variant<NoOutputDevice, OpenFailed, NoTrackLoaded, SeekUnsupported, StreamOpenFailed> value;
};

// "no audio output device available: {}", "failed to open/decode {}: {}",
// "no track is loaded", "seek is not supported by this backend for the current
// source", "failed to open audio stream {}: {}".
std::string format_backend_error(const BackendError& error);

}  // namespace audio_engine
