/*
 * Brings up what the voice assistant needs and reports the outcome to the app. A detached thread
 * finds or launches the local speech and language servers, waits until both answer over HTTP,
 * builds clients for their addresses and hands a context to the capture thread, whose body runs
 * the voice loop. If either server address comes from the environment, neither of these two
 * servers is launched and the wait is skipped. The recordings' folder is held apart from the other
 * services, in a mutex-guarded static, so that it can be dropped at program end.
 */
#include "desktop/voice/voice_startup.hpp"

#include <sys/stat.h>

#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "desktop/core/components.hpp"
#include "desktop/voice/designed_voice.hpp"
#include "desktop/voice/voice_thread.hpp"
#include "desktop/voice/wake_word.hpp"
#include "voice_core/intent_model.hpp"
#include "voice_core/lines.hpp"
#include "voice_core/recording.hpp"
#include "voice_core/stt.hpp"

namespace desktop {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kReadinessPause{250};
constexpr std::string_view kLargeModel = "models/whisper/ggml-large-v3-turbo-q5_0.bin";
constexpr std::string_view kBaseModel = "models/whisper/ggml-base.bin";
constexpr std::string_view kSmallModel = "models/whisper/ggml-small.bin";
// Beside the GPU build; without it the build cannot use the GPU.
constexpr std::string_view kGpuRuntime = "libggml-cuda.so";

// Follows symbolic links, as stat does: a link to a regular file passes, while a directory, a
// dangling link or a failed lookup gives false.
bool regular_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The error_code overload keeps a failed lookup from throwing; the path then counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A value that is not valid UTF-8 counts as unset.
std::optional<std::string> text_variable(const VoiceConfig& config, const char* name) {
  auto value = config.env(name);
  if (value && !base::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Appends at most one process to servers. The GPU build is tried first; the portable CPU build
// follows when the GPU conditions fail or that launch returns nothing. With no usable pair of
// binary and model, servers stays as it was and the caller's readiness wait decides.
void start_speech_server(const fs::path& root, const std::string& threads, const VoiceConfig& config,
                         std::vector<AiProcess>& servers) {
  const auto portable = locate_server_binary(root, "third_party/whisper.cpp/build/bin", "whisper-server");
  const auto gpu = locate_server_binary(root, "tools/whisper-cuda", "whisper-server");
  const auto quality = config.env("TAVILUNE_VOICE_QUALITY");
  // Affects the CPU build only: max prefers the large model, any other value or none the base one.
  // The GPU build below loads the large model either way.
  const bool max_quality = quality && base::text::eq_ignore_ascii_case(*quality, "max");
  const fs::path large = root / kLargeModel;
  const fs::path preferred = max_quality ? large : root / kBaseModel;
  const fs::path small = root / kSmallModel;

  std::optional<AiProcess> started;
  const auto accelerator = config.env("TAVILUNE_VOICE_ACCELERATOR");
  // The file checks and the setting come first because nvidia-smi starts a child process; it runs
  // only when everything else already allows the GPU.
  if (gpu && regular_file(gpu->parent_path() / kGpuRuntime) && regular_file(large) &&
      !(accelerator && base::text::eq_ignore_ascii_case(*accelerator, "cpu")) &&
      command_succeeds("nvidia-smi", {"-L"}, config)) {
    started = launch_whisper_server(root, *gpu, large, threads, "CUDA GPU", config);
  }
  if (!started && portable) {
    // The first model that exists is the only one tried, so a failed launch does not move on to
    // the next. Normally the order is base, small, large; with max it is large, small, large,
    // where the last entry repeats a path already found missing.
    for (const auto* model : {&preferred, &small, &large}) {
      if (!path_exists(*model)) continue;
      started = launch_whisper_server(root, *portable, *model, threads, "portable CPU", config);
      break;
    }
  }
  if (started) servers.push_back(std::move(*started));
}

// Takes the 1.5b model before the 0.5b one. A missing binary or model ends it silently, a failed
// start is logged, and in both cases servers gains nothing.
void start_language_model(const fs::path& root, const std::string& threads, const VoiceConfig& config,
                          std::vector<AiProcess>& servers) {
  const auto program = locate_server_binary(root, "third_party/llama.cpp/build/bin", "llama-server");
  std::optional<fs::path> model;
  for (std::string_view name : {"models/llm/qwen2.5-1.5b-instruct-q4_k_m.gguf",
                                "models/llm/qwen2.5-0.5b-instruct-q4_k_m.gguf"}) {
    if (path_exists(root / name)) {
      model = root / name;
      break;
    }
  }
  if (!program || !model) return;
  platform::process::Command command;
  command.program = program->string();
  command.working_directory = root;
  // With -np 1 a single slot gets the whole 3072-token context. The cap on heard text in
  // voice_thread.cpp is reckoned from this size, so the two must change together.
  command.args = {"-m",     model->string(), "-t", threads, "-tb", threads, "--port", std::to_string(config.llama_port),
                  "--host", std::string(kLoopbackHost), "-c", "3072", "-np", "1", "-ngl", "99", "-fa", "on"};
  const fs::path lora = root / "models/llm/tavilune-intent-lora.gguf";
  // The adapter is optional: without the file the server runs the plain model.
  if (regular_file(lora)) {
    base::log("[voice] ", "loading intent LoRA adapter: {}", display_path(lora));
    command.args.push_back("--lora");
    command.args.push_back(lora.string());
  }
  auto started = start_ai_process(std::move(command));
  if (!started) {
    base::log("[voice] ", "{}", started.error());
    return;
  }
  servers.push_back(std::move(*started));
}

// Whisper is probed only once the language server has answered, since && stops at the first
// failure.
bool both_answer(const VoiceConfig& config) {
  return probe_http_ok(config.llama_port, "/health") && probe_http_ok(config.whisper_port, "/");
}

// The recordings' folder of this run, kept until the program ends in order.
base::Mutex<std::optional<voice_core::HeldTempDir>>& recordings_folder() {
  // The startup thread never leaves its final loop, so a folder held on its stack would not be
  // destroyed at exit. Held here, it can be reached from another thread.
  static base::Mutex<std::optional<voice_core::HeldTempDir>> folder;
  return folder;
}

// Polls until both servers answer or the deadline passes, then probes once more, so a server that
// came up during the last pause still counts. The call can therefore outlast the deadline by one
// pause and the time of the probes.
bool wait_for_readiness(const VoiceConfig& config) {
  const auto deadline = Clock::now() + config.readiness_deadline;
  while (Clock::now() <= deadline && !both_answer(config)) std::this_thread::sleep_for(kReadinessPause);
  return both_answer(config);
}

}  // namespace

// Has no error result: a failed server, device lookup, folder or capture shows up in the log, the
// diagnostics or the status, and the rest is still returned. It can block for the whole readiness
// deadline, hence its own thread.
VoiceServices bring_up_voice_services(const VoiceStartupInputs& inputs, const VoiceConfig& config,
                                      voice_core::AudioInput& input) {
  VoiceServices services;
  const auto& app = inputs.app;
  const auto whisper_variable = text_variable(config, "TAVILUNE_WHISPER_URL");
  const auto llama_variable = text_variable(config, "TAVILUNE_LLAMA_URL");
  // One variable is enough to stop both local launches. The other address then falls back to
  // loopback with its configured port, and ai_ready is taken as true without a probe.
  services.outside = whisper_variable || llama_variable;

  bool ai_ready = services.outside;
  if (!services.outside) {
    const fs::path root = resolve_components_root(app, config.base_folder).value_or(config.base_folder);
    const std::string threads = server_thread_count(std::thread::hardware_concurrency());
    // A listener already on a port is taken to be that server (loopback only).
    if (!probe_local_port(config.whisper_port)) start_speech_server(root, threads, config, services.servers);
    // Each port is checked by itself, so one server may be reused while the other is launched.
    if (!probe_local_port(config.llama_port)) start_language_model(root, threads, config, services.servers);
    ai_ready = wait_for_readiness(config);
    if (ai_ready) {
      base::log("[voice] ", "local Whisper + intent services ready");
    } else {
      base::log("[voice] ", "local AI services did not become ready before timeout");
    }
  }

  const auto places = VoicePlaces::of(app);
  // Runs with outside services too, and after the readiness wait, so this server has no influence
  // on ai_ready.
  if (auto install = locate_designed_voice(places, config.base_folder, config.env); install && places.data_dir) {
    if (auto started = launch_voice_design_server(*install, *places.data_dir / "voice", config))
      services.servers.push_back(std::move(*started));
  }

  services.whisper_url = whisper_variable.value_or(fmt::format("http://{}:{}", kLoopbackHost, config.whisper_port));
  services.llama_url = llama_variable.value_or(fmt::format("http://{}:{}", kLoopbackHost, config.llama_port));
  auto whisper = std::make_shared<const voice_core::WhisperClient>(voice_core::build_whisper_client(services.whisper_url));
  voice_core::set_remark_endpoint(services.llama_url);
  auto intent = std::make_shared<const voice_core::IntentClient>(voice_core::build_intent_client(services.llama_url));

  // The pointer is set in either case; an empty optional inside means that no engine was chosen,
  // and the voice loop then sends each utterance on without this check.
  auto wake_word = std::make_shared<const std::optional<WakeWordEngine>>(
      select_wake_word_engine(config.base_folder / kWakeWordFolder, config.env));
  if (wake_word->has_value()) base::log("[voice] ", "personal wake-word pre-filter active (models/wakeword)");

  std::string device;
  if (auto name = voice_core::get_input_device_name(input, config.env)) {
    device = std::move(*name);
  } else {
    device = fmt::format("unavailable ({})", voice_core::describe_capture_error(name.error()));
  }

  // Every utterance is written to a private folder before it is heard:
  // without one the assistant would be deaf. The folders of runs that did
  // not end in order go first.
  const fs::path temp_root = voice_core::temp_root(config.env);
  voice_core::remove_abandoned_temp_dirs(temp_root);
  auto held_dir = voice_core::HeldTempDir::make(temp_root);
  std::optional<fs::path> private_dir;
  if (held_dir) {
    // The path is copied because held_dir is moved into the static below, while the context still
    // needs to know where to write.
    private_dir = held_dir->path();
  } else {
    base::log("[voice] ", "no temporary folder for the recordings: {}", held_dir.error());
  }

  VoiceThreadContext context{.speech = inputs.speech,
                             .app = app,
                             .engine = inputs.engine,
                             .whisper = std::move(whisper),
                             .intent = std::move(intent),
                             .wake_word = std::move(wake_word),
                             .catalogue = inputs.catalogue,
                             .base_folder = config.base_folder,
                             .start_liked_download = inputs.start_liked_download,
                             .private_dir = private_dir};
  auto model = voice_core::resolve_vad_model_path(config.base_folder, app.resource_dir());
  bool available = false;
  // Being available takes three things: a private folder, a started capture thread and ready
  // servers. Capture is started even when ai_ready is false, but the status then says unavailable.
  if (private_dir) {
    auto capture =
        voice_core::spawn_capture_thread(std::move(model), make_voice_thread_body(std::move(context)), input);
    if (capture) {
      // The folder moves to the static only after capture has started; on a failure held_dir still
      // owns it and lets go of it on return.
      services.capture = std::move(*capture);
      *recordings_folder().lock_ignoring_poison() = std::move(*held_dir);
      available = ai_ready;
    } else {
      base::log("[voice] ", "microphone unavailable: {}", voice_core::describe_capture_error(capture.error()));
    }
  }

  // Stored before the events go out, so that a listener reading the diagnostics on an event finds
  // the new values.
  VoiceDiagnostics diagnostics{.available = available, .ai_ready = ai_ready, .input_device = std::move(device)};
  *inputs.diagnostics->lock_ignoring_poison() = diagnostics;
  (void)emit_voice_diagnostics(app, diagnostics);
  (void)emit_voice_status(app, available ? "idle" : "unavailable");
  return services;
}

// The lock lasts only for the swap; the folder is destroyed afterwards, when held goes out of
// scope. A second call, or one made before capture started, finds an empty value and does nothing.
void remove_voice_recordings_folder() {
  std::optional<voice_core::HeldTempDir> held;
  std::swap(held, *recordings_folder().lock_ignoring_poison());
}

// Success means only that the thread started; how the bring-up went is told later through
// diagnostics and status. The thread owns its inputs and config, as the caller may return at once.
base::Result<void> spawn_voice_startup(VoiceStartupInputs inputs, VoiceConfig config) {
  auto thread = base::spawn_thread("voice-startup", base::kDefaultStack,
                                   [inputs = std::move(inputs), config = std::move(config)] {
                                     [[maybe_unused]] auto kept = bring_up_voice_services(inputs, config);
                                     // The servers and the capture live as long as the program.
                                     for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
                                   });
  if (!thread) return base::fail(thread.error());
  // Joining would block forever, since the thread's loop has no end.
  thread->detach();
  return base::ok();
}

}  // namespace desktop
