// Concurrent clients against a command server, each on one kept-open
// connection issuing requests back to back for a fixed time; prints the
// requests per second and the latency percentiles. Used by bench/app_core.sh
// for kelo's loopback channel and for MPD's protocol side by side.
//
//   ipc_load http PORT TOKEN COMMAND CLIENTS SECONDS [BODY]
//                                   POST /ipc/COMMAND with BODY (default {})
//   ipc_load mpd  PORT CLIENTS SECONDS [LINE]
//                                   MPD's LINE (default "status") over TCP
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/http_connection.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One client's loop: `once` answers one request, false on a failure.
template <class Once>
void run_client(Clock::time_point until, std::vector<double>& latencies_us, std::size_t& errors, Once once) {
  while (Clock::now() < until) {
    const auto start = Clock::now();
    if (!once()) {
      ++errors;
      continue;
    }
    latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

int tcp_connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// MPD's line protocol: a greeting, then "status" answered by lines ending
// with "OK".
struct MpdClient {
  int fd = -1;
  std::string buffer;

  bool read_line(std::string& line) {
    for (;;) {
      if (auto end = buffer.find('\n'); end != std::string::npos) {
        line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        return true;
      }
      char chunk[4096];
      const auto got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }
  bool open(int port) {
    fd = tcp_connect(port);
    // A greeting that never comes (seen from MPD on a loaded machine) fails
    // this client instead of holding every other one at the start.
    if (fd >= 0) {
      const timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    std::string greeting;
    return fd >= 0 && read_line(greeting) && greeting.starts_with("OK MPD");
  }
  bool ask(const std::string& request) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    for (std::string line; read_line(line);) {
      if (line == "OK") return true;
      if (line.starts_with("ACK")) return false;
    }
    return false;
  }
  ~MpdClient() {
    if (fd >= 0) ::close(fd);
  }
};

int usage() {
  std::fprintf(stderr,
               "usage: ipc_load http PORT TOKEN COMMAND CLIENTS SECONDS [BODY]\n"
               "       ipc_load mpd PORT CLIENTS SECONDS [LINE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  const bool http = mode == "http";
  if ((http && argc != 7 && argc != 8) || (!http && (mode != "mpd" || (argc != 5 && argc != 6)))) return usage();
  const int port = std::atoi(argv[2]);
  const std::string token = http ? argv[3] : "";
  const std::string command = http ? argv[4] : "";
  const int clients = std::atoi(argv[http ? 5 : 3]);
  const double seconds = std::atof(argv[http ? 6 : 4]);
  const std::string body = http && argc == 8 ? argv[7] : "{}";
  const std::string line = std::string(!http && argc == 6 ? argv[5] : "status") + "\n";

  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::size_t> errors(static_cast<std::size_t>(clients), 0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point until;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = latencies[static_cast<std::size_t>(i)];
      auto& failed = errors[static_cast<std::size_t>(i)];
      mine.reserve(1 << 16);
      if (http) {
        platform::shell::HttpRequest request;
        request.target = "/ipc/" + command;
        request.body = body;
        request.token = token;
        auto connection = platform::shell::HttpConnection::open(port);
        ++ready;
        while (!go) std::this_thread::yield();
        run_client(until, mine, failed, [&] {
          if (!connection || !connection->reusable()) connection = platform::shell::HttpConnection::open(port);
          if (!connection) return false;
          auto answer = connection->send(request, std::chrono::seconds(30));
          return answer && answer->status == 200;
        });
      } else {
        MpdClient mpd;
        const bool opened = mpd.open(port);
        ++ready;
        while (!go) std::this_thread::yield();
        if (!opened) return;
        run_client(until, mine, failed, [&] { return mpd.ask(line); });
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  const auto start = Clock::now();
  until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  std::size_t failures = 0;
  for (std::size_t i = 0; i < latencies.size(); ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    failures += errors[i];
  }
  if (all.empty()) {
    std::printf("requests 0 errors %zu\n", failures);
    return 1;
  }
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  std::printf("requests %zu rps %.0f p50_us %.0f p99_us %.0f max_us %.0f errors %zu\n", all.size(),
              static_cast<double>(all.size()) / elapsed, at(0.50), at(0.99), all.back(), failures);
  return failures == 0 ? 0 : 1;
}
