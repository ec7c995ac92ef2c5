// The guard thread: closes connections past their header deadline (the short
// one while the server is crowded), notices event readers that hung up, and
// wakes quiet streams for their heartbeat.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <tuple>

#include "shell_ipc_server.hpp"

namespace platform::shell {

namespace ipc {

namespace {

// How soon the guard looks again at a connection whose bytes wait unread.
constexpr auto kLookAgain = std::chrono::milliseconds(100);

// Bytes in the socket that the event loop has not read: a request sent just
// before its deadline, read once the loop comes to it.
bool unread_bytes(const Peer& peer) {
  int count = 0;
  return peer.fd >= 0 && ::ioctl(peer.fd, SIOCINQ, &count) == 0 && count > 0;
}

}  // namespace

bool crowded(std::size_t open, const IpcLimits& limits) { return open * 2 >= limits.max_connections; }

bool in_headers(const Peer& peer) { return peer.waiting_since && !peer.cut && !peer.stream; }

Clock::time_point headers_due(const Peer& peer, bool crowded, const IpcLimits& limits) {
  const auto limit = crowded ? std::min(limits.header_deadline, limits.crowded_header_deadline) : limits.header_deadline;
  const auto due = *peer.waiting_since + limit;
  return peer.look_again_at ? std::max(due, *peer.look_again_at) : due;
}

bool overdue(const Peer& peer, Clock::time_point now, bool crowded, const IpcLimits& limits) {
  return in_headers(peer) && headers_due(peer, crowded, limits) <= now;
}

Peer* longest_waiting(const Peers& peers, std::uint64_t newest, const std::function<bool(const Peer&)>& unread) {
  std::vector<Peer*> waiting;
  for (const auto& [id, peer] : peers) {
    if (id != newest && in_headers(*peer)) waiting.push_back(peer);
  }
  // Oldest first, then the first whose bytes have all been read.
  std::ranges::sort(waiting, [](const Peer* a, const Peer* b) {
    return std::tie(*a->waiting_since, a->id) < std::tie(*b->waiting_since, b->id);
  });
  for (auto* peer : waiting) {
    if (!unread(*peer)) return peer;
  }
  return nullptr;
}

}  // namespace ipc

bool IpcServer::Impl::crowded_locked() const { return ipc::crowded(peers.size(), limits); }

void IpcServer::Impl::cut_locked(ipc::Peer& peer) {
  // The event loop sees the end of the stream and closes it.
  ::shutdown(peer.fd, SHUT_RDWR);
  peer.waiting_since.reset();
  peer.cut = true;
}

// Closes the connection that has waited longest for its headers, so that a
// slot is free for whoever comes next.
void IpcServer::Impl::make_room_locked(std::uint64_t newest) {
  if (auto* oldest = ipc::longest_waiting(peers, newest, ipc::unread_bytes)) cut_locked(*oldest);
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
      if (ipc::in_headers(*peer)) due = std::min(due, ipc::headers_due(*peer, crowded, limits));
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
      if (ipc::overdue(*peer, now, crowded_now, limits)) {
        if (ipc::unread_bytes(*peer)) {
          peer->look_again_at = now + ipc::kLookAgain;
        } else {
          cut_locked(*peer);
        }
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
