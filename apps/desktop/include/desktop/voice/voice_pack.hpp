#pragma once
// The voice pack: whether the designed voice is installed and what its
// server says, and its installer, a script run in the background whose
// output reaches the front end line by line. The installer never starts the
// server; the next start of the program does.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop/voice/ai_process.hpp"
#include "desktop/voice/designed_voice.hpp"

namespace desktop {

inline constexpr std::string_view kVoicePackProgressEvent = "voice-pack-progress";
inline constexpr std::string_view kVoicePackDoneEvent = "voice-pack-done";
inline constexpr std::string_view kPythonSite = "python.org";

struct VoicePackStatus {
  bool installed = false;
  std::string server = "off";  // "ready", "loading", "failed" or "off"
  std::optional<std::string> detail;
  bool installing = false;
  bool can_install = false;
  std::optional<std::string> reason;
  std::string size = "около 14 ГБ";
  friend bool operator==(const VoicePackStatus&, const VoicePackStatus&) = default;
};

struct VoicePackLine {
  std::string line;
};

struct VoicePackOutcome {
  bool ok = false;
  std::string message;
};

struct ServerState {
  std::string server;
  std::optional<std::string> detail;
  friend bool operator==(const ServerState&, const ServerState&) = default;
};

// An event by name with its JSON payload; a failure to send is ignored.
using EventSink = std::function<void(std::string_view event, std::string payload_json)>;
EventSink app_events(const platform::shell::AppHandle& app);

// True while an installation runs.
std::atomic<bool>& voice_pack_installing();

// The first missing prerequisite: an NVIDIA driver (nvidia-smi -L), then a
// Python (python3 --version, else python --version); none when both answer.
std::optional<std::string> check_voice_pack_prerequisites(const VoiceConfig& config);

// The designed-voice server's health on the config's port, within the
// config's limit (400 ms unless told).
ServerState read_voice_server_state(const VoiceConfig& config);

VoicePackStatus voice_pack_status(const VoicePlaces& places, const VoiceConfig& config);

// Refuses, or starts the installer on a thread of its own and returns.
base::Result<void> voice_pack_install(const VoicePlaces& places, const VoiceConfig& config, EventSink events);

// The commands, with the running program's folders and events.
VoicePackStatus voice_pack_status_command(const platform::shell::AppHandle& app);
base::Result<void> voice_pack_install_command(const platform::shell::AppHandle& app);

// The installer thread's body: `bash <setup.sh> -Target <target>`, its output
// sent as voice-pack-progress, then voice-pack-done once the flag is cleared.
void run_voice_pack_installer(const std::filesystem::path& installer, const std::filesystem::path& target,
                              const EventSink& events);

// The pieces of one line of installer output that go out as
// voice-pack-progress: split at CR and LF, trimmed, empty ones dropped,
// each cut to 200 characters.
std::vector<std::string> installer_line_pieces(std::string_view line);

}  // namespace desktop

template <>
struct base::json::Record<desktop::VoicePackStatus> {
  using T = desktop::VoicePackStatus;
  static constexpr std::string_view name = "VoicePackStatus";
  static constexpr auto fields = std::tuple{
      field("installed", &T::installed),     field("server", &T::server),   field("detail", &T::detail),
      field("installing", &T::installing),   field("can_install", &T::can_install),
      field("reason", &T::reason),           field("size", &T::size),
  };
};

template <>
struct base::json::Record<desktop::VoicePackLine> {
  using T = desktop::VoicePackLine;
  static constexpr std::string_view name = "VoicePackLine";
  static constexpr auto fields = std::tuple{field("line", &T::line)};
};

template <>
struct base::json::Record<desktop::VoicePackOutcome> {
  using T = desktop::VoicePackOutcome;
  static constexpr std::string_view name = "VoicePackOutcome";
  static constexpr auto fields = std::tuple{field("ok", &T::ok), field("message", &T::message)};
};
