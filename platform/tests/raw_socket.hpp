#pragma once
// A plain TCP connection to a loopback server, for tests of clients that
// misbehave: half a request, a trickle of bytes, a stream never read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace platform::shell::test_support {

class RawSocket {
 public:
  explicit RawSocket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawSocket() { close(); }
  RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawSocket& operator=(RawSocket&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int fd() const { return fd_; }
  bool send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // True when the server has closed its side (within `limit`); what it
  // sent before goes to `received`.
  bool closed_by_server(std::chrono::milliseconds limit, std::string* received = nullptr) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
      const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return true;
      if (received) received->append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Reads until `needle` has arrived.
  bool read_until(std::string_view needle, std::string& received,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (received.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd waiting{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
      const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

 private:
  int fd_;
};

// Connections that each send `opening` (nothing, part of a request, or a
// whole one) and then nothing more, read whatever comes back, and are opened
// again at once whenever the server closes one; until stopped or until
// `give_up` has passed.
class Crowd {
 public:
  Crowd(int port, std::size_t count, std::string opening = {},
        std::chrono::milliseconds give_up = std::chrono::minutes(1))
      : port_(port), opening_(std::move(opening)) {
    for (std::size_t i = 0; i < count; ++i) sockets_.push_back(connect());
    thread_ = std::thread([this, give_up] {
      const auto until = std::chrono::steady_clock::now() + give_up;
      std::vector<pollfd> fds;
      char buffer[4096];
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        fds.clear();
        for (const auto& s : sockets_) fds.push_back(pollfd{s.fd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents && ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
            sockets_[i] = connect();
            ++reopened_;
          }
        }
      }
      gave_up_ = !stop_;
    });
  }
  ~Crowd() { stop(); }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // True when it was still at it when stopped (it did not give up).
  bool stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return !gave_up_;
  }
  int reopened() const { return reopened_; }

 private:
  RawSocket connect() const {
    RawSocket socket(port_);
    if (!opening_.empty()) socket.send(opening_);
    return socket;
  }

  int port_;
  std::string opening_;
  std::vector<RawSocket> sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  bool gave_up_ = false;
  std::thread thread_;
};

}  // namespace platform::shell::test_support
