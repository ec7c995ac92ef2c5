#pragma once
// The free-music services scripted by host and path on the shared loopback
// fake: every request is recorded, and each is answered with what the test
// set for its host and target (or, failing that, its path).
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service_fakes.hpp"

namespace desktop::testing {

struct ServiceReply {
  int status = 200;
  std::chrono::milliseconds delay{0};  // before the head
  std::string body = "{}";
  std::optional<std::string> location = std::nullopt;
};

inline const std::vector<std::string> kFreeServiceHosts = {
    "archive.org",     "api.jamendo.com",    "commons.wikimedia.org", "upload.wikimedia.org",
    "fw.example.test", "other.example.test",
};

// The target of a request without its query.
inline std::string path_of(const SeenRequest& seen) { return seen.target.substr(0, seen.target.find('?')); }
inline std::optional<std::string> header_of(const SeenRequest& seen, const std::string& name) {
  auto it = seen.headers.find(name);
  if (it == seen.headers.end()) return std::nullopt;
  return it->second;
}

class ScriptedServices {
 public:
  // fw.example.test answers on port 8443 too.
  ScriptedServices() {
    services_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    services_.start({{"fw.example.test", 8443}});
  }

  // `where` is a path, or a path and query for an answer to that query only.
  void answer(const std::string& host, const std::string& where, ServiceReply reply) {
    std::lock_guard lock(mutex_);
    replies_[{host, where}] = std::move(reply);
  }

  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mutex_);
    auto all = services_.seen();
    return {all.begin() + static_cast<std::ptrdiff_t>(forgotten_), all.end()};
  }
  std::vector<SeenRequest> seen_at(const std::string& host) {
    std::vector<SeenRequest> out;
    for (auto& s : seen()) {
      if (s.host == host) out.push_back(s);
    }
    return out;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    forgotten_ = services_.count();
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    services_.record(req);
    const std::string host = host_of(req);
    ServiceReply reply{.status = 404, .body = "not here"};
    {
      std::lock_guard lock(mutex_);
      auto it = replies_.find({host, req.target});
      if (it == replies_.end()) it = replies_.find({host, req.path});
      if (it != replies_.end()) reply = it->second;
    }
    if (reply.delay.count() > 0) services_.hold(reply.delay);
    res.status = reply.status;
    if (reply.location) res.set_header("Location", *reply.location);
    res.set_content(reply.body, "application/json");
  }

  // Before the fake, which serves on its own thread until it is destroyed.
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, ServiceReply> replies_;
  std::size_t forgotten_ = 0;
  FakeServices services_{kFreeServiceHosts};
};

}  // namespace desktop::testing
