/*
 * Reports whether the designed voice can be installed, is installed and is being served, and runs
 * its installer script. The install runs on a detached thread that turns script output into
 * progress events and finishes with one done event. A process-wide flag admits one install at a
 * time: voice_pack_install raises it, and either the worker or the failed thread start lowers it.
 */
#include "desktop/voice/voice_pack.hpp"

#include <sys/stat.h>

#include <cstring>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"

namespace desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHealthBodyLimit = 64 * 1024;
constexpr std::size_t kDetailChars = 300;
constexpr std::size_t kLineChars = 200;

}  // namespace

// The sink holds its own copy of the handle, because the detached installer thread goes on using
// it after the command that made it has returned.
EventSink app_events(const platform::shell::AppHandle& app) {
  return [app](std::string_view event, std::string payload) { (void)app.emit_json(event, std::move(payload)); };
}

std::atomic<bool>& voice_pack_installing() {
  static std::atomic<bool> installing{false};
  return installing;
}

// Returns the first thing found missing as text for the user, or nullopt when nothing is. Either
// name of the Python launcher will do.
std::optional<std::string> check_voice_pack_prerequisites(const VoiceConfig& config) {
  if (!command_succeeds("nvidia-smi", {"-L"}, config)) return "Нужна видеокарта NVIDIA с драйвером";
  if (command_succeeds("python3", {"--version"}, config) || command_succeeds("python", {"--version"}, config))
    return std::nullopt;
  return fmt::format("Нужен Python 3.10 или новее ({}), он ставится отдельно", kPythonSite);
}

// Asks the local server's health endpoint. No answer or a body that is not JSON reads as "off",
// while JSON without a usable stage reads as "loading". For example
// {"ready":false,"stage":"warmup"} gives "loading" with the detail "warmup".
ServerState read_voice_server_state(const VoiceConfig& config) {
  const ServerState off{"off", std::nullopt};
  platform::http::Client client(platform::http::ClientOptions{.timeouts = {.total = config.voice_health_deadline}});
  platform::http::Request request;
  request.url = fmt::format("http://{}:{}/health", kLoopbackHost, config.voice_design_port);
  request.max_body_size = kHealthBodyLimit;
  auto response = client.send(request);
  if (!response) return off;
  auto value = base::json::parse(response->body);
  if (!value) return off;
  const auto* object = value->as_object();
  if (!object) return {"loading", std::nullopt};
  // The first as_bool tests that the field is a boolean and the second reads it, so a value such
  // as "yes" falls through to the stage. A true `ready` wins over whatever the stage says.
  if (const auto* ready = object->find("ready"); ready && ready->as_bool() && *ready->as_bool()) return {"ready", {}};
  const auto* stage = object->find("stage");
  const std::string* stage_text = stage ? stage->as_string() : nullptr;
  if (stage_text && *stage_text == "failed") {
    const auto* error = object->find("error");
    const std::string* error_text = error ? error->as_string() : nullptr;
    if (!error_text) return {"failed", std::nullopt};
    // Cut to 300 characters, since the text comes from the server and ends up in the status shown
    // to the user.
    return {"failed", std::string(base::text::first_chars(*error_text, kDetailChars))};
  }
  if (stage_text) return {"loading", *stage_text};
  return {"loading", std::nullopt};
}

VoicePackStatus voice_pack_status(const VoicePlaces& places, const VoiceConfig& config) {
  VoicePackStatus status;
  status.reason = check_voice_pack_prerequisites(config);
  status.installed = locate_designed_voice(places, config.base_folder, config.env).has_value();
  // The server is asked only when the voice is installed; otherwise the call skips the wait, which
  // can last up to voice_health_deadline.
  if (status.installed) {
    auto state = read_voice_server_state(config);
    status.server = std::move(state.server);
    status.detail = std::move(state.detail);
  }
  status.installing = voice_pack_installing().load(std::memory_order_acquire);
  status.can_install = !status.reason.has_value();
  return status;
}

// Success means that the installer thread started, not that the voice is installed; the outcome
// arrives with the done event.
base::Result<void> voice_pack_install(const VoicePlaces& places, const VoiceConfig& config, EventSink events) {
  if (auto missing = check_voice_pack_prerequisites(config)) return base::fail(*missing);
  auto target = voice_pack_dir(places);
  if (!target) return base::fail("нет папки данных приложения");
  const auto installer = designed_voice_scripts_dir(places, config.base_folder) / "setup.sh";
  struct stat info {};
  // A directory named setup.sh is refused as well as a missing file, as bash could run neither.
  if (::stat(installer.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
    return base::fail("не найден установщик голоса (setup.sh)");
  // The exchange returns the old value, so of two simultaneous calls only one sees false and goes
  // on. It comes after the other checks so that their early returns have no flag to lower.
  if (voice_pack_installing().exchange(true)) return base::fail("Установка уже идёт");
  // Paths are copied and the sink is moved in, because the thread outlives this call and its
  // arguments.
  auto thread = base::spawn_thread("", base::kDefaultStack, [installer, target = *target, events = std::move(events)] {
    run_voice_pack_installer(installer, target, events);
  });
  if (!thread) {
    // No worker exists to lower the flag in this case; left raised, it would refuse each later
    // install.
    voice_pack_installing().store(false, std::memory_order_release);
    return base::fail(fmt::format("не удалось запустить установщик: {}", thread.error()));
  }
  thread->detach();
  return base::ok();
}

namespace {

VoiceConfig program_config(const VoicePlaces& places) { return VoiceConfig{.base_folder = voice_base_folder(places)}; }

}  // namespace

VoicePackStatus voice_pack_status_command(const platform::shell::AppHandle& app) {
  const auto places = VoicePlaces::of(app);
  return voice_pack_status(places, program_config(places));
}

base::Result<void> voice_pack_install_command(const platform::shell::AppHandle& app) {
  const auto places = VoicePlaces::of(app);
  return voice_pack_install(places, program_config(places), app_events(app));
}

// Splits at carriage returns and newlines, trims the pieces and drops empty ones. "10%\r20%\r\n"
// gives "10%" and "20%": the gap between \r and \n is empty and is skipped. Each piece is cut to
// 200 characters.
std::vector<std::string> installer_line_pieces(std::string_view line) {
  const std::string text = base::text::from_utf8_lossy(line);
  std::vector<std::string> pieces;
  std::string_view rest = text;
  while (true) {
    const auto end = rest.find_first_of("\r\n");
    auto piece = base::text::trim(rest.substr(0, end));
    if (!piece.empty()) pieces.push_back(std::string(base::text::first_chars(piece, kLineChars)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return pieces;
}

void run_voice_pack_installer(const fs::path& installer, const fs::path& target, const EventSink& events) {
  VoicePackOutcome outcome;
  // Holding `events` by reference works because this function reads the child's output to the end
  // before it returns.
  auto forward = [&events](std::string_view line) {
    for (auto& piece : installer_line_pieces(line))
      events(kVoicePackProgressEvent, base::json::to_string(VoicePackLine{std::move(piece)}));
  };
  platform::process::Command command;
  // When the path search finds nothing, the bare name is tried, and a failed start is then
  // reported through the outcome.
  command.program = find_on_path("bash").value_or("bash").string();
  command.args = {installer.string(), "-Target", target.string()};
  // A progress bar redrawn with carriage returns goes out one redraw at a
  // time instead of as one line that grows until the script ends.
  command.stdout_mode = platform::process::Output::lines(forward, /*carriage_return_ends_line=*/true);
  command.stderr_mode = platform::process::Output::lines(forward, /*carriage_return_ends_line=*/true);
  auto child = platform::process::spawn(command);
  if (!child) {
    outcome.message = fmt::format("не удалось запустить установщик: {}", std::strerror(child.error().error_number));
  } else {
    const auto status = child->wait();
    (void)child->read_output();  // every line handed over before the outcome
    outcome.ok = status.success();
    outcome.message =
        outcome.ok ? "Голос установлен. Перезапустите приложение." : "Установка не удалась. Подробности: в конце журнала выше";
  }
  // Lowered before the done event, so a front end that reacts by asking for the status or by
  // retrying does not find the install still marked as running.
  voice_pack_installing().store(false, std::memory_order_release);
  events(kVoicePackDoneEvent, base::json::to_string(outcome));
}

}  // namespace desktop
