#pragma once
// Loopback stand-ins for the servers that network sources talk to, built on
// the platform test kit: plain http, or https for a made-up host name that the
// client's test seams send to the local server.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_engine/source.hpp"
#include "fixtures.hpp"
#include "platform/testkit/fake_server.hpp"

namespace audio_engine::testing {

class Station {
 public:
  // `https`: the server answers for "audio.example.test" over TLS.
  explicit Station(bool https = false) {
    if (https) {
      pki_ = std::make_unique<platform::testkit::TestAuthority>(std::vector<std::string>{kHost});
      server_ = std::make_unique<platform::testkit::FakeServer>(*pki_);
    } else {
      server_ = std::make_unique<platform::testkit::FakeServer>();
    }
  }

  static constexpr const char* kHost = "audio.example.test";

  httplib::Server& routes() { return server_->routes(); }

  void start() {
    server_->start();
    if (pki_)
      redirect_ = std::make_unique<platform::testkit::ScopedRedirect>(
          *pki_, std::vector<platform::testkit::ScopedRedirect::Route>{{kHost, server_->port()}});
  }

  std::string url(const std::string& path) const {
    if (pki_) return std::string("https://") + kHost + path;
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  // For handlers that must hold still: true once the server is going away.
  bool hold(std::chrono::milliseconds limit = std::chrono::minutes(5)) { return server_->wait_for_shutdown(limit); }

  // Every request's headers, in arrival order.
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    requests_.push_back(req.headers);
  }
  std::vector<httplib::Headers> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> header_values(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& h : requests()) {
      auto it = h.find(name);
      out.push_back(it == h.end() ? "" : it->second);
    }
    return out;
  }

  // An ICY-free station: `file` as a chunked body of 4 KiB pieces, `pause`
  // apart, that ends with the file, or then holds still (a station gone quiet).
  void broadcast(const std::string& path, const std::filesystem::path& file, bool then_hold = false,
                 std::chrono::milliseconds pause = {}) {
    auto data = std::make_shared<std::vector<std::uint8_t>>(Fixtures::read(file));
    routes().Get(path, [this, data, then_hold, pause](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_chunked_content_provider("audio/mpeg", [this, data, then_hold, pause](std::size_t offset,
                                                                                    httplib::DataSink& sink) {
        if (offset > 0 && pause.count() > 0 && hold(pause)) return false;
        if (offset >= data->size()) {
          if (then_hold) {
            hold();
            return false;
          }
          sink.done();
          return true;
        }
        std::size_t n = std::min<std::size_t>(4096, data->size() - offset);
        return sink.write(reinterpret_cast<const char*>(data->data()) + offset, n);
      });
    });
  }

  // A station as a listener joins it: the body starts `join_at` bytes into
  // the stream (inside a frame, as a listener joins), sends its `burst` at
  // once and then `rate` bytes a second, the file looping for ever. With
  // `hold_after_burst` nothing follows the burst until release().
  struct OnAir {
    std::string content_type = "audio/mpeg";  // empty: none sent
    std::size_t join_at = 0;
    std::size_t burst = 64 * 1024;
    std::size_t rate = 16000;  // 128 kbit/s
    bool hold_after_burst = false;
  };
  void on_air(const std::string& path, const std::filesystem::path& file, OnAir how) {
    auto data = std::make_shared<std::vector<std::uint8_t>>(Fixtures::read(file));
    routes().Get(path, [this, data, how](const httplib::Request& req, httplib::Response& res) {
      record(req);
      auto started = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
      auto provider = [this, data, how, started](std::size_t offset, httplib::DataSink& sink) {
        std::size_t n = how.burst - std::min(offset, how.burst);
        if (n == 0) {
          if (how.hold_after_burst) {
            while (!released()) {
              if (hold(std::chrono::milliseconds(20))) return false;
            }
          }
          // Paced from the end of the burst, in tenths of a second.
          if (!*started) *started = std::chrono::steady_clock::now();
          n = std::max<std::size_t>(how.rate / 10, 1);
          const auto due = **started + std::chrono::microseconds((offset - how.burst) * 1'000'000 / how.rate);
          const auto now = std::chrono::steady_clock::now();
          if (due > now && hold(std::chrono::ceil<std::chrono::milliseconds>(due - now))) return false;
        }
        std::string piece;
        piece.reserve(n);
        for (std::size_t at = how.join_at + offset; piece.size() < n; ++at)
          piece.push_back(static_cast<char>((*data)[at % data->size()]));
        return sink.write(piece.data(), piece.size());
      };
      if (how.content_type.empty()) {
        res.set_chunked_content_provider("", provider);
        res.headers.erase("Content-Type");
      } else {
        res.set_chunked_content_provider(how.content_type, provider);
      }
    });
  }
  // A held station sends on.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  bool released() {
    std::lock_guard lock(mutex_);
    return released_;
  }

  // Serves `body` in pieces of `piece` bytes, `pause` apart, from the
  // requested offset; a server without ranges ignores Range.
  struct Body {
    std::string content_type = "audio/mpeg";
    bool length = true;  // Content-Length (else chunked)
    bool ranges = true;
    std::size_t piece = 16 * 1024;
    std::chrono::milliseconds pause{0};
    // The first answer holds still after this many bytes (none: never).
    std::optional<std::size_t> stall_after = std::nullopt;
    // Every answer holds still after its first piece.
    bool stall_always = false;
    // A range request is held this long before its answer's head, or
    // between its head and its body.
    std::chrono::milliseconds hold_range_heads{0};
    std::chrono::milliseconds hold_range_bodies{0};
  };
  void serve(const std::string& path, std::vector<std::uint8_t> bytes, Body how) {
    auto data = std::make_shared<std::string>(bytes.begin(), bytes.end());
    routes().Get(path, [this, data, how](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const bool ranged = req.has_header("Range");
      if (ranged && how.hold_range_heads.count() > 0 && hold(how.hold_range_heads)) return;
      bool first;
      {
        std::lock_guard lock(mutex_);
        first = served_[req.path]++ == 0;
      }
      if (!how.ranges) {
        res.set_header("Accept-Ranges", "none");
        // The kit's server would answer the Range itself.
        const_cast<httplib::Request&>(req).ranges.clear();
      }
      auto stall_at = how.stall_always ? std::optional<std::size_t>(how.piece) : first ? how.stall_after : std::nullopt;
      auto body_held = std::make_shared<bool>(ranged && how.hold_range_bodies.count() > 0);
      auto write = [this, data, how, stall_at, body_held](std::size_t from, std::size_t offset, std::size_t limit,
                                                          httplib::DataSink& sink) {
        if (std::exchange(*body_held, false) && hold(how.hold_range_bodies)) return false;
        if (stall_at && offset - from >= *stall_at) {
          hold();
          return false;
        }
        std::size_t n = std::min(how.piece, limit - offset);
        if (stall_at) n = std::min(n, from + *stall_at - offset);
        if (how.pause.count() > 0 && offset > from) std::this_thread::sleep_for(how.pause);
        return sink.write(data->data() + offset, n);
      };
      if (how.length) {
        res.set_content_provider(data->size(), how.content_type,
                                 [write, data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   // Sized providers are called with the range's own offsets.
                                   return write(0, offset, offset + length, sink);
                                 });
      } else {
        res.set_chunked_content_provider(how.content_type, [write, data](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= data->size()) {
            sink.done();
            return true;
          }
          return write(0, offset, data->size(), sink);
        });
      }
    });
  }

 private:
  std::unique_ptr<platform::testkit::TestAuthority> pki_;
  // Before the server, so that a request it still serves while it stops is
  // recorded into something that is there.
  std::mutex mutex_;
  std::vector<httplib::Headers> requests_;
  std::map<std::string, int> served_;
  bool released_ = false;
  // Made after the server but undone after it too: a request still held by
  // the server when it stops must not find the seams changing.
  std::unique_ptr<platform::testkit::ScopedRedirect> redirect_;
  std::unique_ptr<platform::testkit::FakeServer> server_;
};

// A 128 kbit/s stereo MP3 tone of `seconds`.
inline std::filesystem::path mp3_tone(double seconds) {
  auto& fx = Fixtures::get();
  return fx.ffmpeg("tone-" + std::to_string(int(seconds * 10)) + ".mp3", Fixtures::tone(seconds, 44100, 2),
                   {"-c:a", "libmp3lame", "-b:a", "128k"});
}

// Every sample a source yields.
inline std::vector<float> drain(SampleSource& source) {
  std::vector<float> all;
  while (auto s = source.next_sample()) all.push_back(*s);
  return all;
}

}  // namespace audio_engine::testing
