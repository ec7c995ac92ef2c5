#pragma once
// The embedding models of the process: one slot behind the models' lock,
// loaded once from the `models/clap` folder, never unloaded; after a failed
// load no load is tried again.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/lock.hpp"
#include "clap_embed/models.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/paths.hpp"

namespace desktop {

struct ModelsSlot {
  std::optional<clap_embed::ClapModels> models;
  bool load_failed = false;
};
using ModelsLock = base::Mutex<ModelsSlot>;

// The process-wide models' lock. Every use of the models happens under it;
// its poisoning is ignored by every user.
ModelsLock& models_lock();

inline constexpr const char* kOrtLibraryVariable = "ORT_DYLIB_PATH";

// Where the models and the runtime library are looked for.
struct ModelsLocation {
  std::filesystem::path folder;
  // A path, or a bare name for the system's library search.
  std::string runtime_library;
};

// The folder: `workspace_root`/models/clap when that is an existing folder
// (only developer builds pass a workspace root), else `resource_dir`/models/clap
// (whether or not it exists), else the workspace's, else none (empty: no
// models). The runtime library: ORT_DYLIB_PATH when set,
// the bare library name when it is set but empty, else the library file in
// that folder. The variable is only read, never set.
ModelsLocation locate_clap_models(const std::optional<std::filesystem::path>& workspace_root,
                                  const base::Result<std::filesystem::path>& resource_dir,
                                  const platform::shell::EnvLookup& env = platform::shell::process_env);

using RuntimeLoader =
    std::function<clap_embed::ClapResult<std::shared_ptr<clap_embed::InferenceRuntime>>(const std::string&)>;

// Caller holds the models' lock. The loaded models, or null: after a failed
// load, and now when the folder has no audio model (no line) or the runtime,
// a model or the tokenizer cannot be loaded (one "[vibe] CLAP model failed to
// load: …" line); both failures are final.
clap_embed::ClapModels* load_clap_models_from(ModelsSlot& slot, const ModelsLocation& where,
                                              const RuntimeLoader& load_runtime = clap_embed::load_onnx_runtime);

// The same at the program's own location.
clap_embed::ClapModels* load_clap_models(const platform::shell::AppHandle& app, ModelsSlot& slot);

// The start-up warm-up: waits for the models' lock and loads the models;
// returns at once, touching no file, when they are loaded or turned off.
void warm_clap_models(const platform::shell::AppHandle& app, ModelsLock& lock = models_lock());

}  // namespace desktop
