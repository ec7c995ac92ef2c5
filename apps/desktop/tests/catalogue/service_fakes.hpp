#pragma once
// Loopback stand-ins for the catalogue services: one https server that
// answers for the services' real host names (the client's connect-to seam
// sends them here) and records every request line it gets.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/testkit/fake_server.hpp"

namespace desktop::testing {

struct SeenRequest {
  std::string host;    // the Host field, port left out
  std::string target;  // path and query as sent
  httplib::Headers headers;
};

// The Host field of a request without its port.
inline std::string host_of(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  return host;
}

class FakeServices {
 public:
  explicit FakeServices(std::vector<std::string> hosts)
      : hosts_(hosts), pki_(std::move(hosts)), server_(pki_) {}

  httplib::Server& routes() { return server_.routes(); }

  // Each host's port 443 is sent here, and the further (host, port) pairs
  // of `also`.
  void start(const std::vector<std::pair<std::string, int>>& also = {}) {
    server_.start();
    std::vector<platform::testkit::ScopedRedirect::Route> routes;
    for (const auto& host : hosts_) routes.push_back({host, server_.port()});
    for (const auto& [host, port] : also) routes.push_back({host, server_.port(), port});
    redirect_ = std::make_unique<platform::testkit::ScopedRedirect>(pki_, routes);
  }

  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    seen_.push_back({host_of(req), req.target, req.headers});
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : seen()) out.push_back(r.target);
    return out;
  }
  std::size_t count() { return seen().size(); }

  // For handlers that must stay silent; true once the server is going away.
  bool hold(std::chrono::milliseconds limit) { return server_.wait_for_shutdown(limit); }
  int port() const { return server_.port(); }

 private:
  std::vector<std::string> hosts_;
  platform::testkit::TestAuthority pki_;
  // Before the server, so that a request it still serves while it stops is
  // recorded into something that is there.
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  // Made after the server but undone after it too: a request still held by
  // the server when it stops must not find the seams changing.
  std::unique_ptr<platform::testkit::ScopedRedirect> redirect_;
  platform::testkit::FakeServer server_;
};

// An answer whose body stalls: the first half of `body`, then nothing until
// the server goes away.
inline void answer_half_then_stall(httplib::Response& res, const std::string& body, FakeServices& services) {
  std::string half = body.substr(0, body.size() / 2);
  res.set_chunked_content_provider("application/json", [&services, half](std::size_t offset, httplib::DataSink& sink) {
    if (offset > 0) {
      services.hold(std::chrono::seconds(60));
      return false;
    }
    return sink.write(half.data(), half.size());
  });
}

// A plain-http listener that hangs up on its first connection before
// answering and answers every later one with `response` (a whole HTTP/1.1
// message): a service that drops one attempt and serves the retry.
class DropFirstConnection {
 public:
  explicit DropFirstConnection(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DropFirstConnection() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stopping_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      if (connections_++ > 0) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        ::send(client, response_.data(), response_.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    }
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

inline std::string http_ok_json(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace desktop::testing
