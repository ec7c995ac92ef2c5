// The guard thread: closes connections past their header deadline, notices
// event readers that hung up, and wakes quiet streams for their heartbeat.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "shell_ipc_server.hpp"

namespace platform::shell {

// Makes the guard look again when `due` comes before its next wake.
void IpcServer::Impl::wake_guard_locked(ipc::Clock::time_point due) {
  if (due >= guard_due) return;
  guard_due = due;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
}

void IpcServer::Impl::guard_loop() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;
  std::unique_lock lock(mutex);
  while (!guard_stop) {
    fds.assign(1, pollfd{wake_fd, POLLIN, 0});
    ids.assign(1, 0);
    auto due = ipc::Clock::time_point::max();
    for (const auto& [id, peer] : peers) {
      if (peer->headers_due) due = std::min(due, *peer->headers_due);
      if (peer->stream && !peer->stream->hung_up && peer->fd >= 0) {
        fds.push_back(pollfd{peer->fd, POLLRDHUP, 0});
        ids.push_back(id);
        if (peer->stream->suspended) due = std::min(due, peer->stream->last_write + limits.heartbeat);
      }
    }
    guard_due = due;
    lock.unlock();
    int timeout = -1;
    if (due != ipc::Clock::time_point::max()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - ipc::Clock::now()).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60'000));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto got = ::read(wake_fd, &count, sizeof count);
    }
    lock.lock();
    guard_due = ipc::Clock::time_point::max();
    for (std::size_t i = 1; ready > 0 && i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
      // The id, not the descriptor: a descriptor closed meanwhile may now
      // belong to another connection.
      auto found = peers.find(ids[i]);
      if (found == peers.end() || !found->second->stream) continue;
      found->second->stream->hung_up = true;
      wake_stream_locked(*found->second->stream);
    }
    const auto now = ipc::Clock::now();
    for (const auto& [id, peer] : peers) {
      if (peer->headers_due && *peer->headers_due <= now) {
        // The event loop sees the end of the stream and closes it.
        ::shutdown(peer->fd, SHUT_RDWR);
        peer->headers_due.reset();
      }
      if (peer->stream && peer->stream->suspended && peer->stream->last_write + limits.heartbeat <= now) {
        wake_stream_locked(*peer->stream);
      }
    }
  }
}

void IpcServer::Impl::stop_guard() {
  {
    std::lock_guard lock(mutex);
    guard_stop = true;
    const std::uint64_t one = 1;
    if (wake_fd >= 0) [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
  }
  if (guard.joinable()) guard.join();
}

}  // namespace platform::shell
