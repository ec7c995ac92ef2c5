#include "platform/shell/data_lock.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace platform::shell {

namespace fs = std::filesystem;

namespace {

// The start waits in the lock itself, so it takes it the moment the last
// shared holder lets go; meanwhile it looks, at first after a few ms and then
// ever less often, whether another program took the lock first, and now and
// then says for whom it waits.
constexpr auto kFirstLook = std::chrono::milliseconds(5);
constexpr auto kLastLook = std::chrono::seconds(1);
// Looks come and go within microseconds; a share held longer than this is
// named in the log, and named again each time the wait has doubled.
constexpr auto kNamedAfter = std::chrono::seconds(1);
constexpr auto kNamedAtMost = std::chrono::seconds(64);

// The killed program's ipc.json names its port and token; whoever binds that
// port now must not be sent them by a client that finds the lock taken.
// Called while no program can hold the lock, so the file is nobody's.
base::Result<void> remove_channel_file(const fs::path& data_dir) {
  const auto file = data_dir / kIpcFileName;
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return base::fail(fmt::format("cannot remove the stale {}: {}", file.string(), base::os_error_text(errno)));
  }
  return base::ok();
}

std::string process_name(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

struct Holder {
  std::string pid;
  bool exclusive = false;
};

// The processes the system lists as holding `file` locked (not those waiting
// for it); none when it cannot tell.
std::optional<std::vector<Holder>> holders_listed(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const std::string id = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  std::vector<Holder> found;
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  READ 1234 08:01:5678 0 EOF"; waiters carry "->".
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind;
    if (kind == "->") continue;
    fields >> mode >> access >> pid >> where;
    if (where == id) found.push_back({pid, access == "WRITE"});
  }
  return found;
}

// The holders as "pid 12 (flock)", or a plain description when none is listed.
std::string holders_of(const fs::path& file) {
  std::string all;
  for (const Holder& holder : holders_listed(file).value_or(std::vector<Holder>())) {
    const auto name = process_name(holder.pid);
    if (!all.empty()) all += ", ";
    all += name.empty() ? "pid " + holder.pid : fmt::format("pid {} ({})", holder.pid, name);
  }
  return all.empty() ? "another process" : all;
}

// Whether another process holds the lock for its own; unknown without the
// system's list of locks.
std::optional<bool> held_by_another(const fs::path& file) {
  auto holders = holders_listed(file);
  if (!holders) return std::nullopt;
  const std::string ours = std::to_string(::getpid());
  return std::any_of(holders->begin(), holders->end(),
                     [&](const Holder& h) { return h.exclusive && h.pid != ours; });
}

// The lock taken on a thread of its own, which may wait behind another
// program for good: the start then leaves it behind.
struct LockWait {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<base::Result<base::ExclusiveFileLock>> taken;
  bool left = false;
};

using Taken = base::Result<std::optional<base::ExclusiveFileLock>>;

Taken wait_out_shared_holders(const fs::path& data_dir, const fs::path& file) {
  auto wait = std::make_shared<LockWait>();
  auto waiter = base::spawn_thread("data-lock-wait", 64 * 1024, [wait, file] {
    auto taken = base::ExclusiveFileLock::acquire(file);
    std::lock_guard lock(wait->mutex);
    if (wait->left) return;  // dropped here, and the lock with it
    wait->taken.emplace(std::move(taken));
    wait->done.notify_all();
  });
  if (!waiter) return base::fail(std::move(waiter.error()));
  waiter->detach();

  const auto since = std::chrono::steady_clock::now();
  auto look = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstLook);
  auto named_every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kNamedAfter);
  auto next_named = since + named_every;
  std::unique_lock lock(wait->mutex);
  for (;;) {
    if (wait->done.wait_for(lock, look, [&] { return wait->taken.has_value(); })) {
      auto taken = std::move(*wait->taken);
      lock.unlock();
      if (!taken) return base::fail(std::move(taken.error()));
      // Held now: whatever ipc.json is there was left by a program that
      // ended, and goes before any client can read it.
      if (auto cleared = remove_channel_file(data_dir); !cleared) return base::fail(std::move(cleared.error()));
      return std::optional<base::ExclusiveFileLock>(std::move(*taken));
    }
    lock.unlock();
    // Another start may have taken it first when the share ended.
    if (held_by_another(file).value_or(false)) {
      lock.lock();
      if (wait->taken) continue;
      wait->left = true;
      return std::optional<base::ExclusiveFileLock>();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_named) {
      base::log("[shell] ", "waiting for {}: held shared by {}; no program holds it", file.string(),
                holders_of(file));
      // After 1, 2, 4, … s of waiting, then once a minute or so.
      named_every = std::min<std::chrono::steady_clock::duration>(named_every * 2, kNamedAtMost);
      next_named = named_every < kNamedAtMost ? since + named_every : now + named_every;
    }
    look = std::min<std::chrono::steady_clock::duration>(look * 2, kLastLook);
    lock.lock();
  }
}

}  // namespace

base::Result<std::optional<base::ExclusiveFileLock>> take_data_dir_lock(const fs::path& data_dir) {
  using Refusal = base::ExclusiveFileLock::Refusal;
  const auto file = data_dir / kDataLockFile;
  auto taken = base::ExclusiveFileLock::try_take(file, [&] { return remove_channel_file(data_dir); });
  if (!taken) return base::fail(std::move(taken.error()));
  if (auto* lock = std::get_if<base::ExclusiveFileLock>(&*taken)) {
    return std::optional<base::ExclusiveFileLock>(std::move(*lock));
  }
  // Only an exclusive holder is another program.
  if (std::get<Refusal>(*taken) == Refusal::Holder) return std::optional<base::ExclusiveFileLock>();
  // Shared holders are clients looking, or someone else's script: no program
  // runs, so the start waits for them.
  return wait_out_shared_holders(data_dir, file);
}

}  // namespace platform::shell
