#pragma once
// What the capture thread and the fixed-length recordings share: the chosen
// microphone's stream, and the WAV writer.
#include <filesystem>
#include <memory>
#include <span>

#include "base/result.hpp"
#include "voice_core/capture.hpp"

namespace voice_core::detail {

struct OpenStream {
  std::unique_ptr<AudioInput::Stream> stream;
  std::shared_ptr<SampleBuffer> buffer;
  InputConfig config;
};

// The chosen microphone's stream, started; `announce` logs which device.
CaptureResult<OpenStream> open_microphone(AudioInput& input, bool announce);

// 16 kHz mono 16-bit WAV; `exclusive`: the name must be new and no link is
// followed.
base::Result<void> write_wav_with(const std::filesystem::path& path, std::span<const float> samples, bool exclusive);

}  // namespace voice_core::detail
