#pragma once
// The start of a tied child (process_tied.cpp): forked on the one thread that
// forks them all, through the guard program where the system lets it run.
// spawn() in process.cpp prepares the launch and keeps what comes back.
#include <sys/types.h>

#include <expected>
#include <functional>

#include "base/fd.hpp"

namespace platform::process::detail {

// Everything a child needs at exec, made before fork, so that the child
// only calls async-signal-safe functions.
struct Launch {
  const char* program;
  char* const* argv;
  char* const* envp;
  int child_fds[3];  // -1: inherited
  const char* working_directory;
};

// Pipes are close-on-exec so that a child started at the same moment by
// another thread does not keep our ends open.
bool make_pipe(base::Fd& read_end, base::Fd& write_end);

// Runs `job` on the spawner thread and waits for it; false when the thread
// cannot be started.
bool run_on_spawner(const std::function<void()>& job);

// posix_spawn cannot set the parent-death signal, so tied children are
// forked, on the spawner thread. The child becomes the guard (tie/guard.c),
// which starts the tool in a group of its own (the guard stays outside it),
// ends that group with the program, and reaps the tool before it ends
// itself; where no guard can run, the child is the tool itself, and only the
// tool dies with the program.
struct TiedLaunch {
  pid_t child = -1;  // ours to reap: the guard, or the tool itself
  pid_t tool = -1;   // also the tool's process group
  bool pdeath_refused = false;
  bool guarded = false;
  // A guard's report pipe, open while its pin holds the tool's group.
  base::Fd pin_watch;
};

// On the spawner thread: the child's errno when it could not start.
std::expected<TiedLaunch, int> launch_tied(const Launch& l);

}  // namespace platform::process::detail
