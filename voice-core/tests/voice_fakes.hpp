#pragma once
// Generated WAV files and a loopback stand-in for the designed-voice server.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../../base/tests/temp_dir.hpp"
#include "platform/testkit/fake_server.hpp"
#include "voice_core/voice_server.hpp"

namespace voice_core::testing {

struct WavSpec {
  std::uint16_t tag = 1;  // 1 PCM, 3 float
  std::uint16_t channels = 1;
  std::uint32_t rate = 8000;
  std::uint16_t bits = 16;
  bool extensible = false;
};

inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A whole file around `data`, with an extra chunk before the format chunk
// that a reader must skip.
inline std::string make_wav(const WavSpec& spec, const std::string& data) {
  std::string fmt;
  const std::uint16_t align = spec.channels * ((spec.bits + 7) / 8);
  put16(fmt, spec.extensible ? 0xFFFE : spec.tag);
  put16(fmt, spec.channels);
  put32(fmt, spec.rate);
  put32(fmt, spec.rate * align);
  put16(fmt, align);
  put16(fmt, spec.bits);
  if (spec.extensible) {
    put16(fmt, 22);
    put16(fmt, spec.bits);
    put32(fmt, 0);
    put16(fmt, spec.tag);
    fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVE";
  body += "LIST";
  put32(body, 3);
  body += std::string("abc\0", 4);  // odd size, padded
  body += "fmt ";
  put32(body, static_cast<std::uint32_t>(fmt.size()));
  body += fmt;
  body += "data";
  put32(body, static_cast<std::uint32_t>(data.size()));
  body += data;
  std::string file = "RIFF";
  put32(file, static_cast<std::uint32_t>(body.size()));
  return file + body;
}

inline std::string pcm16(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (auto s : samples) put16(out, static_cast<std::uint16_t>(s));
  return out;
}

inline std::string float32(const std::vector<float>& samples) {
  std::string out;
  for (float f : samples) {
    std::uint32_t raw;
    std::memcpy(&raw, &f, 4);
    put32(out, raw);
  }
  return out;
}

// /health and /speak with answers a test sets, counting requests per path.
class FakeVoiceServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  FakeVoiceServer() {
    server_.routes().Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++counts_["/health"];
      res.status = health_.status;
      res.set_content(health_.body, "application/json");
    });
    server_.routes().Post("/speak", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++counts_["/speak"];
      speak_bodies_.push_back(req.body);
      const bool fail = fail_speak_at_ && counts_["/speak"] == *fail_speak_at_;
      res.status = fail ? 500 : speak_.status;
      res.set_content(fail ? "" : speak_.body, "audio/wav");
    });
    server_.start();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // A client of this server. Its readiness request may take as long as a
  // loaded machine needs to answer it: a late answer would read as "not
  // ready" and turn a spoken line into a beep.
  VoiceServerClient client(const std::filesystem::path& cache_dir,
                           const base::Clock* clock = &base::system_clock()) const {
    return VoiceServerClient{
        .base_url = url(), .cache_dir = cache_dir, .clock = clock, .health_timeout = std::chrono::seconds(60)};
  }

  void set_health(int status, std::string body) {
    std::lock_guard lock(mutex_);
    health_ = {status, std::move(body)};
  }
  void set_speak(int status, std::string body) {
    std::lock_guard lock(mutex_);
    speak_ = {status, std::move(body)};
  }
  // The n-th synthesis (from 1) answers 500.
  void fail_speak_at(int n) {
    std::lock_guard lock(mutex_);
    fail_speak_at_ = n;
  }
  int count(const std::string& path) {
    std::lock_guard lock(mutex_);
    return counts_[path];
  }
  std::vector<std::string> speak_bodies() {
    std::lock_guard lock(mutex_);
    return speak_bodies_;
  }

 private:
  std::mutex mutex_;
  Answer health_{200, R"({"ready":true})"};
  Answer speak_{200, make_wav({}, pcm16({0, 1000, -1000, 0}))};
  std::optional<int> fail_speak_at_;
  std::map<std::string, int> counts_;
  std::vector<std::string> speak_bodies_;
  // Last: stopped first, while what its handlers use still exists.
  platform::testkit::FakeServer server_;
};

using base::testing::TempDir;

}  // namespace voice_core::testing
