#pragma once
// Gives back the free pages that the fixed thresholds (platform/memory.hpp)
// leave inside the heaps after a burst of large replies: the few small
// chunks each thread keeps cached for its next allocations sit above its
// heap's free memory, so the heap's top never comes free on its own.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace platform::detail {

// Any thread, any time, even inside other locks: the pages go back on a
// thread of its own once no large block has been freed for a second (pages
// given back in the middle of a burst are only taken again), whether or not
// sound plays. The trim takes each heap's lock in turn; under the fixed
// thresholds a heap holds a few large free chunks by then, so no lock is
// held for long, where a heap full of holes held its lock for tens of ms.
// The output's device thread never calls the heap, and the mixer that
// feeds it keeps 85 ms of sound ahead of it.
void large_block_freed();

// The waiting behind large_block_freed, with its parts given, so that a test
// can watch it.
class MemoryReturn {
 public:
  struct Parts {
    std::function<void()> trim;
    std::chrono::steady_clock::duration quiet;
  };
  explicit MemoryReturn(Parts parts) : parts_(std::move(parts)) {}

  void freed();
  // Waits for and does the returns until the process ends.
  [[noreturn]] void loop();

 private:
  using Clock = std::chrono::steady_clock;
  Parts parts_;
  std::mutex mutex_;  // taken last, inside any other lock
  std::condition_variable changed_;
  // When the last large block was freed, while pages are due back.
  std::optional<Clock::time_point> last_free_;
};

}  // namespace platform::detail
