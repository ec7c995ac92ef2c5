#pragma once
// A peer command run once an iteration, its process start included.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

extern char** environ;

namespace bench {

// argv ends with nullptr; argv[0] is looked up on PATH.
inline void run_tool_each_iteration(benchmark::State& state, const char* const* argv) {
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      state.SkipWithError((std::string(argv[0]) + " is not installed").c_str());
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

}  // namespace bench
