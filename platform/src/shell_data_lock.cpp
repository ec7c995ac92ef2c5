#include "platform/shell/data_lock.hpp"

#include <chrono>
#include <thread>

namespace platform::shell {

namespace {

// Looks come and go within microseconds.
constexpr int kLookWaits = 1000;
constexpr auto kLookWait = std::chrono::milliseconds(1);

}  // namespace

base::Result<std::optional<base::ExclusiveFileLock>> take_data_dir_lock(const std::filesystem::path& data_dir) {
  for (int wait = 0;; ++wait) {
    auto lock = base::ExclusiveFileLock::try_acquire(data_dir / kDataLockFile);
    // Only an exclusive holder is another program.
    if (!lock || lock->has_value() || wait == kLookWaits || data_dir_held(data_dir)) return lock;
    std::this_thread::sleep_for(kLookWait);
  }
}

}  // namespace platform::shell
