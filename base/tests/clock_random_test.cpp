/*
 * Tests the clocks and random generators of the base library. The manual clock is checked for
 * exact arithmetic, including times before 1970, while the system clock can only be checked by
 * bracketing one reading between others. The random tests use fixed seeds, so their outcomes
 * repeat from run to run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ManualClock, AdvanceMovesBothClocksAndSetMovesOnlyTheWallClock) {
  base::ManualClock clock(1'700'000'000'500);
  const auto start = clock.monotonic();
  clock.advance(1500ms);
  EXPECT_EQ(clock.now_unix_ms(), 1'700'000'002'000);
  EXPECT_EQ(clock.now_unix_secs(), 1'700'000'002);
  EXPECT_EQ(clock.monotonic() - start, 1500ms);

  clock.set_unix_ms(-1);
  // Rounding goes down, not towards zero: -1 ms lies in second -1, where plain integer division
  // would give 0.
  EXPECT_EQ(clock.now_unix_secs(), -1);
  EXPECT_EQ(clock.monotonic() - start, 1500ms);
}

TEST(ManualClock, NanosecondsStayBelowTheMillisecondTheyBelongTo) {
  base::ManualClock clock;
  clock.set_unix_ns(1'700'000'000'123'456'789);
  EXPECT_EQ(clock.now_unix_ms(), 1'700'000'000'123);
  EXPECT_EQ(clock.now_unix_ns(), 1'700'000'000'123'456'789);
  clock.advance(2ms);
  // Advancing by whole milliseconds keeps the 456'789 ns below the millisecond.
  EXPECT_EQ(clock.now_unix_ns(), 1'700'000'000'125'456'789);
  clock.set_unix_ns(-1);
  EXPECT_EQ(clock.now_unix_ms(), -1);
  EXPECT_EQ(clock.now_unix_ns(), -1);
  clock.set_unix_ms(5);
  // Setting milliseconds clears the finer part left by the earlier nanosecond value.
  EXPECT_EQ(clock.now_unix_ns(), 5'000'000);
}

TEST(SystemClock, ReadsTheCurrentTime) {
  const base::Clock& clock = base::system_clock();
  const auto ms_before = clock.now_unix_ms();
  const auto secs = clock.now_unix_secs();
  const auto ns = clock.now_unix_ns();
  const auto ms_after = clock.now_unix_ms();
  // The readings are taken in order, so each must lie between its neighbours once cut to the same
  // unit; equality is allowed because they may fall in the same millisecond.
  EXPECT_LE(ms_before, ns / 1'000'000);
  EXPECT_LE(ns / 1'000'000, ms_after);
  EXPECT_GT(ms_before, 1'600'000'000'000);
  EXPECT_LE(ms_before / 1000, secs);
  EXPECT_LE(secs, ms_after / 1000);
  const auto first = clock.monotonic();
  EXPECT_LE(first, clock.monotonic());
}

TEST(SeededRandom, SameSeedSameSequence) {
  base::SeededRandom a(42), b(42), c(43);
  std::vector<std::uint64_t> xa, xb, xc;
  for (int i = 0; i < 8; ++i) {
    xa.push_back(a.next_u64());
    xb.push_back(b.next_u64());
    xc.push_back(c.next_u64());
  }
  EXPECT_EQ(xa, xb);
  EXPECT_NE(xa, xc);
}

// Counts how many bytes a generator was asked for, and hands out zeros first.
class CountingSource final : public base::Random {
 public:
  std::size_t asked = 0;
  std::uint8_t next = 0;
  void fill(std::span<std::uint8_t> out) override {
    asked += out.size();
    for (auto& b : out) b = next;
    // Only the first call yields zeros; later calls yield sevens, so a repeated draw succeeds.
    next = 7;
  }
};

TEST(SeededRandom, SeededFromASourceTakesThirtyTwoBytesAndNeverTheZeroState) {
  CountingSource source;
  base::SeededRandom random(source);
  // The all-zero first draw is refused and drawn again.
  EXPECT_EQ(source.asked, 64u);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 8; ++i) seen.insert(random.next_u64());
  EXPECT_GT(seen.size(), 1u);
}

TEST(Random, RangesStayInsideTheirBounds) {
  base::SeededRandom r(5);
  std::set<std::uint64_t> below;
  std::set<std::int64_t> between;
  // With 600 draws each of the few possible values turns up, which the exact set comparisons below
  // depend on.
  for (int i = 0; i < 600; ++i) {
    below.insert(r.below(3));
    between.insert(r.between(-2, 2));
    double u = r.uniform(0.000001, 1.0);
    EXPECT_GE(u, 0.000001);
    EXPECT_LT(u, 1.0);
  }
  EXPECT_EQ(below, (std::set<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(between, (std::set<std::int64_t>{-2, -1, 0, 1, 2}));
  EXPECT_EQ(r.below(0), 0u);
  EXPECT_EQ(r.between(7, 7), 7);
  const auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  // The full range holds 2^64 values, a count that wraps to 0 in 64 bits, so it is a case of its
  // own.
  auto full = r.between(lo, hi);
  EXPECT_TRUE(full >= lo && full <= hi);
}

TEST(Random, ShuffleIsAPermutationAndChooseHandlesEmpty) {
  base::SeededRandom r(9), again(9);
  std::array<int, 10> items{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto copy = items;
  r.shuffle(std::span<int>(items));
  again.shuffle(std::span<int>(copy));
  EXPECT_EQ(items, copy);
  // Sorting a copy shows that no item was lost or doubled, while `items` keeps its shuffled order
  // for the next check.
  auto sorted = items;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::array<int, 10>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_NE(items, sorted);

  std::vector<int> none;
  EXPECT_EQ(r.choose(std::span<int>(none)), nullptr);
  int* pick = r.choose(std::span<int>(items));
  // Stops the test on null, before the pointer is compared with the array bounds.
  ASSERT_NE(pick, nullptr);
  EXPECT_TRUE(pick >= items.data() && pick < items.data() + items.size());
}

}  // namespace
