#pragma once
// Gives the heap's free pages back to the system after a burst of large
// frees. glibc keeps what large work freed inside its heaps (and raises its
// threshold for mapping large blocks apart), so without this the program
// stayed near its peak long after a burst of heavy replies had ended.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace platform::detail {

// Any thread, any time, even inside other locks: the pages go back on a
// thread of its own once no large block has been freed for a second, and
// only while no sound plays. Trimming walks every heap under that heap's lock
// (up to a second and a half on a large heap), and the page faults and
// allocations of the threads that feed the sound and answer the channel wait
// behind it; pages given back in the middle of a burst are only taken again.
void large_block_freed();

// Whether an output device is open: the engine keeps one only while sound
// plays, and closes it when it falls silent.
bool sound_playing();

// The waiting behind large_block_freed, with its parts given, so that a test
// can watch it.
class MemoryReturn {
 public:
  struct Parts {
    std::function<void()> trim;
    std::function<bool()> playing;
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
