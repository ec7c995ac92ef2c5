// The scoped workers of one search: every started worker ends before the
// search's frame does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "catalogue/parallel.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;

TEST(RunInParallel, ResultsInJobOrderAndAFailedJobGivesNothing) {
  std::vector<std::function<int()>> jobs = {
      [] { return 1; },
      []() -> int { throw std::runtime_error("job failed"); },
      [] { return 3; },
  };
  auto results = run_in_parallel<int>("test-parallel", std::move(jobs));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], 1);
  EXPECT_FALSE(results[1]);
  EXPECT_EQ(results[2], 3);
}

TEST(RunInParallel, AThrowFromMeanwhileWaitsForEveryWorker) {
  std::atomic<int> finished = 0;
  std::vector<std::function<int()>> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.emplace_back([&finished, i] {
      std::this_thread::sleep_for(100ms);
      ++finished;
      return i;
    });
  }
  EXPECT_THROW(run_in_parallel<int>("test-parallel", std::move(jobs), [] { throw std::runtime_error("meanwhile"); }),
               std::runtime_error);
  // A worker left running would write into the unwound frame (ASan sees it).
  EXPECT_EQ(finished.load(), 4);
}

}  // namespace
}  // namespace desktop
