#pragma once
// Plays from the offline copies: a list of them by key from a chosen position,
// one copy, and the taste-ordered endless run over them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "base/result.hpp"
#include "desktop/app/state.hpp"
#include "desktop/taste/library_keys.hpp"
#include "desktop/taste/library_runs.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

inline constexpr std::string_view kOfflinePlaybackTaskFailed = "offline playback task failed: ";
inline constexpr std::string_view kLibraryRunTaskFailed = "library run task failed: ";
inline constexpr std::string_view kNothingInLibrary = "в библиотеке нет треков";

// The blocking part of an offline play: the keys played from `start` under
// `generation`, then the context marked bounded and complete. The marking is
// guarded by the generation: once a newer request has taken one, it would
// land on that request's context, so it is dropped.
base::Result<audio_engine::VoiceContext> play_offline_keys(const platform::shell::AppHandle& app,
                                                           const audio_engine::EngineHandle& engine,
                                                           const std::vector<std::string>& keys, std::size_t start,
                                                           std::uint64_t generation,
                                                           const LibraryKeyStores& stores = {});

// Ends every play run and announces a new request generation before the
// keys are looked at, so that even a refused list stops what played before.
platform::Task<base::Result<audio_engine::VoiceContext>> play_offline_list(const platform::shell::AppHandle& app,
                                                                           AppState& state,
                                                                           std::vector<std::string> keys,
                                                                           std::optional<std::uint64_t> start_index);
platform::Task<base::Result<audio_engine::VoiceContext>> play_offline(const platform::shell::AppHandle& app,
                                                                      AppState& state, std::string key);

// The program's library run: the taste pick over the process's own stores.
LibraryRunParts default_library_run_parts();

// The blocking part of a library run: the offline copies (all of them for no
// keys, else those whose key is among `keys`, in the offline list's order)
// handed to start_library_run. The offline list's error text, "в библиотеке
// нет треков" when nothing is picked, or the run's own answer.
base::Result<audio_engine::VoiceContext> play_library_run_body(
    const platform::shell::AppHandle& app, std::shared_ptr<const audio_engine::EngineHandle> engine,
    const std::vector<std::string>& keys, LibraryRunParts parts = default_library_run_parts());
platform::Task<base::Result<audio_engine::VoiceContext>> play_library_run(const platform::shell::AppHandle& app,
                                                                          AppState& state,
                                                                          std::vector<std::string> keys);

}  // namespace desktop
