// The shell's lock ranks: taken in order they nest freely; out of order a
// checked build stops at once, naming both ranks.
#include <gtest/gtest.h>

#include <mutex>

#include "lock_order.hpp"

namespace platform::shell::detail {
namespace {

TEST(LockOrder, LocksTakenInRankOrderNestAndComeApartInAnyOrder) {
  RankedMutex<LockRank::Events> events;
  RankedMutex<LockRank::Subscriber> subscriber;
  RankedMutex<LockRank::Server> server;
  for (int round = 0; round < 2; ++round) {
    std::unique_lock a(events);
    std::unique_lock b(subscriber);
    std::unique_lock c(server);
    // Left early, out of nesting order: the ranks still held are what counts.
    b.unlock();
    a.unlock();
    c.unlock();
    std::lock_guard again(server);
  }
  // One rank on its own, after another was left.
  { std::lock_guard s(server); }
  { std::lock_guard e(events); }
}

TEST(LockOrderDeathTest, ALockTakenOutOfOrderStopsTheProgram) {
  if (!kLockOrderChecked) GTEST_SKIP() << "this build does not check the lock order";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RankedMutex<LockRank::Subscriber> subscriber;
  RankedMutex<LockRank::Server> server;
  EXPECT_DEATH(
      {
        std::lock_guard outer(server);
        std::lock_guard inner(subscriber);
      },
      "lock order broken: rank 2 taken while rank 3 is held");
  RankedMutex<LockRank::Server> other_server;
  EXPECT_DEATH(
      {
        std::lock_guard outer(server);
        std::lock_guard inner(other_server);
      },
      "lock order broken: rank 3 taken while rank 3 is held");
}

}  // namespace
}  // namespace platform::shell::detail
