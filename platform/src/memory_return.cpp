#include "memory_return.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace platform::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kQuiet = std::chrono::seconds(1);

struct Returns {
  std::mutex mutex;  // taken last, inside any other lock
  std::condition_variable changed;
  // When the last large block was freed, while pages are due back.
  std::optional<Clock::time_point> last_free;

  [[noreturn]] void loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return last_free.has_value(); });
      const auto due = *last_free + kQuiet;
      if (Clock::now() < due) {
        // A later free has moved the due time on: look again then.
        changed.wait_until(lock, due);
        continue;
      }
      last_free.reset();
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
  }
};

// One for the process, as the heaps are; it lives as long as the process (a
// thread that waits for ever, so nothing may end it before exit).
Returns* returns() {
  static Returns* const started = []() -> Returns* {
    auto* state = new Returns;
    auto thread = base::spawn_thread("memory-return", 128 * 1024, [state] { state->loop(); });
    if (!thread) {
      base::log("[shell] ", "freed memory stays with the program: {}", thread.error());
      delete state;
      return nullptr;
    }
    thread->detach();
    return state;
  }();
  return started;
}

}  // namespace

void large_block_freed() {
  Returns* state = returns();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  const bool idle = !state->last_free;
  state->last_free = Clock::now();
  if (idle) state->changed.notify_one();
}

}  // namespace platform::detail
