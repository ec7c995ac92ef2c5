// A request's own time limit stands in place of the catalogue client's, its
// connect limit included: the services reached through a connection that
// takes longer to set up than the client's connect limit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/catalogue/audius.hpp"
#include "desktop/catalogue/itunes.hpp"
#include "platform/testkit/fake_server.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using platform::testkit::FakeServer;
using platform::testkit::ScopedRedirect;
using platform::testkit::TestAuthority;

// A loopback listener that passes each connection on to `target_port` once
// `delay` has passed: a service whose connection (and so its TLS handshake)
// is slow to be made.
class SlowRelay {
 public:
  // Once the constructor returns, the port is known and connections are being accepted.
  SlowRelay(int target_port, std::chrono::milliseconds delay) : target_port_(target_port), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
    sockaddr_in addr = loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the listening socket at once.
    acceptor_ = std::thread([this] { accept_all(); });
  }
  // The order matters: raise the flag, wake the waiting passes, shut the listener down so that
  // accept4 returns, and join the acceptor. Only then is the list of passes final and can be
  // joined.
  ~SlowRelay() {
    {
      // The flag changes under the mutex so that a pass cannot check it, miss the notification and
      // then sleep out its whole delay.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    // No lock is held here: the passes take the mutex themselves, and joining them under it would
    // deadlock.
    for (auto& t : passes_) t.join();
  }
  int port() const { return port_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
  }

  void accept_all() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // Checking the flag and adding the thread happen under one lock, so no pass is added after a
      // stop has been seen.
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(client);
        return;
      }
      passes_.emplace_back([this, client] { pass(client); });
    }
  }

  // Each pass runs on its own thread and owns the client socket, which it closes on both ways out.
  void pass(int client) {
    {
      std::unique_lock lock(mutex_);
      // The connection is already accepted at this point, so a client's TCP connect succeeds
      // quickly and it is the TLS handshake that waits. Waiting on the condition variable, not
      // sleeping, lets the destructor cut the delay short.
      if (stop_.wait_for(lock, delay_, [&] { return stopping_; })) {
        ::close(client);
        return;
      }
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(target_port_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char buffer[16384];
      for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // The 100 ms timeout bounds how long an idle pass takes to notice that the relay is
        // stopping.
        if (::poll(fds, 2, 100) < 0) break;
        {
          std::lock_guard lock(mutex_);
          if (stopping_) break;
        }
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
          // A hang-up or an error is reported here too, though only POLLIN was asked for; the recv
          // below then ends the pass.
          if (!fds[i].revents) continue;
          ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
          // Bytes go to the opposite socket, 1 - i. End of stream, an error or a short send ends
          // both directions together, and MSG_NOSIGNAL turns a vanished peer into an error instead
          // of a SIGPIPE.
          closed = n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
        }
        if (closed) break;
      }
    }
    ::close(server);
    ::close(client);
  }

  int target_port_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  // Guards stopping_ and, while the acceptor runs, passes_.
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::vector<std::thread> passes_;
  std::thread acceptor_;
};

TEST(CatalogueRequestLimits, ARequestsOwnLimitReplacesTheClientsConnectLimit) {
  TestAuthority pki({"api.audius.co", "discoveryprovider.audius.co", "audio.audius.example", "itunes.apple.com"});
  FakeServer server(pki);
  server.routes().Get("/v1/tracks/search", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[]})", "application/json");
  });
  server.routes().Get("/v1/tracks/T1/stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://audio.audius.example/T1.mp3");
  });
  server.routes().Get("/T1.mp3", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ID3", "audio/mpeg");
  });
  server.routes().Get("/search", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"results":[]})", "application/json");
  });
  server.start();
  SlowRelay slow(server.port(), 600ms);
  std::vector<ScopedRedirect::Route> routes;
  // The audio host is routed through the relay as well, so a redirect followed to it meets the
  // same delay.
  for (const char* host : {"api.audius.co", "discoveryprovider.audius.co", "audio.audius.example", "itunes.apple.com"})
    routes.push_back({host, slow.port()});
  ScopedRedirect redirect(pki, routes);

  // The client's own connect limit is shorter than the relay's delay; every
  // request's own limit is longer.
  const platform::http::Client quick(
      platform::http::ClientOptions{.user_agent = "Tavilune/0.1", .timeouts = {.connect = 150ms, .total = 60s}});
  // These limits are far above the relay's 600 ms, while the client assigned below would give up
  // connecting after 150 ms.
  AudiusClient audius(base::system_clock(), AudiusTimings{.search = 20s, .probe = 20s, .probe_wait = 25s});
  audius.client = quick;
  OnlineTrack track;
  track.provider_id = "T1";
  track.api_base = std::string(kAudiusApiBase);

  // The answer holds no tracks, so this checks only that the request succeeded.
  auto found = search_audius(audius, "x", 8);
  EXPECT_TRUE(found) << found.error();
  auto stream = resolve_audius_stream(audius, track);
  // On failure the error text takes the place of the address, so the mismatch prints the reason.
  EXPECT_EQ(stream.value_or(stream.error()), "https://audio.audius.example/T1.mp3");
  ItunesClientState state(base::system_clock(), 20s);
  // The client is passed as it is, with its 150 ms connect limit; the 20 s limit comes from the
  // state.
  auto songs = itunes_request(quick, kItunesSearchUrl, {{"term", "x"}}, "us", state);
  EXPECT_TRUE(songs) << songs.error();
}

}  // namespace
}  // namespace desktop
