#pragma once
// Test support, header-only: the system's own nginx serving files on a
// loopback port, for tests that must meet a real web server (its range
// answers, its pacing with limit_rate) rather than a stand-in of ours.
//
//   platform::testkit::Nginx nginx({.locations = "location /a/ { alias /x/; limit_rate 48k; }"});
//   // http://127.0.0.1:<nginx.port()>/a/song.mp3, or https when given an authority
//   nginx.log();  // "<uri> <status> <Range header or -> <bytes sent>", one per finished request
//
// It needs no privilege: one process in the foreground (no master, no
// workers that would change user) with its own prefix, configuration, pid,
// temporary and log files in a private folder, tied to the test program and
// killed with this object.
#include <netinet/in.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/testkit/fake_server.hpp"

namespace platform::testkit {

class Nginx {
 public:
  struct Options {
    // Location blocks of the one server block, in nginx's own words.
    std::string locations;
    // https with the authority's server certificate; plain http without.
    const TestAuthority* tls = nullptr;
  };

  // The nginx program, when the system has one.
  static std::optional<std::filesystem::path> program() {
    for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/usr/bin"}) {
      std::filesystem::path p = std::filesystem::path(dir) / "nginx";
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
  }

  explicit Nginx(const Options& options) {
    auto nginx = program();
    if (!nginx) throw std::runtime_error("nginx not found (scripts/setup installs it)");
    std::string pattern = (std::filesystem::temp_directory_path() / "corvash-nginx-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("nginx: cannot make its folder");
    prefix_ = pattern;
    std::filesystem::create_directories(prefix_ / "temp");

    std::string tls_lines;
    if (options.tls) {
      write_pem(prefix_ / "server.pem", [&](FILE* f) { return PEM_write_X509(f, options.tls->server_certificate()); });
      write_pem(prefix_ / "server.key", [&](FILE* f) {
        return PEM_write_PrivateKey(f, options.tls->server_key(), nullptr, nullptr, 0, nullptr, nullptr);
      });
      tls_lines = " ssl;\n    ssl_certificate " + (prefix_ / "server.pem").string() + ";\n    ssl_certificate_key " +
                  (prefix_ / "server.key").string();
    }

    // A port that was free a moment ago; another taker in between only
    // makes the start fail, and then the next one is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      write_config(options.locations, tls_lines);
      if (start(*nginx)) return;
    }
    throw std::runtime_error("nginx did not start: " + read(prefix_ / "error.log"));
  }

  ~Nginx() {
    child_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(prefix_, ignored);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int port() const { return port_; }

  // One line per finished request: "<uri> <status> <Range or -> <bytes>".
  // nginx writes a line when the request ends (or its client leaves).
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::istringstream in(read(prefix_ / "access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  template <class Write>
  static void write_pem(const std::filesystem::path& path, Write write) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("nginx: cannot write " + path.string());
    bool ok = write(f) == 1;
    std::fclose(f);
    if (!ok) throw std::runtime_error("nginx: cannot write " + path.string());
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
    if (fd >= 0) ::close(fd);
    if (port == 0) throw std::runtime_error("nginx: no free loopback port");
    return port;
  }

  void write_config(const std::string& locations, const std::string& tls_lines) const {
    const std::string p = prefix_.string();
    std::ofstream conf(prefix_ / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\npid " << p << "/nginx.pid;\nerror_log " << p << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  types { audio/mpeg mp3; audio/flac flac; }\n  default_type application/octet-stream;\n"
         << "  log_format ranges '$request_uri $status $http_range $body_bytes_sent';\n"
         << "  access_log " << p << "/access.log ranges;\n"
         << "  client_body_temp_path " << p << "/temp/body;\n  proxy_temp_path " << p << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << p << "/temp/fastcgi;\n  uwsgi_temp_path " << p << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << p << "/temp/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << tls_lines << ";\n" << locations << "\n  }\n}\n";
  }

  bool start(const std::filesystem::path& nginx) {
    auto child = process::spawn({.program = nginx.string(),
                                 .args = {"-p", prefix_.string(), "-c", (prefix_ / "nginx.conf").string(), "-e",
                                          (prefix_ / "error.log").string()},
                                 .tied_to_program = true,
                                 .untied_when_tie_fails = true});
    if (!child) throw std::runtime_error("nginx: " + child.error().text);
    child_.emplace(std::move(*child));
    // Up once it takes connections; a start that failed has ended.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      if (child_->try_wait()) {
        child_.reset();
        return false;
      }
      if (accepts()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child_.reset();
    return false;
  }

  bool accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path prefix_;
  int port_ = 0;
  std::optional<process::Child> child_;
};

}  // namespace platform::testkit
