#pragma once
// The shell's locks that are taken inside one another, each with a rank. A
// thread may take a lock only while every lock it already holds has a lower
// rank, so that no two threads can ever wait for each other:
//
//   Events (the list of subscribers)
//     -> Subscriber (one reader's waiting lines; its wake-up runs inside it)
//       -> Server (the command server's connections, replies and streams)
//         -> libmicrohttpd's own locks (resuming a connection)
//
// Builds with checks (all but Release) end the process at the first lock
// taken out of order, naming both, instead of deadlocking some day under load.
#include <condition_variable>
#include <mutex>

namespace platform::shell::detail {

enum class LockRank : unsigned { Events = 1, Subscriber = 2, Server = 3 };

#ifdef CORVASH_LOCK_ORDER_CHECKS
inline constexpr bool kLockOrderChecked = true;
#else
inline constexpr bool kLockOrderChecked = false;
#endif

// Checks and records that this thread takes / leaves a lock of `rank`.
void lock_order_taking(LockRank rank);
void lock_order_left(LockRank rank);

// A mutex of one rank; BasicLockable, so std::lock_guard, std::unique_lock
// and std::condition_variable_any work with it.
template <LockRank Rank>
class RankedMutex {
 public:
  void lock() {
    if constexpr (kLockOrderChecked) lock_order_taking(Rank);
    mutex_.lock();
  }
  void unlock() {
    mutex_.unlock();
    if constexpr (kLockOrderChecked) lock_order_left(Rank);
  }

 private:
  std::mutex mutex_;
};

}  // namespace platform::shell::detail
