/*
 * Turns the shell's player commands into requests to the audio engine. The functions that return a
 * Task copy the engine handle out of AppState into a closure and hand it to run_player_task, so
 * the request is made inside that task and its answer comes back through the Task. The queue
 * functions differ only in the operation they build and share one helper. quick_answer stands
 * apart: it reads the state the engine has published, with no request and no task.
 */
#include "desktop/app/commands.hpp"

#include <algorithm>

namespace desktop {

namespace ae = audio_engine;

namespace {

// The closure is mutable because op is moved out of it into the request, so it is good for one run
// only.
platform::Task<base::Result<ae::QueueState>> queue_request(AppState& state, ae::QueueOp op) {
  return run_player_task(
      [engine = state.engine, op = std::move(op)]() mutable { return ae::request_queue_op(*engine, std::move(op)); });
}

}  // namespace

platform::Task<base::Result<ae::VoiceContext>> run_command(AppState& state, ae::MusicCommand command,
                                                           std::optional<base::Uuid> command_id) {
  return run_player_task(
      [engine = state.engine, command = std::move(command), command_id]() mutable -> base::Result<ae::VoiceContext> {
        // A command without an id goes as a plain request. One with an id goes as RunCommandOnce,
        // which carries the id beside the command.
        if (!command_id) return ae::request_run_command(*engine, std::move(command));
        return ae::request_engine<ae::VoiceContext>(*engine, [&](ae::ReplySender<ae::VoiceContext> reply) {
          return ae::msg::RunCommandOnce{std::move(reply), *command_id, std::move(command)};
        });
      },
      kPlayerCommandTaskFailed);
}

platform::Task<base::Result<ae::PlayerStateView>> get_state(AppState& state) {
  return run_player_task([engine = state.engine] { return ae::request_player_state(*engine); });
}

platform::Task<base::Result<std::optional<ae::PlaybackProgress>>> get_progress(AppState& state) {
  return run_player_task([engine = state.engine] {
    return ae::request_engine<std::optional<ae::PlaybackProgress>>(
        *engine, [](auto reply) { return ae::msg::GetProgress{std::move(reply)}; });
  });
}

std::optional<std::string> quick_answer(std::string_view name, const platform::shell::AppHandle& app) {
  // Both take no arguments, so the body is never read, as on their usual way.
  const bool state_asked = name == "get_state";
  // nullopt is no error here or below: it only says that there is no quick answer, and the call
  // has to go through its task.
  if (!state_asked && name != "get_progress") return std::nullopt;
  auto state = app.try_state<AppState>();
  if (!state || !state->engine) return std::nullopt;
  auto published = ae::published_state(*state->engine);
  if (!published) return std::nullopt;
  if (state_asked) return ae::published_state_json(*published);
  return base::json::to_string(ae::published_progress(*published));
}

platform::Task<base::Result<void>> set_speed(AppState& state, float speed) {
  // A speed out of range is moved to the nearest limit, not refused: 5.0 is sent as 3.0 and 0.1 as
  // 0.5.
  float limited = std::clamp(speed, 0.5f, 3.0f);
  return run_player_task([engine = state.engine, limited] {
    return ae::request_engine<void>(*engine,
                                    [&](ae::ReplySender<void> reply) { return ae::msg::SetSpeed{std::move(reply), limited}; });
  });
}

platform::Task<base::Result<std::vector<ae::Track>>> get_library(AppState& state) {
  return run_player_task([engine = state.engine] {
    return ae::request_engine<std::vector<ae::Track>>(*engine,
                                                      [](auto reply) { return ae::msg::GetLibrary{std::move(reply)}; });
  });
}

platform::Task<base::Result<ae::QueueState>> get_queue(AppState& state) {
  return queue_request(state, ae::QueueOp{ae::QueueOp::Get{}});
}

platform::Task<base::Result<ae::QueueState>> queue_remove(AppState& state, base::Uuid id) {
  return queue_request(state, ae::QueueOp{ae::QueueOp::Remove{id}});
}

platform::Task<base::Result<ae::QueueState>> queue_move(AppState& state, std::uint64_t from, std::uint64_t to) {
  return queue_request(state, ae::QueueOp{ae::QueueOp::Move{static_cast<std::size_t>(from), static_cast<std::size_t>(to)}});
}

platform::Task<base::Result<ae::QueueState>> queue_jump(AppState& state, base::Uuid id) {
  return queue_request(state, ae::QueueOp{ae::QueueOp::Jump{id}});
}

}  // namespace desktop
