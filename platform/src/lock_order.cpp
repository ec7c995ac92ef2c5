#include "lock_order.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"

namespace platform::shell::detail {

namespace {

// The ranks this thread holds, one bit each.
thread_local unsigned held_ranks = 0;

unsigned bit(LockRank rank) { return 1u << static_cast<unsigned>(rank); }

}  // namespace

void lock_order_taking(LockRank rank) {
  // Any held rank at or above this one is a lock taken out of order.
  const unsigned above = held_ranks & ~(bit(rank) - 1);
  if (above != 0) {
    unsigned highest = 0;
    for (unsigned r = 0; r < 32; ++r) {
      if (above & (1u << r)) highest = r;
    }
    base::log("[shell] ", "lock order broken: rank {} taken while rank {} is held", static_cast<unsigned>(rank),
              highest);
    std::fflush(nullptr);
    std::abort();
  }
  held_ranks |= bit(rank);
}

void lock_order_left(LockRank rank) { held_ranks &= ~bit(rank); }

}  // namespace platform::shell::detail
