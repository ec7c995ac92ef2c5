#pragma once
// The local AI servers the assistant talks to over loopback: the speech
// server (whisper-server), the language model (llama-server) and the
// designed-voice server (a Python script). Finding their programs, starting
// them tied to this program's lifetime, probing their ports, and the short
// outside programs (nvidia-smi, Python) that are asked a question and must
// answer in time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/shell/paths.hpp"

namespace desktop {

// Where the voice runtime looks and how long it waits. The defaults are the
// program's own; tests give free ports, short deadlines and a folder of
// their own.
struct VoiceConfig {
  // Model folders, the wake-word folder, the designed voice's workspace
  // layout and its scripts: the source tree in a developer build, else the
  // program's resource folder.
  std::filesystem::path base_folder = {};
  std::uint16_t llama_port = 8080;
  std::uint16_t whisper_port = 8081;
  std::uint16_t voice_design_port = 8082;
  // Both servers answering, in local mode.
  std::chrono::milliseconds readiness_deadline{35'000};
  // One start of the speech server answering.
  std::chrono::milliseconds whisper_start_deadline{15'000};
  // A short outside program (nvidia-smi, python3 --version) ending.
  std::chrono::milliseconds quick_program_deadline{3'000};
  // The designed-voice server's health answering; a loopback server answers
  // in far less.
  std::chrono::milliseconds voice_health_deadline{400};
  platform::shell::EnvLookup env = platform::shell::process_env;
};

inline constexpr std::string_view kLoopbackHost = "127.0.0.1";

// One started server. Dropping it kills the server's process group and
// waits for it.
struct AiProcess {
  platform::process::Child child;
};

// True when a TCP connection to 127.0.0.1:port is made within 180 ms.
bool probe_local_port(std::uint16_t port);

// A GET of http://127.0.0.1:<port><path> answered with a 2xx status within
// 800 ms; the body is not read.
bool probe_http_ok(std::uint16_t port, std::string_view path);

// `folder`/Release/`name`, else `folder`/`name`, under `root`: the first that
// is a regular file (a symbolic link does not count) with its execute bit.
// A candidate whose relative part is unsafe (absolute, "..") is skipped.
std::optional<std::filesystem::path> locate_server_binary(const std::filesystem::path& root, std::string_view folder,
                                                          std::string_view name);

// `name` in the first folder of PATH that holds it as an executable file.
// PATH is split at ":", quotes around a folder are removed, and empty and
// relative folders are skipped: nothing runs from the folder the program was
// started in.
std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  const platform::shell::EnvLookup& env = platform::shell::process_env);

// The processor count clamped to 4..8 (4 when it is unknown), as text.
std::string server_thread_count(unsigned processors);

// Starts a server: standard input and output on the null device, standard
// error shared with this program's, tied to this program's lifetime. Fails
// with "could not start local AI service: {}".
base::Result<AiProcess> start_ai_process(platform::process::Command command);

// Starts the speech server on the config's port and waits for it to answer
// GET / (at most the start deadline); a server that ends or stays silent is
// killed and nothing is given.
std::optional<AiProcess> launch_whisper_server(const std::filesystem::path& root, const std::filesystem::path& program,
                                               const std::filesystem::path& model, const std::string& threads,
                                               std::string_view label, const VoiceConfig& config);

// The path as text, with invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

// True when `program` (looked up on PATH) ran with `args` and exited with
// code 0 within the config's short deadline; its output is dropped, and a
// run past the deadline is killed and counts as failed.
bool command_succeeds(std::string_view program, const std::vector<std::string>& args, const VoiceConfig& config);

}  // namespace desktop
