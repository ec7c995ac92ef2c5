#pragma once
// Recordings of the capture module beyond the capture thread's own stream:
// a fixed-length recording on a stream of its own (song identification),
// and voice WAV files that only this user can reach.
#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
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

// The lock file inside a held folder: locked for its holder's life, it holds
// the holder's process id.
inline constexpr std::string_view kHeldDirLock = "owner.lock";

// A private folder that shows while its program runs: kHeldDirLock inside
// stays locked (flock) as long as this object lives, and the kernel lets go
// of it when the program ends, however it ends. Destroying the object
// removes the folder.
class HeldTempDir {
 public:
  static base::Result<HeldTempDir> make(const std::filesystem::path& root);

  HeldTempDir(HeldTempDir&& other) noexcept;
  HeldTempDir& operator=(HeldTempDir&& other) noexcept;
  HeldTempDir(const HeldTempDir&) = delete;
  HeldTempDir& operator=(const HeldTempDir&) = delete;
  ~HeldTempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  HeldTempDir(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  void remove();
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

// Removes the private folders under `root` that this user's programs made
// and left behind: a folder counts only when it is this user's own, not a
// link, and its lock file holds a process id and is locked by nobody. A
// folder without that file (one being made this moment) is left alone.
void remove_abandoned_temp_dirs(const std::filesystem::path& root);

// write_voice_wav to a name that must be new (O_EXCL, no link followed), so
// a file or link planted under a guessable name is refused.
base::Result<void> write_new_voice_wav(const std::filesystem::path& path, std::span<const float> samples);

}  // namespace voice_core
