#include "platform/shell/data_lock.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace platform::shell {

namespace fs = std::filesystem;

namespace {

// Looks come and go within microseconds; a share held longer than this is
// named in the log.
constexpr auto kLookWait = std::chrono::milliseconds(1);
constexpr auto kNamedAfter = std::chrono::seconds(1);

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

// The processes the system lists as holding `file` locked, as
// "pid 12 (flock)", or a plain description when it lists none.
std::string holders_of(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return "another process";
  const std::string id = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::ifstream locks("/proc/locks");
  std::vector<std::string> found;
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  READ 1234 08:01:5678 0 EOF"; waiters carry "->".
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind;
    if (kind == "->") continue;
    fields >> mode >> access >> pid >> where;
    if (where != id) continue;
    const auto name = process_name(pid);
    found.push_back(name.empty() ? "pid " + pid : fmt::format("pid {} ({})", pid, name));
  }
  if (found.empty()) return "another process";
  std::string all = found.front();
  for (std::size_t i = 1; i < found.size(); ++i) all += ", " + found[i];
  return all;
}

}  // namespace

base::Result<std::optional<base::ExclusiveFileLock>> take_data_dir_lock(const fs::path& data_dir) {
  using Refusal = base::ExclusiveFileLock::Refusal;
  const auto file = data_dir / kDataLockFile;
  const auto since = std::chrono::steady_clock::now();
  bool named = false;
  for (;;) {
    auto taken = base::ExclusiveFileLock::try_take(file, [&] { return remove_channel_file(data_dir); });
    if (!taken) return base::fail(std::move(taken.error()));
    if (auto* lock = std::get_if<base::ExclusiveFileLock>(&*taken)) {
      return std::optional<base::ExclusiveFileLock>(std::move(*lock));
    }
    // Only an exclusive holder is another program.
    if (std::get<Refusal>(*taken) == Refusal::Holder) return std::optional<base::ExclusiveFileLock>();
    // Shared holders are clients looking, or someone else's script: no
    // program runs, so the start waits for them, and says for whom once the
    // wait is longer than a look.
    if (!named && std::chrono::steady_clock::now() - since >= kNamedAfter) {
      named = true;
      base::log("[shell] ", "waiting for {}: held shared by {}; no program holds it", file.string(),
                holders_of(file));
    }
    std::this_thread::sleep_for(kLookWait);
  }
}

}  // namespace platform::shell
