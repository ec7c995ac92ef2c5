#pragma once
// Fixtures of the component tests: artifact files with their catalogue rows,
// catalogues signed with a key made for the test, and an https server on
// loopback that answers artifact requests as it is told.
#include <httplib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "components/manifest.hpp"
#include "components/signing.hpp"
#include "platform/shell.hpp"
#include "platform/testkit/fake_program.hpp"
#include "platform/testkit/fake_server.hpp"

namespace desktop::component_testing {

namespace fs = std::filesystem;

inline constexpr const char* kFilesHost = "files.example.test";

inline std::string bytes_of(std::size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string sha256_hex(std::string_view bytes) { return base::hex_lower(base::sha256(bytes)); }

// The row of a file served at https://files.example.test/<name>.
inline components::ComponentArtifact artifact_for(const std::string& path, const std::string& name,
                                                  std::string_view bytes) {
  return components::ComponentArtifact{path, std::string("https://") + kFilesHost + "/" + name, bytes.size(),
                                       sha256_hex(bytes), std::nullopt, std::nullopt, std::nullopt};
}

inline std::string signed_catalogue(const components::SigningKey& key, std::vector<components::Component> list) {
  components::SignedComponentManifest m{1, std::move(list), ""};
  return components::catalogue_text(*components::sign_manifest(std::move(m), key));
}

inline std::string public_key_text(const components::SigningKey& key) { return base::base64_encode(key.public_key()); }

// A shell whose data folder is `dir` (through the smoke variable).
inline platform::shell::ShellConfig shell_in(const fs::path& dir) {
  platform::shell::ShellConfig config;
  config.env = [dir = dir.string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == platform::shell::kSmokeDirVariable) return dir;
    return std::nullopt;
  };
  return config;
}

// How the server answers one request.
struct Reply {
  int status = 200;
  std::string body;
  // Stop sending after this many body bytes and hold the connection open.
  std::optional<std::size_t> stall_at = std::nullopt;
  // Send nothing at all, not even the head.
  bool stall_head = false;
  // At `stall_at`, drop the connection instead of holding it.
  bool drop = false;
};

// https://files.example.test on loopback. A request for /<name> takes the
// next reply scripted for that name (the last one repeats; none: 404) and is
// recorded with its Range header.
class ArtifactServer {
 public:
  ArtifactServer() {
    server_.routes().Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    server_.start();
    redirect_.emplace(pki_, std::vector<platform::testkit::ScopedRedirect::Route>{{kFilesHost, server_.port()}});
  }

  void reply(const std::string& name, Reply r) {
    std::lock_guard lock(mutex_);
    replies_["/" + name].push_back(std::move(r));
  }
  // Replaces what is scripted for the name.
  void script(const std::string& name, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    replies_["/" + name] = std::deque<Reply>(replies.begin(), replies.end());
  }
  void serve_file(const std::string& name, std::string_view bytes) {
    reply(name, {.status = 200, .body = std::string(bytes)});
  }

  struct Seen {
    std::string path;
    std::optional<std::string> range;
  };
  std::vector<Seen> requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string url(const std::string& name) const { return std::string("https://") + kFilesHost + "/" + name; }
  const platform::testkit::TestAuthority& authority() const { return pki_; }
  int port() const { return server_.port(); }

  // Holds every request until release() (for overlapping calls).
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    Reply r;
    {
      std::unique_lock lock(mutex_);
      seen_.push_back({req.path, req.has_header("Range") ? std::optional(req.get_header_value("Range")) : std::nullopt});
      changed_.wait_for(lock, std::chrono::seconds(30), [this] { return !held_; });
      if (auto& script = replies_[req.path]; !script.empty()) {
        r = script.front();
        if (script.size() > 1) script.pop_front();
      } else {
        r.status = 404;
      }
    }
    if (r.stall_head) {
      server_.wait_for_shutdown(std::chrono::seconds(30));
      return;
    }
    res.status = r.status;
    // Chunked, so that the server library neither slices the body for a
    // Range header nor checks its length: the reply goes out as scripted.
    auto body = std::make_shared<std::string>(std::move(r.body));
    res.set_chunked_content_provider("application/octet-stream",
                                     [this, body, stall_at = r.stall_at, drop = r.drop](std::size_t offset, httplib::DataSink& sink) {
                                       const std::size_t end = std::min(body->size(), stall_at.value_or(body->size()));
                                       if (offset >= end) {
                                         if (stall_at && !drop) {
                                           server_.wait_for_shutdown(std::chrono::seconds(30));
                                           return false;
                                         }
                                         sink.done();
                                         return true;
                                       }
                                       const std::size_t n = std::min<std::size_t>(end - offset, 64 * 1024);
                                       return sink.write(body->data() + offset, n);
                                     });
  }

  platform::testkit::TestAuthority pki_{{kFilesHost}};
  // Before the server, so that a request it still serves while it stops
  // finds them there.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::map<std::string, std::deque<Reply>> replies_;
  std::vector<Seen> seen_;
  // Made after the server but undone after it too.
  std::optional<platform::testkit::ScopedRedirect> redirect_;
  platform::testkit::FakeServer server_{pki_};
};

}  // namespace desktop::component_testing
