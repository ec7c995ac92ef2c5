/*
 * Checks what the locks, the set-once slot and spawned threads do when work fails partway. The
 * lock tests throw while a guard is alive, so unwinding destroys it, then inspect the poison state
 * after the catch. The thread tests install a recording panic hook, join the worker before reading
 * the record, and put the previous hook back because it is shared across threads.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/lock.hpp"
#include "base/panic.hpp"
#include "base/thread.hpp"

namespace {

TEST(Mutex, GuardUnwoundByExceptionPoisonsTheLock) {
  base::Mutex<int> m(1);
  try {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 2;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.lock().has_value());
  // The 2 written before the throw is still there: poisoning makes lock() refuse but does not roll
  // the value back.
  EXPECT_EQ(*m.lock_ignoring_poison(), 2);
}

TEST(Mutex, TryLockFailsOnlyWhileAnotherHolderHasIt) {
  base::Mutex<int> m(1);
  {
    auto held = m.lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(m.try_lock_ignoring_poison().has_value());
  }
  try {
    auto g = m.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // The mutex is poisoned but free here, so this succeeds where the attempt under a live guard did
  // not.
  auto g = m.try_lock_ignoring_poison();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, 1);
}

TEST(RwLock, OnlyWritersPoison) {
  base::RwLock<int> l(0);
  try {
    auto r = l.read();
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(l.is_poisoned());
  try {
    auto w = l.write();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  // A failed writer shuts out readers as well as writers.
  EXPECT_FALSE(l.read().has_value());
  EXPECT_FALSE(l.write().has_value());
}

TEST(SetOnce, FirstValueWins) {
  base::SetOnce<int> slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_TRUE(slot.set(1));
  EXPECT_FALSE(slot.set(2));
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_EQ(*slot.get(), 1);
}

TEST(Thread, PanicIsReportedAndEndsOnlyThatThread) {
  std::vector<base::PanicInfo> seen;
  base::PanicHook previous = base::take_panic_hook();
  base::set_panic_hook([&](const base::PanicInfo& info) { seen.push_back(info); });
  base::Mutex<int> shared(0);
  auto t = base::spawn_thread("worker-1", 256 * 1024, [&] {
    // The guard must be alive at the panic, since that is what poisons shared.
    auto g = shared.lock();
    base::panic("worker gave up");
  });
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->join());
  // The hook captures seen by reference, so it must be replaced before seen goes out of scope.
  base::set_panic_hook(previous);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "worker gave up");
  EXPECT_EQ(seen[0].thread_name, "worker-1");
  EXPECT_NE(seen[0].location.file.find("lock_test.cpp"), std::string::npos);
  EXPECT_TRUE(shared.is_poisoned());

  auto ok = base::spawn_thread("worker-2", 0, [] {});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->join());
}

TEST(Thread, PanicWithoutMessageHasNoText) {
  std::optional<base::PanicInfo> seen;
  base::PanicHook previous = base::take_panic_hook();
  base::set_panic_hook([&](const base::PanicInfo& info) { seen = info; });
  auto t = base::spawn_thread("silent", 0, [] { base::panic_without_message(); });
  ASSERT_TRUE(t);
  t->join();
  base::set_panic_hook(previous);
  ASSERT_TRUE(seen);
  // An absent message is reported as an empty optional, not as empty text.
  EXPECT_FALSE(seen->message.has_value());
}

}  // namespace
