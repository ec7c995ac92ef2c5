#pragma once
// Recordings of the capture module beyond the capture thread's own stream:
// a fixed-length recording on a stream of its own (song identification),
// and voice WAV files that only this user can reach.
#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "voice_core/capture.hpp"

namespace voice_core {

// `length` of the chosen microphone as mono 16 kHz samples. `sleep` stands
// in for the wait in tests.
CaptureResult<std::vector<float>> record_microphone(std::chrono::seconds length,
                                                    AudioInput& input = system_audio_input(),
                                                    const std::function<void(std::chrono::seconds)>& sleep = {});

// The system's temporary folder: the first of TMPDIR, TMP, TEMP and TEMPDIR
// that is set, when it names a folder, else /tmp. (The standard library's
// lookup throws for a folder that is gone.)
std::filesystem::path temp_root(const platform::shell::EnvLookup& env = platform::shell::process_env);

// A new folder only this user can enter (mkdtemp, 0700) under `root`.
base::Result<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& root);

// write_voice_wav to a name that must be new (O_EXCL, no link followed), so
// a file or link planted under a guessable name is refused.
base::Result<void> write_new_voice_wav(const std::filesystem::path& path, std::span<const float> samples);

}  // namespace voice_core
