#include "memory_return.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/memory.hpp"

namespace {

using namespace std::chrono_literals;
using platform::detail::MemoryReturn;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcHeap = false;
#else
constexpr bool kGlibcHeap = true;
#endif

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Touched and kept from the optimiser, which may drop an unused pair of
// malloc and free.
void* take(std::size_t size) {
  void* block = std::malloc(size);
  std::memset(block, 1, size);
  asm volatile("" : : "r"(block) : "memory");
  return block;
}

// As glibc counts them: blocks mapped apart, and the heaps' own memory.
std::size_t mapped_bytes() { return ::mallinfo2().hblkhd; }
std::size_t heap_bytes() { return ::mallinfo2().arena; }

// glibc's default raises its threshold to the size of a mapped block freed:
// after the first large reply every later one would stay in a heap.
TEST(HeapThresholds, ALargeBlockIsMappedApartAfterALargeOneWasFreed) {
  if (!kGlibcHeap) GTEST_SKIP() << "the sanitizer's own allocator";
  platform::fix_heap_thresholds();
  for (int reply = 0; reply < 3; ++reply) {
    const std::size_t before = mapped_bytes();
    void* block = take(8 * kMiB);
    EXPECT_GE(mapped_bytes(), before + 8 * kMiB) << "reply " << reply;
    std::free(block);
  }
}

// The work behind a large reply fills a worker's heap with blocks below the
// mapping threshold; once they are freed the heap gives back its free top,
// though a large block freed before had raised glibc's default threshold
// for that far above what the worker used.
TEST(HeapThresholds, AWorkerHeapGivesBackWhatItFreed) {
  if (!kGlibcHeap) GTEST_SKIP() << "the sanitizer's own allocator";
  platform::fix_heap_thresholds();
  std::free(take(16 * kMiB));
  const std::size_t before = heap_bytes();
  std::size_t grown = 0;
  std::thread([&] {
    std::vector<void*> blocks;
    for (std::size_t used = 0; used < 24 * kMiB; used += 64 * 1024) blocks.push_back(take(64 * 1024 - 64));
    grown = heap_bytes();
    for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) std::free(*block);
  }).join();
  ASSERT_GE(grown, before + 20 * kMiB) << "the blocks were not taken from a heap";
  EXPECT_LE(heap_bytes(), before + 8 * kMiB);
}

// A large block freed while the pages go back leaves pages of its own: it
// brings another trim, which a return that took it for the one running
// would lose until the next large reply.
TEST(MemoryReturn, AFreeDuringATrimBringsAnotherTrim) {
  struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    int trims = 0;
    bool first_may_end = false;
  };
  auto watch = std::make_shared<Watch>();
  // The loop never ends: the object and its thread live to the end of the process.
  auto* returns = new MemoryReturn({.trim =
                                        [watch] {
                                          std::unique_lock lock(watch->mutex);
                                          ++watch->trims;
                                          watch->changed.notify_all();
                                          watch->changed.wait(lock, [&] { return watch->first_may_end; });
                                        },
                                    .quiet = 5ms});
  std::thread([returns] { returns->loop(); }).detach();
  returns->freed();
  std::unique_lock lock(watch->mutex);
  ASSERT_TRUE(watch->changed.wait_for(lock, 60s, [&] { return watch->trims == 1; }));
  lock.unlock();
  returns->freed();  // while the first trim runs
  lock.lock();
  watch->first_may_end = true;
  watch->changed.notify_all();
  EXPECT_TRUE(watch->changed.wait_for(lock, 60s, [&] { return watch->trims == 2; }));
}

}  // namespace
