#pragma once
// One track's vibe analysis: the first 8 s of its audio file through the
// log-mel front end and the audio model, the vibe read off the embedding with
// the text prompts, both stored in the vibe store. And the background jobs
// that analyse the tracks a caller is about to play.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/track.hpp"
#include "base/clock.hpp"
#include "desktop/taste/clap_models.hpp"
#include "desktop/taste/vibe_store.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

inline constexpr float kAnalysedSeconds = 8.0f;
inline constexpr std::uint32_t kAnalysisRate = 48000;
// How long an analysis that may not load the models waits for their lock.
inline constexpr std::chrono::milliseconds kModelsWait{1500};
inline constexpr std::chrono::milliseconds kModelsRetry{20};

// The track's vibe, or none; failures are never reported to the caller (some
// write a "[vibe] " line). A key with both a vibe and an embedding stored is
// answered from the store without opening the file. `may_load` true: wait for
// the models' lock and load the models when needed (the background jobs).
// False: try the lock for at most 1.5 s and use the models only when they are
// loaded already (the folder import); when the models' lock is free and no
// models are loaded, it answers none before it decodes anything.
std::optional<audio_engine::VibeProfile> analyze_vibe(const platform::shell::AppHandle& app, std::string_view key,
                                                      const std::filesystem::path& path, bool may_load);

// The samples an analysis looks at: at most 8 s, mono, 48 kHz.
std::optional<std::vector<float>> decode_analysed_audio(const std::filesystem::path& path);

// What an analysis works with; the program's own by default, tests give theirs.
struct VibeAnalysis {
  std::function<VibeStore*()> store;
  ModelsLock* models = &models_lock();
  std::function<clap_embed::ClapModels*(ModelsSlot&)> load_models;
  const base::Clock* clock = &base::system_clock();
  std::function<void(std::chrono::milliseconds)> sleep;
  // The first 8 s of the file, mono at 48 kHz; nothing when it cannot be decoded.
  std::function<std::optional<std::vector<float>>(const std::filesystem::path&)> decode = decode_analysed_audio;
};

std::optional<audio_engine::VibeProfile> analyze_vibe_with(const VibeAnalysis& with, std::string_view key,
                                                           const std::filesystem::path& path, bool may_load);

// One track to analyse: its key and its audio file.
struct VibeJob {
  std::string key;
  std::filesystem::path path;
  friend bool operator==(const VibeJob&, const VibeJob&) = default;
};

inline constexpr std::chrono::milliseconds kJobPause{100};

// Returns at once. An empty list starts nothing; otherwise one background
// thread of its own analyses the jobs in order (models loaded when needed),
// pausing 100 ms after each.
void spawn_vibe_analysis(const platform::shell::AppHandle& app, std::vector<VibeJob> jobs);

// The jobs thread's body: `analyze` each job in order, `sleep` after each.
void run_vibe_analysis_jobs(const std::vector<VibeJob>& jobs, const std::function<void(const VibeJob&)>& analyze,
                            const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace desktop
