#include "platform/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.hpp"
#include "base/thread.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// Generous bound for things that should happen at once; only a broken pool
// gets near it.
constexpr auto kPatience = 30s;

// Tasks park here until the test opens the gate; the gate counts who arrived
// and the most that were inside at once.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    ++inside_;
    peak_ = std::max(peak_, inside_);
    changed_.notify_all();
    changed_.wait_for(lock, kPatience, [&] { return open_; });
    --inside_;
  }
  bool wait_for_arrivals(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return arrived_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  int peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int inside_ = 0;
  int peak_ = 0;
  bool open_ = false;
};

// Captures what reaches the panic hook while a test runs.
class PanicCapture {
 public:
  PanicCapture() : previous_(base::take_panic_hook()) {
    base::set_panic_hook([this](const base::PanicInfo& info) {
      std::lock_guard lock(mutex_);
      seen_.push_back(info);
    });
  }
  ~PanicCapture() { base::set_panic_hook(previous_); }
  std::vector<base::PanicInfo> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  base::PanicHook previous_;
  std::mutex mutex_;
  std::vector<base::PanicInfo> seen_;
};

TEST(Runtime, PassesResultsBack) {
  Runtime rt;
  EXPECT_EQ(rt.spawn_blocking([] { return 42; }).wait(), 42);

  auto owned = rt.spawn_blocking([] { return std::make_unique<std::string>("moved"); }).wait();
  ASSERT_TRUE(owned);
  EXPECT_EQ(**owned, "moved");

  int touched = 0;
  EXPECT_TRUE(rt.spawn_blocking([&] { touched = 1; }).wait());
  EXPECT_EQ(touched, 1);

  // A body's own error is its value, not a task failure.
  auto inner = rt.spawn_blocking([]() -> base::Result<int> { return base::fail("Ничего не найдено"); })
                   .wait();
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->error(), "Ничего не найдено");

  auto name = rt.spawn_blocking([] { return base::current_thread_name(); }).wait();
  EXPECT_THAT(*name, StartsWith("blocking-"));
  auto async_name = rt.spawn([] { return base::current_thread_name(); }).wait();
  EXPECT_THAT(*async_name, StartsWith("async-"));

  EXPECT_EQ(default_runtime().spawn_blocking([] { return 7; }).wait(), 7);
  EXPECT_EQ(&default_runtime(), &default_runtime());
}

TEST(Runtime, AFinishedTaskAnswersAtOnceOnTheCallersThread) {
  auto task = platform::Task<int>::finished(5);
  EXPECT_TRUE(task.is_finished());
  std::string answered_on;
  task.then([&](base::Result<int> value) {
    EXPECT_EQ(value, 5);
    answered_on = base::current_thread_name();
  });
  EXPECT_EQ(answered_on, base::current_thread_name());
  EXPECT_EQ(platform::Task<int>::finished(base::fail("no")).wait().error(), "no");
}

TEST(Runtime, TaskIdsAreDistinctAndNameTheTask) {
  Runtime rt;
  auto a = rt.spawn_blocking([] {});
  auto b = rt.spawn([] {});
  EXPECT_NE(a.id(), b.id());
  EXPECT_GT(a.id(), 0u);
  a.wait();
  b.wait();
}

TEST(Runtime, APanicBecomesTheFailureDescriptionAndThePoolLivesOn) {
  PanicCapture capture;
  Runtime rt(RuntimeOptions{.async_threads = 1, .max_blocking_threads = 1});

  const struct {
    std::function<int()> body;
    std::string expected;  // after "task {id} "
  } cases[] = {
      {[]() -> int { base::panic("boom"); }, "panicked with message \"boom\""},
      {[]() -> int { base::panic("say \"hi\"\n\\ \x01 \xC2\x85 \xC3\xA9 'q'"); },
       "panicked with message \"say \\\"hi\\\"\\n\\\\ \\u{1} \\u{85} \xC3\xA9 'q'\""},
      {[]() -> int { base::panic_without_message(); }, "panicked"},
      {[]() -> int { throw std::runtime_error("std error"); }, "panicked with message \"std error\""},
      {[]() -> int { throw 5; }, "panicked"},
  };
  for (const auto& c : cases) {
    auto task = rt.spawn_blocking(c.body);
    const TaskId id = task.id();
    auto result = task.wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "task " + std::to_string(id) + " " + c.expected);
  }

  // Each panic also went to the panic hook, from the pool's thread.
  auto seen = capture.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].message, "boom");
  EXPECT_THAT(seen[0].thread_name, StartsWith("blocking-"));

  // The only pool thread survived all of that.
  EXPECT_EQ(rt.spawn_blocking([] { return 1; }).wait(), 1);
  EXPECT_EQ(rt.blocking_threads(), 1u);
}

TEST(Runtime, BlockingPoolGrowsBeyondTheProcessorsWhileTasksBlock) {
  Runtime rt;
  const int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) * 2 + 4;
  Gate gate;
  std::vector<Task<void>> tasks;
  for (int i = 0; i < n; ++i) tasks.push_back(rt.spawn_blocking([&] { gate.enter(); }));
  // All of them are blocked at once, each on its own thread.
  EXPECT_TRUE(gate.wait_for_arrivals(n));
  EXPECT_EQ(gate.peak(), n);
  EXPECT_GE(rt.blocking_threads(), static_cast<std::size_t>(n));
  gate.open();
  for (auto& t : tasks) EXPECT_TRUE(t.wait());
}

TEST(Runtime, BlockingPoolKeepsToItsBound) {
  Runtime rt(RuntimeOptions{.max_blocking_threads = 3});
  Gate gate;
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(rt.spawn_blocking([&] { gate.enter(); }));
  ASSERT_TRUE(gate.wait_for_arrivals(3));
  // Threads are started as tasks are handed over, so the count is final by
  // now; and however late a fourth task might have started beside the three,
  // the peak counts it.
  EXPECT_EQ(rt.blocking_threads(), 3u);
  gate.open();
  for (auto& t : tasks) EXPECT_TRUE(t.wait());
  EXPECT_EQ(gate.arrived(), 8);
  EXPECT_EQ(gate.peak(), 3);
}

TEST(Runtime, IdleBlockingThreadsExpire) {
  Runtime rt(RuntimeOptions{.blocking_keep_alive = 20ms});
  rt.spawn_blocking([] {}).wait();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (rt.blocking_threads() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(rt.blocking_threads(), 0u);
  // A later task starts a fresh thread.
  EXPECT_EQ(rt.spawn_blocking([] { return 3; }).wait(), 3);
}

TEST(Runtime, ShutdownCancelsWaitingTasksAndLetsRunningOnesFinish) {
  Runtime rt(RuntimeOptions{.max_blocking_threads = 1});
  Gate gate;
  auto running = rt.spawn_blocking([&] {
    gate.enter();
    return 1;
  });
  ASSERT_TRUE(gate.wait_for_arrivals(1));
  auto queued = rt.spawn_blocking([] { return 2; });
  const TaskId queued_id = queued.id();

  rt.shutdown();
  auto cancelled = queued.wait();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "task " + std::to_string(queued_id) + " was cancelled");

  auto late = rt.spawn_blocking([] { return 3; });
  const TaskId late_id = late.id();
  EXPECT_EQ(late.wait().error(), "task " + std::to_string(late_id) + " was cancelled");

  gate.open();
  EXPECT_EQ(running.wait(), 1);
}

TEST(Runtime, AsyncBodyContinuesWithoutHoldingItsThread) {
  // One async thread: if a body held it while its blocking work ran, the
  // second body could not start before the first one's work finished.
  PanicCapture capture;
  Runtime rt(RuntimeOptions{.async_threads = 1});
  Gate gate;
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> replies;
  auto reply = [&](std::string text) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(text));
    done.notify_all();
  };

  rt.spawn([&] {
    rt.spawn_blocking([&] {
        gate.enter();
        return std::string("slow");
      }).then([&](base::Result<std::string> r) { reply(r.value_or("failed")); });
  });
  ASSERT_TRUE(gate.wait_for_arrivals(1));
  rt.spawn([&] {
    rt.spawn_blocking([]() -> int { base::panic("bad"); }).then([&](base::Result<int> r) {
      reply("player task failed: " + r.error());
    });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, kPatience, [&] { return replies.size() == 1; }));
    EXPECT_THAT(replies[0], ::testing::MatchesRegex(
                                "player task failed: task [0-9]+ panicked with message \"bad\""));
  }
  gate.open();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, kPatience, [&] { return replies.size() == 2; }));
  EXPECT_EQ(replies[1], "slow");

  // A task that has already ended hands its result over at once.
  auto finished = rt.spawn_blocking([] { return 5; });
  while (!finished.is_finished()) std::this_thread::yield();
  int got = 0;
  finished.then([&](base::Result<int> r) { got = *r; });
  EXPECT_EQ(got, 5);
}

}  // namespace
}  // namespace platform
