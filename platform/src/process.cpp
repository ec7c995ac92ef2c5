#include "platform/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "process_tied.hpp"
#include "report.h"

extern char** environ;

namespace platform::process {

namespace detail {

bool make_pipe(base::Fd& read_end, base::Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = base::Fd(fds[0]);
  write_end = base::Fd(fds[1]);
  return true;
}

}  // namespace detail

namespace {

using detail::Launch;
using detail::make_pipe;
using detail::TiedLaunch;

using Clock = std::chrono::steady_clock;

using base::Fd;

SpawnError spawn_error(int error_number, std::string text) { return SpawnError{error_number, std::move(text)}; }

ExitStatus decode(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

// ---- Signals and reaping

// A pid is ours to signal only until we reap it; after that the number may
// be someone else's. Reaping and signalling a child therefore happen under
// one lock, which also guards the list of tied children.
struct ChildPids {
  pid_t waited;  // ours to reap: the guard, or the child itself
  pid_t tool;    // the child program's pid, also its process group
  bool guarded;
};

struct Children {
  std::mutex mutex;
  std::vector<ChildPids> tied;  // tied children not reaped yet
};

// Never destroyed: the exit handler may run after static destructors began.
Children& children() {
  static auto* registry = new Children;
  return *registry;
}

void remember_tied(ChildPids child) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(kill_all_tied_children); });
  auto& r = children();
  std::lock_guard lock(r.mutex);
  r.tied.push_back(child);
}

// Under children().mutex.
void forget_tied(pid_t waited) {
  auto& tied = children().tied;
  std::erase_if(tied, [&](const ChildPids& c) { return c.waited == waited; });
}

// Under children().mutex, for a child not reaped yet: 0 or the errno.
// `end_all` also reaches a child that left its group. A guarded tool's group
// is signalled through its guard: SIGTERM asks the guard to kill the tool
// and its group, any other signal is forwarded to the group.
int signal_child(const ChildPids& c, int signal, bool end_all) {
  if (!c.guarded) {
    const int error = ::kill(-c.tool, signal) == 0 ? 0 : errno;
    if (end_all) ::kill(c.waited, signal);
    return error;
  }
  if (end_all) return ::kill(c.waited, SIGTERM) == 0 ? 0 : errno;
  sigval value{};
  value.sival_int = signal;
  return ::sigqueue(c.waited, TIE_FORWARD_SIGNAL, value) == 0 ? 0 : errno;
}

// execvp's search, done before fork so that the child only calls
// async-signal-safe functions.
std::expected<std::string, int> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = (path && *path) ? path : "/usr/local/bin:/usr/bin:/bin";
  int error = ENOENT;
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat info {};
    if (::access(candidate.c_str(), X_OK) == 0 && ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode))
      return candidate;
    if (errno == EACCES) error = EACCES;
    if (colon == std::string_view::npos) break;
    dirs = dirs.substr(colon + 1);
  }
  return std::unexpected(error);
}

std::expected<pid_t, int> launch_spawned(const Launch& l) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (l.child_fds[i] >= 0) posix_spawn_file_actions_adddup2(&actions, l.child_fds[i], i);
  }
  if (l.working_directory) posix_spawn_file_actions_addchdir_np(&actions, l.working_directory);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Dispositions this program ignores (SIGPIPE) must not reach the child.
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, l.program, &actions, &attr, l.argv, l.envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

void deliver_lines(std::string& partial, std::string_view data, const Output& mode) {
  const auto& on_line = mode.on_line;
  partial.append(data);
  std::size_t start = 0;
  for (;;) {
    auto nl = mode.carriage_return_ends_line ? partial.find_first_of("\r\n", start) : partial.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(partial.data() + start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    on_line(line);
    start = nl + 1;
  }
  partial.erase(0, start);
}

// Reads one output pipe to its end, or until `stop_fd` is signalled.
void read_pipe(int fd, int stop_fd, const Output& mode, std::string* collected) {
  std::string partial;
  std::vector<char> buffer(64 * 1024);
  bool stopped = false;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      stopped = true;
      break;
    }
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::string_view data(buffer.data(), static_cast<std::size_t>(n));
    if (mode.kind == Output::Kind::Collect) {
      collected->append(data);
    } else if (mode.on_line) {
      deliver_lines(partial, data, mode);
    }
  }
  if (!stopped && !partial.empty() && mode.on_line) {
    if (partial.ends_with('\r')) partial.pop_back();
    mode.on_line(partial);
  }
  ::close(fd);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

struct Child::State {
  pid_t pid = -1;     // the program's, and its process group
  pid_t waited = -1;  // ours to reap: the same, or the guard of a tied program
  bool tied = false;
  bool guarded = false;
  Tie tie = Tie::NotAsked;
  Fd pidfd;
  Fd pin_watch;  // a guard's report pipe: no end of file while its pin lives
  Fd stdin_fd;
  Fd stop;  // eventfd; readers quit when it is signalled
  std::optional<ExitStatus> status;
  bool reaped_ = false;  // under children().mutex
  std::string out;
  std::string err;
  base::Thread out_reader;
  base::Thread err_reader;

  ChildPids pids() const { return {waited, pid, guarded}; }

  // Reaps the child if it has ended: its status, nothing while it runs, or
  // an empty status when someone else reaped it.
  std::optional<ExitStatus> reap() {
    std::lock_guard lock(children().mutex);
    int raw = 0;
    pid_t r;
    do r = ::waitpid(waited, &raw, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    reaped_ = true;
    if (tied) forget_tied(waited);
    if (r < 0) return ExitStatus{};  // the status is lost
    if (guarded && guard_was_killed()) {
      // The tool died with its guard, but what it started lives on and may
      // hold the pipes; the pin keeps the group's number theirs.
      ::kill(-pid, SIGKILL);
      stop_readers();
    }
    return decode(raw);
  }

  // A guard that ended on its own reaped its pin first, so the report pipe
  // has reached its end; one that was killed left the pin holding it.
  bool guard_was_killed() const {
    if (!pin_watch) return false;
    pollfd p{pin_watch.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  void stop_readers() {
    if (!stop) return;
    std::uint64_t one = 1;
    ssize_t ignored = ::write(stop.get(), &one, sizeof one);
    (void)ignored;
  }
};

// ---- spawn

std::expected<Child, SpawnError> spawn(const Command& command) {
  const std::string& program = command.program;
  auto fail = [&](int error) { return std::unexpected(spawn_error(error, fmt::format("{}: {}", program, std::strerror(error)))); };
  if (program.empty()) return std::unexpected(spawn_error(EINVAL, "no program given"));
  if (has_nul(program)) return fail(EINVAL);
  for (const auto& a : command.args) {
    if (has_nul(a)) return std::unexpected(spawn_error(EINVAL, fmt::format("{}: an argument holds a NUL byte", program)));
  }
  for (const auto& [name, value] : command.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return std::unexpected(spawn_error(EINVAL, fmt::format("{}: invalid environment variable \"{}\"", program, name)));
  }
  std::string dir;
  if (command.working_directory) {
    dir = command.working_directory->string();
    struct stat info {};
    int error = ::stat(dir.c_str(), &info) != 0 ? errno : (S_ISDIR(info.st_mode) ? 0 : ENOTDIR);
    if (error != 0)
      return std::unexpected(spawn_error(error, fmt::format("working directory {}: {}", dir, std::strerror(error))));
  }

  std::string path = program;
  if (command.tied_to_program) {
    auto found = find_program(program);
    if (!found) return fail(found.error());
    path = std::move(*found);
  }

  std::vector<std::string> arg_strings;
  arg_strings.push_back(program);
  arg_strings.insert(arg_strings.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_strings;
  auto overridden = [&](std::string_view name, std::size_t from) {
    for (std::size_t i = from; i < command.env.size(); ++i) {
      if (command.env[i].first == name) return true;
    }
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!overridden(entry.substr(0, entry.find('=')), 0)) env_strings.emplace_back(entry);
  }
  for (std::size_t i = 0; i < command.env.size(); ++i) {
    const auto& [name, value] = command.env[i];
    if (!overridden(name, i + 1)) env_strings.push_back(name + "=" + value);
  }
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(arg_strings);
  auto envp = pointers(env_strings);

  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return fail(errno);
  Fd stdin_child, stdin_parent, out_read, out_child, err_read, err_child;
  if (command.stdin_mode == Input::Pipe && !make_pipe(stdin_child, stdin_parent)) return fail(errno);
  auto wants_pipe = [](const Output& o) { return o.kind == Output::Kind::Collect || o.kind == Output::Kind::Lines; };
  if (wants_pipe(command.stdout_mode) && !make_pipe(out_read, out_child)) return fail(errno);
  if (wants_pipe(command.stderr_mode) && !make_pipe(err_read, err_child)) return fail(errno);
  auto child_side = [&](const Output& o, const Fd& pipe_end) {
    if (o.kind == Output::Kind::Inherit) return -1;
    return wants_pipe(o) ? pipe_end.get() : null_fd.get();
  };

  Launch launch{};
  launch.program = path.c_str();
  launch.argv = argv.data();
  launch.envp = envp.data();
  launch.child_fds[0] = command.stdin_mode == Input::Pipe    ? stdin_child.get()
                        : command.stdin_mode == Input::Null ? null_fd.get()
                                                            : -1;
  launch.child_fds[1] = child_side(command.stdout_mode, out_child);
  launch.child_fds[2] = child_side(command.stderr_mode, err_child);
  launch.working_directory = command.working_directory ? dir.c_str() : nullptr;

  std::expected<pid_t, int> pid = std::unexpected(EAGAIN);
  pid_t waited = -1;
  bool guarded = false;
  Fd pin_watch;
  Tie tie = Tie::NotAsked;
  if (command.tied_to_program) {
    std::expected<TiedLaunch, int> tied = std::unexpected(EAGAIN);
    std::function<void()> job = [&] { tied = launch_tied(launch); };
    if (detail::run_on_spawner(job)) {
      if (tied) {
        pid = tied->tool;
        waited = tied->child;
        guarded = tied->guarded;
        pin_watch = std::move(tied->pin_watch);
        tie = tied->pdeath_refused ? Tie::Refused : guarded ? Tie::Tied : Tie::WithoutGuard;
      } else {
        pid = std::unexpected(tied.error());
      }
    } else if (command.untied_when_tie_fails) {
      pid = launch_spawned(launch);
      tie = Tie::NoSpawner;
    } else {
      return std::unexpected(spawn_error(EAGAIN, fmt::format("{}: cannot start the spawner thread", program)));
    }
  } else {
    pid = launch_spawned(launch);
  }
  if (!pid) return fail(pid.error());
  if (waited < 0) waited = *pid;
  // A child without its parent-death signal is still ended with the group
  // when this program exits normally.
  if (command.tied_to_program) remember_tied({waited, *pid, guarded});

  auto state = std::make_unique<Child::State>();
  state->pid = *pid;
  state->waited = waited;
  state->tied = command.tied_to_program;
  state->guarded = guarded;
  state->pin_watch = std::move(pin_watch);
  state->tie = tie;
  state->stdin_fd = std::move(stdin_parent);
  state->pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, waited, 0)));
  if (out_read || err_read) state->stop = Fd(::eventfd(0, EFD_CLOEXEC));

  Child child(std::move(state));
  Child::State* s = child.state_.get();
  auto start_reader = [&](Fd& read_end, const Output& mode, std::string* collected, const char* name) {
    if (!read_end) return base::ok();
    int fd = read_end.release();
    int stop = s->stop.get();
    auto thread = base::spawn_thread(name, 256 * 1024, [fd, stop, mode, collected] { read_pipe(fd, stop, mode, collected); });
    if (!thread) {
      ::close(fd);
      return base::Result<void>(base::fail(thread.error()));
    }
    (collected == &s->out ? s->out_reader : s->err_reader) = std::move(*thread);
    return base::ok();
  };
  if (!s->stop && (out_read || err_read)) return fail(errno);
  if (auto ok = start_reader(out_read, command.stdout_mode, &s->out, "child-stdout"); !ok)
    return std::unexpected(spawn_error(EAGAIN, fmt::format("{}: {}", program, ok.error())));
  if (auto ok = start_reader(err_read, command.stderr_mode, &s->err, "child-stderr"); !ok)
    return std::unexpected(spawn_error(EAGAIN, fmt::format("{}: {}", program, ok.error())));
  return child;
}

// ---- Child

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  State& s = *state_;
  s.stdin_fd.reset();
  if (!s.status) {
    {
      std::lock_guard lock(children().mutex);
      // A guard is asked to end the tool and its group, and reaps the tool
      // before it ends itself: the tool is gone once the guard is reaped.
      if (!s.reaped_) signal_child(s.pids(), SIGKILL, /*end_all=*/true);
    }
    wait();
  }
  s.stop_readers();
  if (s.out_reader.joinable()) s.out_reader.join();
  if (s.err_reader.joinable()) s.err_reader.join();
}

pid_t Child::pid() const { return state_->pid; }

Tie Child::tie() const { return state_->tie; }

base::Result<void> Child::write_stdin(std::string_view data) {
  State& s = *state_;
  if (!s.stdin_fd) return base::fail("standard input is not a pipe to the child");
  // A child that closed its end would raise SIGPIPE, which ends the whole
  // program by default; keep it blocked here and swallow the one we cause.
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  int error = 0;
  while (!data.empty()) {
    ssize_t n = ::write(s.stdin_fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == EPIPE && !was_pending) {
    timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (error != 0) return base::fail(std::strerror(error));
  return base::ok();
}

void Child::close_stdin() { state_->stdin_fd.reset(); }

std::optional<ExitStatus> Child::try_wait() { return wait_for(std::chrono::milliseconds(0)); }

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  State& s = *state_;
  if (s.status) return s.status;
  const auto start = Clock::now();
  for (;;) {
    if (auto ended = s.reap()) {
      s.status = ended;
      return s.status;
    }
    auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    int wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000));
    if (s.pidfd) {
      pollfd p{s.pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, wait_ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 5)));
    }
  }
}

ExitStatus Child::wait() {
  for (;;) {
    if (auto status = wait_for(std::chrono::hours(1))) return *status;
  }
}

base::Result<void> Child::kill(int signal) {
  State& s = *state_;
  std::lock_guard lock(children().mutex);
  if (s.reaped_) return base::ok();
  const int error = signal_child(s.pids(), signal, /*end_all=*/false);
  if (error == 0 || error == ESRCH) return base::ok();
  return base::fail(fmt::format("cannot signal process group {}: {}", s.pid, std::strerror(error)));
}

CollectedOutput Child::read_output() {
  State& s = *state_;
  if (s.out_reader.joinable()) s.out_reader.join();
  if (s.err_reader.joinable()) s.err_reader.join();
  return {std::move(s.out), std::move(s.err)};
}

void kill_all_tied_children() {
  auto& r = children();
  std::lock_guard lock(r.mutex);
  // Listed means not reaped yet, so each pid is still the child's.
  for (const ChildPids& c : r.tied) signal_child(c, SIGKILL, /*end_all=*/true);
}

}  // namespace platform::process
