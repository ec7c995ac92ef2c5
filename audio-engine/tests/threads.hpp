#pragma once
// What this process's threads are doing, read from /proc: which threads of a
// name exist, how often they have woken (every wake-up is a context switch)
// and at which priority they run; and a bounded wait for something another
// thread brings about.
#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testkit/eventually.hpp"

namespace audio_engine::testing {

// Ids of the threads whose name starts with `prefix`.
inline std::vector<std::string> threads_named(std::string_view prefix) {
  std::vector<std::string> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name.starts_with(prefix)) ids.emplace_back(e->d_name);
    }
    closedir(dir);
  }
  return ids;
}

// Context switches of those threads so far.
inline std::uint64_t wakes_of(std::string_view prefix) {
  std::uint64_t total = 0;
  for (const auto& id : threads_named(prefix)) {
    std::ifstream status("/proc/self/task/" + id + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// The nice value of thread `id` (as threads_named gives it).
inline int nice_of(const std::string& id) { return getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(id))); }

using platform::testkit::eventually;

}  // namespace audio_engine::testing
