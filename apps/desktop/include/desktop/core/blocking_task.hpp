#pragma once
// One body run on the runtime's blocking pool, a panic turned into an error:
// the form of every command and job that waits on the engine, the disk or the
// network.
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "platform/runtime.hpp"

namespace desktop {

inline constexpr std::string_view kPlayerTaskFailed = "player task failed: ";
inline constexpr std::string_view kPlayerCommandTaskFailed = "player command task failed: ";

// Runs `body` once on the blocking pool. A body that panics ends as the
// error `prefix` followed by the runtime's failure description; any other
// result is the body's own.
template <class F>
auto run_player_task(F body, std::string_view prefix = kPlayerTaskFailed) {
  using R = std::invoke_result_t<F&>;
  return platform::default_runtime().spawn_blocking([body = std::move(body), prefix]() mutable -> R {
    try {
      return body();
    } catch (...) {
      return base::fail(std::string(prefix) +
                        platform::detail::task_panicked(platform::detail::next_task_id(), std::current_exception()));
    }
  });
}

}  // namespace desktop
