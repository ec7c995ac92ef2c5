#include "desktop/taste/clap_models.hpp"

#include "base/log.hpp"
#include "desktop/core/components.hpp"

namespace desktop {

namespace fs = std::filesystem;

ModelsLock& models_lock() {
  static auto* lock = new ModelsLock();
  return *lock;
}

ModelsLocation locate_clap_models(const std::optional<fs::path>& workspace_root,
                                  const base::Result<fs::path>& resource_dir, const platform::shell::EnvLookup& env) {
  const fs::path sub = fs::path("models") / "clap";
  ModelsLocation where;
  std::error_code ec;
  if (workspace_root && fs::is_directory(*workspace_root / sub, ec)) where.folder = *workspace_root / sub;
  else if (resource_dir) where.folder = *resource_dir / sub;
  else if (workspace_root) where.folder = *workspace_root / sub;
  // Else no folder at all: a relative one would load native code from
  // wherever the program was started.

  // Read here and passed on, never written back into the environment:
  // setting it from a worker thread would race with every other reader.
  if (auto set = env(kOrtLibraryVariable)) where.runtime_library = set->empty() ? clap_embed::kOnnxRuntimeLibrary : *set;
  else if (!where.folder.empty()) where.runtime_library = (where.folder / clap_embed::kOnnxRuntimeLibrary).string();
  return where;
}

clap_embed::ClapModels* load_clap_models_from(ModelsSlot& slot, const ModelsLocation& where,
                                              const RuntimeLoader& load_runtime) {
  if (slot.load_failed) return nullptr;
  if (slot.models) return &*slot.models;

  std::error_code ec;
  const auto audio = where.folder / clap_embed::kAudioModelFile;
  if (where.folder.empty() || !fs::exists(audio, ec) || fs::is_directory(audio, ec)) {
    slot.load_failed = true;
    return nullptr;
  }
  auto runtime = load_runtime(where.runtime_library);
  auto models = runtime ? clap_embed::open_clap_models(where.folder, **runtime)
                        : clap_embed::ClapResult<clap_embed::ClapModels>(std::unexpected(runtime.error()));
  if (!models) {
    base::log("[vibe] ", "CLAP model failed to load: {}", models.error().text());
    slot.load_failed = true;
    return nullptr;
  }
  slot.models.emplace(std::move(*models));
  return &*slot.models;
}

clap_embed::ClapModels* load_clap_models(const platform::shell::AppHandle& app, ModelsSlot& slot) {
  if (slot.load_failed) return nullptr;
  if (slot.models) return &*slot.models;
  // Native code is loaded from the models folder, so the source tree is looked
  // at only in a developer build; others load only what lies beside the program.
  return load_clap_models_from(slot, locate_clap_models(resolve_workspace_root(), app.resource_dir()));
}

void warm_clap_models(const platform::shell::AppHandle& app, ModelsLock& lock) {
  auto held = lock.lock_ignoring_poison();
  (void)load_clap_models(app, *held);
}

}  // namespace desktop
