#include "memory_return.hpp"

#include <malloc.h>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "platform/memory.hpp"

namespace platform {

// A reply's text and an export's are mapped apart; the nodes of a document
// stay in the heaps, whose free tops go back past this.
constexpr int kMapApartFrom = 256 * 1024;
constexpr int kKeepFreeTop = 4 * 1024 * 1024;

void fix_heap_thresholds() {
  ::mallopt(M_MMAP_THRESHOLD, kMapApartFrom);
  ::mallopt(M_TRIM_THRESHOLD, kKeepFreeTop);
}

}  // namespace platform

namespace platform::detail {

void MemoryReturn::freed() {
  std::lock_guard lock(mutex_);
  const bool idle = !last_free_;
  last_free_ = Clock::now();
  if (idle) changed_.notify_one();
}

void MemoryReturn::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return last_free_.has_value(); });
    const auto due = *last_free_ + parts_.quiet;
    if (Clock::now() < due) {
      // A later free has moved the due time on: look again then.
      changed_.wait_until(lock, due);
      continue;
    }
    last_free_.reset();
    lock.unlock();
    parts_.trim();
    lock.lock();
  }
}

namespace {

// One for the process, as the heaps are; it lives as long as the process (a
// thread that waits for ever, so nothing may end it before exit).
MemoryReturn* returns() {
  static MemoryReturn* const started = []() -> MemoryReturn* {
    auto* state = new MemoryReturn({.trim = [] { ::malloc_trim(0); }, .quiet = std::chrono::seconds(1)});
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
  if (MemoryReturn* state = returns()) state->freed();
}

}  // namespace platform::detail
