#pragma once
// Fixtures of the voice start-up tests: stand-ins for the AI servers (small
// Python scripts that record how they were started and then serve loopback
// HTTP on the port they were given), free ports, an environment table and a
// platform without microphones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/file.hpp"
#include "base/json.hpp"
#include "desktop/voice/ai_process.hpp"
#include "voice_core/capture.hpp"

namespace desktop::testing {

namespace fs = std::filesystem;

// A port nothing listens on at the moment.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline void write_executable(const fs::path& path, const std::string& text, mode_t mode = 0755) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline void write_text(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// How a fake server behaves once it has recorded its start.
enum class FakeMode {
  Serve,     // 200 to every GET
  NotFound,  // 404 to every GET
  Exit,      // exits at once with code 3
};

// A server program at `path` that writes {"argv","cwd","pid","env"} to
// `path`.json, then behaves as `mode` on the port after "--port".
inline void write_fake_server(const fs::path& path, FakeMode mode) {
  const char* mode_text = mode == FakeMode::Serve ? "serve" : mode == FakeMode::NotFound ? "404" : "exit";
  write_executable(path, std::string("#!/usr/bin/python3\n"
                                     "import sys, os, json, http.server\n"
                                     "record = sys.argv[0] + '.json'\n"
                                     "with open(record + '.tmp', 'w') as f:\n"
                                     "    json.dump({'argv': sys.argv[1:], 'cwd': os.getcwd(), 'pid': os.getpid(),\n"
                                     "               'env': {k: os.environ.get(k, '') for k in\n"
                                     "                       ('HF_HUB_OFFLINE', 'PYTHONIOENCODING')}}, f)\n"
                                     "os.rename(record + '.tmp', record)\n"
                                     "mode = '") +
                             mode_text +
                             "'\n"
                             "if mode == 'exit':\n"
                             "    sys.exit(3)\n"
                             "port = int(sys.argv[sys.argv.index('--port') + 1])\n"
                             "status = 404 if mode == '404' else 200\n"
                             "class Handler(http.server.BaseHTTPRequestHandler):\n"
                             "    def do_GET(self):\n"
                             "        self.send_response(status)\n"
                             "        self.send_header('Content-Length', '2')\n"
                             "        self.end_headers()\n"
                             "        self.wfile.write(b'ok')\n"
                             "    def log_message(self, *args):\n"
                             "        pass\n"
                             "http.server.HTTPServer(('127.0.0.1', port), Handler).serve_forever()\n");
}

struct FakeStart {
  std::vector<std::string> argv;
  std::string cwd;
  int pid = 0;
  std::map<std::string, std::string> env;
};

}  // namespace desktop::testing

template <>
struct base::json::Record<desktop::testing::FakeStart> {
  using T = desktop::testing::FakeStart;
  static constexpr std::string_view name = "FakeStart";
  static constexpr auto fields = std::tuple{field("argv", &T::argv), field("cwd", &T::cwd), field("pid", &T::pid),
                                            field("env", &T::env)};
};

namespace desktop::testing {

// The recorded start of the fake at `path`; none when it never started.
inline std::optional<FakeStart> fake_start(const fs::path& path) {
  auto text = base::read_file(fs::path(path.string() + ".json"));
  if (!text) return std::nullopt;
  auto start = base::json::from_str<FakeStart>(*text);
  if (!start) return std::nullopt;
  return *start;
}

// The recorded start of a fake that nothing waits for, once it is there.
inline std::optional<FakeStart> wait_fake_start(const fs::path& path) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    if (auto start = fake_start(path)) return start;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// True once the process is gone or a zombie.
inline bool process_ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// An environment of these variables only.
inline platform::shell::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// A system without microphones.
struct NoMicrophones : voice_core::AudioInput {
  base::Result<std::vector<platform::audio_io::InputDevice>> devices() override {
    return std::vector<platform::audio_io::InputDevice>{};
  }
  std::optional<platform::audio_io::InputDevice> default_device() override { return std::nullopt; }
  base::Result<platform::audio_io::InputConfig> default_config(const platform::audio_io::InputDevice&) override {
    return base::fail("no device");
  }
  base::Result<std::unique_ptr<Stream>> build_stream(const platform::audio_io::InputDevice&,
                                                     const platform::audio_io::InputConfig&,
                                                     platform::audio_io::RawCaptureCallback,
                                                     platform::audio_io::StreamErrorCallback) override {
    return base::fail("no device");
  }
};

}  // namespace desktop::testing
