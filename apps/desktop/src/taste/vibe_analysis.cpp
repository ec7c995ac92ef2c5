#include "desktop/taste/vibe_analysis.hpp"

#include <cmath>
#include <thread>

#include "audio_engine/buffered.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "clap_embed/prompts.hpp"

namespace desktop {

namespace {

bool all_finite(const audio_engine::VibeProfile& v, const std::vector<float>& embedding) {
  if (!std::isfinite(v.energy) || !std::isfinite(v.darkness) || !std::isfinite(v.vocal_probability)) return false;
  for (float x : embedding)
    if (!std::isfinite(x)) return false;
  return true;
}

VibeAnalysis program_analysis(const platform::shell::AppHandle& app) {
  return VibeAnalysis{
      .store = [app] { return load_vibe_store(app); },
      .models = &models_lock(),
      .load_models = [app](ModelsSlot& slot) { return load_clap_models(app, slot); },
      .clock = &base::system_clock(),
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
}

// Whether the models are loaded, when the lock is free to tell at once. Only
// for a caller that may not load them: none loaded (or a failed load) means
// no analysis, so the file need not be decoded at all.
bool models_known_absent(ModelsLock& models) {
  auto held = models.try_lock_ignoring_poison();
  return held && !(*held)->models;
}

}  // namespace

std::optional<std::vector<float>> decode_analysed_audio(const std::filesystem::path& path) {
  auto samples = audio_engine::decode_file_to_samples(path, kAnalysedSeconds, kAnalysisRate);
  if (!samples) return std::nullopt;
  return std::move(*samples);
}

std::optional<audio_engine::VibeProfile> analyze_vibe_with(const VibeAnalysis& with, std::string_view key,
                                                           const std::filesystem::path& path, bool may_load) {
  try {
    VibeStore* store = with.store();
    if (!store) return std::nullopt;
    if (auto stored = store->analysed_vibe(key)) return stored;

    // A folder import without models would only decode to give up after.
    if (!may_load && models_known_absent(*with.models)) return std::nullopt;

    // Decoded outside both locks, so analyses decode in parallel.
    auto samples = with.decode(path);
    if (!samples || samples->empty()) return std::nullopt;

    std::optional<ModelsLock::Guard> held;
    if (may_load) {
      held.emplace(with.models->lock_ignoring_poison());
    } else {
      const auto first_try = with.clock->monotonic();
      for (;;) {
        if (auto got = with.models->try_lock_ignoring_poison()) {
          held.emplace(std::move(*got));
          break;
        }
        if (with.clock->monotonic() - first_try >= kModelsWait) return std::nullopt;
        with.sleep(kModelsRetry);
      }
      // This caller never starts a load.
      if (!(*held)->models && !(*held)->load_failed) return std::nullopt;
    }

    clap_embed::ClapModels* models = with.load_models(**held);
    if (!models) return std::nullopt;
    auto embedding = clap_embed::embed_audio(*models, *samples);
    auto vibe = embedding ? clap_embed::vibe_from_embedding(*models, *embedding)
                          : clap_embed::ClapResult<audio_engine::VibeProfile>(std::unexpected(embedding.error()));
    held.reset();

    if (!vibe) {
      base::log("[vibe] ", "scoring failed for {}: {}", key, vibe.error().text());
      return std::nullopt;
    }
    // Neither file has a form for such a value; storing one would make the
    // next start refuse vibes.json.
    if (!all_finite(*vibe, *embedding)) {
      base::log("[vibe] ", "scoring failed for {}: {}", key, "the models gave a value that is not a finite number");
      return std::nullopt;
    }

    float sum = 0.0f;
    for (float x : *embedding) sum += x * x;
    if (sum > 0.0f) {
      const float norm = std::sqrt(sum);
      for (float& x : *embedding) x /= norm;
    }

    store = with.store();
    if (!store) return std::nullopt;
    store->store_vibe_result(std::string(key), *vibe, *embedding);
    return *vibe;
  } catch (...) {
    base::log("[vibe] ", "analysis of {} panicked; skipped", key);
    return std::nullopt;
  }
}

std::optional<audio_engine::VibeProfile> analyze_vibe(const platform::shell::AppHandle& app, std::string_view key,
                                                      const std::filesystem::path& path, bool may_load) {
  return analyze_vibe_with(program_analysis(app), key, path, may_load);
}

void run_vibe_analysis_jobs(const std::vector<VibeJob>& jobs, const std::function<void(const VibeJob&)>& analyze,
                            const std::function<void(std::chrono::milliseconds)>& sleep) {
  for (const auto& job : jobs) {
    analyze(job);
    // Leaves the models' lock free for a waiting folder import.
    sleep(kJobPause);
  }
}

void spawn_vibe_analysis(const platform::shell::AppHandle& app, std::vector<VibeJob> jobs) {
  if (jobs.empty()) return;
  auto thread = base::spawn_thread("vibe-analysis", base::kDefaultStack, [app, jobs = std::move(jobs)] {
    run_vibe_analysis_jobs(
        jobs, [&app](const VibeJob& job) { (void)analyze_vibe(app, job.key, job.path, true); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  });
  if (!thread) {
    base::log("[vibe] ", "could not start the analysis thread: {}", thread.error());
    return;
  }
  thread->detach();
}

}  // namespace desktop
