// The guard thread: closes connections past their header deadline (or, while
// the server is crowded, silent ones past their short one), notices event
// readers that hung up, and wakes quiet streams for their heartbeat.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "shell_ipc_server.hpp"

namespace platform::shell {

bool IpcServer::Impl::crowded_locked() const { return peers.size() * 2 >= limits.max_connections; }

// The kernel's count of bytes received, not what the event loop has read:
// a request whose bytes wait unread has been sent all the same.
bool IpcServer::Impl::sent_nothing_locked(ipc::Peer& peer) {
  if (peer.spoke || peer.cut || !peer.headers_due || peer.stream) return false;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(peer.fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    peer.spoke = true;  // cannot tell: treated as a client that talks
    return false;
  }
  if (info.tcpi_bytes_received > 0) peer.spoke = true;
  return !peer.spoke;
}

void IpcServer::Impl::cut_locked(ipc::Peer& peer) {
  // The event loop sees the end of the stream and closes it.
  ::shutdown(peer.fd, SHUT_RDWR);
  peer.headers_due.reset();
  peer.cut = true;
}

// Closes the oldest connection that has sent nothing (not `newest`, which
// has had no time to), so that a slot is free for whoever comes next.
void IpcServer::Impl::make_room_locked(std::uint64_t newest) {
  ipc::Peer* oldest = nullptr;
  for (const auto& [id, peer] : peers) {
    if (id == newest || (oldest && oldest->id < id)) continue;
    if (sent_nothing_locked(*peer)) oldest = peer;
  }
  if (oldest) cut_locked(*oldest);
}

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
    const bool crowded = crowded_locked();
    for (const auto& [id, peer] : peers) {
      if (peer->headers_due) due = std::min(due, *peer->headers_due);
      if (crowded && peer->headers_due && !peer->spoke) due = std::min(due, peer->opened_at + limits.silent_deadline);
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
    const bool crowded_now = crowded_locked();
    for (const auto& [id, peer] : peers) {
      if (peer->headers_due && *peer->headers_due <= now) cut_locked(*peer);
      if (crowded_now && peer->headers_due && !peer->spoke && peer->opened_at + limits.silent_deadline <= now &&
          sent_nothing_locked(*peer)) {
        cut_locked(*peer);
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
