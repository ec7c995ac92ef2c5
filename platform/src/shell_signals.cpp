/*
 * Moves the reaction to a signal out of the handler, where little is allowed, onto an ordinary
 * thread that may lock and allocate. The handler writes the signal number to a pipe, and the
 * thread blocked on the other end calls on_signal once for each byte. g_wake_fd is process-wide
 * and holds one watcher's pipe at a time. Impl owns everything start sets up, so its destructor
 * also undoes a start that fails halfway.
 */
#include "shell_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform::shell {

namespace {

// Is -1 while there is no pipe to write to, and the handler then does nothing.
std::atomic<int> g_wake_fd{-1};

extern "C" void on_stop_signal(int signo) {
  // The write may change errno under the code that the signal interrupted.
  const int saved = errno;
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] auto written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

constexpr int kSignals[] = {SIGINT, SIGTERM};
// No signal has number zero, so the thread can tell this byte from a real signal.
constexpr unsigned char kStopByte = 0;

}  // namespace

struct SignalWatcher::Impl {
  int read_fd = -1;
  int write_fd = -1;
  struct sigaction previous[2] = {};
  int installed = 0;
  base::Thread thread;

  // The thread is joined before the pipe closes, so it never reads a closed descriptor. The join
  // waits for a running on_signal, which therefore must not destroy the watcher.
  ~Impl() {
    for (int i = 0; i < installed; ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
    g_wake_fd.store(-1);
    if (thread.joinable()) {
      [[maybe_unused]] auto written = ::write(write_fd, &kStopByte, 1);
      thread.join();
    }
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
  }
};

SignalWatcher::SignalWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalWatcher::~SignalWatcher() = default;

base::Result<std::unique_ptr<SignalWatcher>> SignalWatcher::start(std::function<void()> on_signal) {
  auto impl = std::make_unique<Impl>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::fail(fmt::format("cannot create the signal pipe: {}", std::strerror(errno)));
  }
  impl->read_fd = fds[0];
  impl->write_fd = fds[1];
  // A full pipe must never block the handler; one pending byte is enough.
  ::fcntl(impl->write_fd, F_SETFL, O_NONBLOCK);

  auto thread = base::spawn_thread("shell-signals", 64 * 1024,
                                   [fd = impl->read_fd, on_signal = std::move(on_signal)] {
                                     for (;;) {
                                       unsigned char byte = 0;
                                       const auto got = ::read(fd, &byte, 1);
                                       if (got < 0 && errno == EINTR) continue;
                                       if (got <= 0 || byte == kStopByte) return;
                                       on_signal();
                                     }
                                   });
  if (!thread) return base::fail(thread.error());
  impl->thread = std::move(*thread);

  // Set before the handlers go in, so that the first signal already finds the pipe.
  g_wake_fd.store(impl->write_fd);
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : kSignals) {
    // If the second call fails, installed is 1 and the destructor restores only SIGINT.
    if (::sigaction(signo, &action, &impl->previous[impl->installed]) != 0) {
      return base::fail(fmt::format("cannot handle signal {}: {}", signo, std::strerror(errno)));
    }
    ++impl->installed;
  }
  return std::unique_ptr<SignalWatcher>(new SignalWatcher(std::move(impl)));
}

}  // namespace platform::shell
