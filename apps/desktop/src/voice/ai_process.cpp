/*
 * Finds, starts and probes the local programs that serve speech models. A caller locates a binary,
 * start_ai_process spawns it with common stream and lifetime settings, and the probes tell whether
 * something accepts connections or answers HTTP on the loopback port. launch_whisper_server joins
 * these steps and blocks until the server answers, exits or runs out of time. The AiProcess that
 * is handed back owns the child, so the caller must keep it for as long as the server is needed.
 */
#include "desktop/voice/ai_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "components/manifest.hpp"

namespace desktop {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kPortProbeTimeout{180};
constexpr std::chrono::milliseconds kHttpProbeTimeout{800};
constexpr std::chrono::milliseconds kWhisperPoll{100};

// One client for all probes, built on first use. Its short total timeout bounds each probe, so a
// server that accepts but never answers cannot stall the polling loop.
const platform::http::Client& probe_http_client() {
  static const platform::http::Client client(
      platform::http::ClientOptions{.timeouts = {.total = kHttpProbeTimeout}});
  return client;
}

bool executable_file(const fs::path& path, bool follow_links) {
  struct stat info {};
  const int rc = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  // The type is tested as well as the permission, because folders usually carry the execute bit
  // too.
  return rc == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Tells whether anything accepts TCP connections on the port, without saying what it is.
// Connecting without blocking lets poll limit the wait; a failure to create the socket counts as
// no listener.
bool probe_local_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(kPortProbeTimeout.count()));
    } while (rc < 0 && errno == EINTR);
    int error = 0;
    socklen_t size = sizeof error;
    // A finished connect makes the socket writable whether it succeeded or not, so SO_ERROR has to
    // decide: a refused connection polls as ready but reports ECONNREFUSED here.
    connected = rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

// Only the response head is looked at and the body is left unread. Any success status will do; an
// error status or no answer in time is false.
bool probe_http_ok(std::uint16_t port, std::string_view path) {
  platform::http::Request request;
  request.url = fmt::format("http://{}:{}{}", kLoopbackHost, port, path);
  auto stream = probe_http_client().open_stream(request);
  return stream && stream->head().is_success();
}

// The Release subfolder is tried before the folder itself, so it wins when both hold the binary.
// The file must not be a link, and a relative path that fails validation is skipped rather than
// joined to the root.
std::optional<fs::path> locate_server_binary(const fs::path& root, std::string_view folder, std::string_view name) {
  const std::string candidates[] = {fmt::format("{}/Release", folder), std::string(folder)};
  for (const auto& candidate : candidates) {
    const std::string relative = fmt::format("{}/{}", candidate, name);
    if (!components::validate_relative_path(relative)) continue;
    const fs::path full = root / relative;
    if (executable_file(full, /*follow_links=*/false)) return full;
  }
  return std::nullopt;
}

// Takes a bare program name only; a name with a slash would bypass the search. The first match in
// PATH order wins, and links are followed because programs in system folders are often links.
std::optional<fs::path> find_on_path(std::string_view name, const platform::shell::EnvLookup& env) {
  const auto path = env("PATH");
  if (!path || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    std::erase(folder, '"');
    // Empty and relative entries are skipped, so nothing is run from the current folder. With
    // "/usr/bin::bin:/opt/x" only /usr/bin and /opt/x are searched.
    if (!folder.empty() && folder.front() == '/') {
      fs::path candidate = fs::path(folder) / std::string(name);
      if (executable_file(candidate, /*follow_links=*/true)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Zero, which the standard library reports for an unknown count, is taken as 4. The result stays
// between 4 and 8: 2 gives 4, 6 gives 6 and 16 gives 8.
std::string server_thread_count(unsigned processors) {
  if (processors == 0) processors = 4;
  return std::to_string(std::clamp(processors, 4u, 8u));
}

// Sets the streams and lifetime options itself, overriding whatever the caller put there. Standard
// output is discarded, so a chatty server cannot block on a pipe nobody reads, while its errors
// appear among the app's own.
base::Result<AiProcess> start_ai_process(platform::process::Command command) {
  command.stdin_mode = platform::process::Input::Null;
  command.stdout_mode = platform::process::Output::null();
  command.stderr_mode = platform::process::Output::inherit();
  command.tied_to_program = true;
  command.untied_when_tie_fails = true;
  auto child = platform::process::spawn(command);
  if (!child) return base::fail(fmt::format("could not start local AI service: {}", child.error().text));
  // A failed tie is only logged: the server runs either way, but may then survive the app.
  switch (child->tie()) {
    case platform::process::Tie::NoSpawner:
      base::log("[ai] ", "could not create a job object; AI servers may outlive the app");
      break;
    case platform::process::Tie::Refused:
      base::log("[ai] ", "could not tie an AI server's lifetime to the app's");
      break;
    default:
      break;
  }
  return AiProcess{std::move(*child)};
}

std::optional<AiProcess> launch_whisper_server(const fs::path& root, const fs::path& program, const fs::path& model,
                                               const std::string& threads, std::string_view label,
                                               const VoiceConfig& config) {
  base::log("[voice] ", "Whisper mode: {}", label);
  base::log("[voice] ", "Whisper model: {}", display_path(model));
  platform::process::Command command;
  command.program = program.string();
  command.args = {"-m",  model.string(), "-t", threads, "--best-of", "3", "-fa", "--port",
                  std::to_string(config.whisper_port), "--host", std::string(kLoopbackHost)};
  // A program given as a bare name has no parent folder and runs in the root instead.
  command.working_directory = program.has_parent_path() ? program.parent_path() : root;
  auto started = start_ai_process(std::move(command));
  if (!started) {
    base::log("[voice] ", "{} Whisper failed to start: {}", label, started.error());
    return std::nullopt;
  }
  const auto deadline = Clock::now() + config.whisper_start_deadline;
  while (Clock::now() <= deadline) {
    // Probed before the exit check and the pause, so a server that is ready returns without delay.
    // The time is tested only between rounds, so the last probe may end a little after the
    // deadline.
    if (probe_http_ok(config.whisper_port, "/")) return std::move(*started);
    if (started->child.try_wait()) break;
    std::this_thread::sleep_for(kWhisperPoll);
  }
  // The label only picks this message. The fallback itself is up to the caller, which gets the
  // same empty result for every failure.
  if (label == "CUDA GPU") base::log("[voice] ", "{} Whisper unavailable; trying the portable CPU fallback", label);
  return std::nullopt;  // dropping the process kills it and waits for it
}

std::string display_path(const fs::path& path) { return base::text::from_utf8_lossy(path.native()); }

// A program that is missing, cannot be started, overruns the deadline or exits with an error all
// give false, so callers can use this as a plain yes or no. It blocks for up to the quick program
// deadline.
bool command_succeeds(std::string_view program, const std::vector<std::string>& args, const VoiceConfig& config) {
  auto found = find_on_path(program, config.env);
  if (!found) return false;
  auto child = platform::process::spawn(platform::process::Command{.program = found->string(), .args = args});
  if (!child) return false;
  auto status = child->wait_for(config.quick_program_deadline);
  // A program that hangs is killed when the child is dropped, and fails.
  return status && status->success();
}

}  // namespace desktop
