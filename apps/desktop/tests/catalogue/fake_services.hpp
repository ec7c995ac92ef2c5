#pragma once
// The free-music services as one loopback https server: every service host
// is sent to it, each answer is scripted by host and path, and every request
// is recorded with its target and header fields.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/testkit/fake_server.hpp"

namespace desktop::testing {

struct Reply {
  int status = 200;
  std::chrono::milliseconds delay{0};  // before the head
  std::string body = "{}";
  std::optional<std::string> location = std::nullopt;
};

struct Seen {
  std::string authority;  // the Host field
  std::string host;       // without the port
  std::string target;  // path and raw query
  std::string path;
  std::multimap<std::string, std::string> params;
  httplib::Headers headers;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

inline const std::vector<std::string> kServiceHosts = {
    "archive.org",      "api.jamendo.com",  "commons.wikimedia.org", "upload.wikimedia.org",
    "fw.example.test",  "other.example.test",
};

class FakeServices {
 public:
  // Each host on port 443, and fw.example.test on 8443 too.
  FakeServices() : pki_(kServiceHosts), server_(pki_) {
    server_.routes().set_keep_alive_max_count(1);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_.routes().Get(".*", handler);
    server_.start();
    std::vector<platform::testkit::ScopedRedirect::Route> routes;
    for (const auto& host : kServiceHosts) routes.push_back({host, server_.port()});
    routes.push_back({"fw.example.test", server_.port(), 8443});
    redirect_.emplace(pki_, routes);
  }

  // `where` is a path, or a path and query for an answer to that query only.
  void answer(const std::string& host, const std::string& where, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[{host, where}] = std::move(reply);
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<Seen> seen_at(const std::string& host) const {
    std::vector<Seen> out;
    for (auto& s : seen()) {
      if (s.host == host) out.push_back(s);
    }
    return out;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    const std::string authority = req.get_header_value("Host");
    std::string host = authority.substr(0, authority.find(':'));
    Reply reply{.status = 404, .body = "not here"};
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({authority, host, req.target, req.path, {req.params.begin(), req.params.end()}, req.headers});
      auto it = replies_.find({host, req.target});
      if (it == replies_.end()) it = replies_.find({host, req.path});
      if (it != replies_.end()) reply = it->second;
    }
    if (reply.delay.count() > 0) server_.wait_for_shutdown(reply.delay);
    res.status = reply.status;
    if (reply.location) res.set_header("Location", *reply.location);
    res.set_content(reply.body, "application/json");
  }

  platform::testkit::TestAuthority pki_;
  // Before the server, which serves on its own thread until it is destroyed.
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Reply> replies_;
  std::vector<Seen> seen_;
  platform::testkit::FakeServer server_;
  std::optional<platform::testkit::ScopedRedirect> redirect_;
};

}  // namespace desktop::testing
