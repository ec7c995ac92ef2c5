#pragma once
// The player commands of the front end: one music command, the player's
// state, progress and catalog, the speed, and the queue. Each sends one
// engine request from the blocking pool and answers with what the engine
// returns.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_engine/command.hpp"
#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "base/result.hpp"
#include "base/uuid.hpp"
#include "desktop/app/state.hpp"
#include "desktop/core/blocking_task.hpp"
#include "platform/runtime.hpp"

namespace desktop {

platform::Task<base::Result<audio_engine::VoiceContext>> run_command(AppState& state,
                                                                     audio_engine::MusicCommand command,
                                                                     std::optional<base::Uuid> command_id);

platform::Task<base::Result<audio_engine::PlayerStateView>> get_state(AppState& state);
// Null when nothing is current.
platform::Task<base::Result<std::optional<audio_engine::PlaybackProgress>>> get_progress(AppState& state);
// get_state's and get_progress's replies from what the engine last
// published, when that is current; for the command channel's own thread.
std::optional<std::string> quick_answer(std::string_view name, const platform::shell::AppHandle& app);
// Limited to 0.5..3.0 before it is sent.
platform::Task<base::Result<void>> set_speed(AppState& state, float speed);
platform::Task<base::Result<std::vector<audio_engine::Track>>> get_library(AppState& state);

platform::Task<base::Result<audio_engine::QueueState>> get_queue(AppState& state);
platform::Task<base::Result<audio_engine::QueueState>> queue_remove(AppState& state, base::Uuid id);
platform::Task<base::Result<audio_engine::QueueState>> queue_move(AppState& state, std::uint64_t from,
                                                                  std::uint64_t to);
platform::Task<base::Result<audio_engine::QueueState>> queue_jump(AppState& state, base::Uuid id);

}  // namespace desktop
