// Tied children: forked on one long-lived thread, so that their
// parent-death signal outlives the thread that asked, and started through
// the guard program carried in memory (tie/guard.c).
#include "process_tied.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "report.h"

namespace platform::process::detail {

// The guard program (tie/guard.c), generated at build time.
extern const unsigned char kTieGuardImage[];
extern const std::size_t kTieGuardImageSize;

namespace {

using base::Fd;

// The kernel sends the parent-death signal when the *thread* that forked
// the child ends, not the process. Tied children are therefore forked by
// one thread that lives as long as the program.
class Spawner {
 public:
  // False when the thread cannot be started.
  bool run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    if (!started_) {
      auto thread = base::spawn_thread("child-spawner", 256 * 1024, [this] { serve(); });
      if (!thread) return false;
      thread->detach();
      started_ = true;
    }
    bool done = false;
    jobs_.push_back({&job, &done});
    wake_.notify_all();
    finished_.wait(lock, [&] { return done; });
    return true;
  }

 private:
  struct Job {
    const std::function<void()>* body;
    bool* done;
  };

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*job.body)();
      lock.lock();
      *job.done = true;
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Job> jobs_;
  bool started_ = false;
};

Spawner& spawner() {
  static auto* s = new Spawner;
  return *s;
}

// Said once: every tied child started after it runs without a guard too.
void guard_refused(int error) {
  static std::once_flag once;
  std::call_once(once, [&] {
    base::log("[shell] ",
              "cannot start the guard of tied programs ({}); they end with this program by the parent-death signal "
              "alone, and what they start may outlive it",
              std::strerror(error));
  });
}

// The guard program in a sealed memory file, made once; -1 when the system
// refuses one (tied children are then started without a guard).
int tie_guard_fd() {
  static const int fd = [] {
#ifndef MFD_EXEC
    constexpr unsigned kExec = 0x10U;
#else
    constexpr unsigned kExec = MFD_EXEC;
#endif
    constexpr unsigned kFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    int made = ::memfd_create("corvash-tie-guard", kFlags | kExec);
    if (made < 0 && errno == EINVAL) made = ::memfd_create("corvash-tie-guard", kFlags);  // older kernels
    if (made < 0) {
      guard_refused(errno);
      return -1;
    }
    Fd image(made);
    const auto* data = kTieGuardImage;
    std::size_t left = kTieGuardImageSize;
    while (left > 0) {
      ssize_t n = ::write(image.get(), data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        guard_refused(n < 0 ? errno : EIO);
        return -1;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::fcntl(image.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    return image.release();
  }();
  return fd;
}

void write_record(int fd, int kind, int value) {
  int record[2] = {kind, value};
  ssize_t ignored = ::write(fd, record, sizeof record);
  (void)ignored;
}

}  // namespace

bool run_on_spawner(const std::function<void()>& job) { return spawner().run(job); }

std::expected<TiedLaunch, int> launch_tied(const Launch& l) {
  Fd report_read, report_write;
  if (!make_pipe(report_read, report_write)) return std::unexpected(errno);
  const int guard = tie_guard_fd();
  const pid_t parent = ::getpid();
  // The guard's arguments: where to report, whose death to watch, the tool.
  std::vector<std::string> guard_strings = {"corvash-tie-guard", std::to_string(report_write.get()),
                                            std::to_string(parent), l.program};
  for (char* const* a = l.argv; *a; ++a) guard_strings.emplace_back(*a);
  std::vector<char*> guard_argv;
  for (auto& g : guard_strings) guard_argv.push_back(g.data());
  guard_argv.push_back(nullptr);
  // No signal handler may run in the child between fork and exec.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int report = report_write.get();
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) write_record(report, TIE_PDEATH_REFUSED, errno);
    if (::getppid() != parent) ::_exit(127);  // the program died before prctl
    for (int i = 0; i < 3; ++i) {
      int fd = l.child_fds[i];
      if (fd == i) {
        ::fcntl(fd, F_SETFD, 0);
      } else if (fd >= 0) {
        ::dup2(fd, i);
      }
    }
    int error = 0;
    if (l.working_directory && ::chdir(l.working_directory) != 0) {
      error = errno;
    } else {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (guard >= 0) {
        ::fcntl(report, F_SETFD, 0);  // the guard reports on it
        ::fexecve(guard, guard_argv.data(), l.envp);
        write_record(report, TIE_GUARD_REFUSED, errno);
        ::fcntl(report, F_SETFD, FD_CLOEXEC);
      }
      ::execve(l.program, l.argv, l.envp);
      error = errno;
    }
    write_record(report, TIE_START_ERROR, error);
    ::_exit(127);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report_write.reset();
  if (pid < 0) return std::unexpected(fork_error);
  ::setpgid(pid, pid);  // also here, so the group exists before we return
  TiedLaunch launched;
  launched.child = launched.tool = pid;
  std::optional<int> start_error;
  for (bool more = true; more;) {
    int record[2] = {0, 0};
    ssize_t n;
    do {
      n = ::read(report_read.get(), record, sizeof record);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof record)) break;  // a tool without a guard runs, or nothing will
    switch (record[0]) {
      case TIE_TOOL_PID:
        launched.tool = record[1];
        launched.guarded = true;
        more = false;
        break;
      case TIE_PDEATH_REFUSED:
        launched.pdeath_refused = true;
        break;
      case TIE_GUARD_REFUSED:
        guard_refused(record[1]);
        break;
      case TIE_START_ERROR:
        start_error = record[1];
        break;
      default:
        break;
    }
  }
  if (start_error) {
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(*start_error);
  }
  if (launched.guarded) launched.pin_watch = std::move(report_read);
  return launched;
}

}  // namespace platform::process::detail
