// The voice start-up on fake servers: which server is started with what,
// what is adopted or left alone, what is waited for, and what is recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/lock.hpp"
#include "desktop/voice/voice_startup.hpp"
#include "library/library_test_support.hpp"
#include "log_capture.hpp"
#include "platform/shell.hpp"
#include "platform/testkit/fake_server.hpp"
#include "temp_dir.hpp"
#include "voice/voice_fakes.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
using namespace std::chrono_literals;

// Paths below the base folder where the start-up looks for each server. The tests put their fakes
// exactly there, so a moved path has to change in both places.
constexpr const char* kPortable = "third_party/whisper.cpp/build/bin/whisper-server";
constexpr const char* kGpu = "tools/whisper-cuda/whisper-server";
constexpr const char* kLlama = "third_party/llama.cpp/build/bin/llama-server";

// A loopback server answering 200 to every GET, counting what it is asked.
struct Listener {
  platform::testkit::FakeServer server;
  // Atomic because the server's threads count while the test reads. Only HTTP requests are
  // counted; a connection that sends none leaves no trace here.
  std::atomic<int> requests{0};
  Listener() {
    server.routes().Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content("{}", "application/json");
    });
    server.start();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(server.port()); }
};

// Runs the whole start-up in temporary folders on ports of its own. A test writes the binaries and
// models it wants found, calls run(), and then looks at the kept servers, the fakes' records, the
// diagnostics and the log.
class VoiceStartup : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root() / "models/whisper"); }

  const fs::path& root() const { return root_.path(); }
  fs::path data() const { return data_.path(); }

  // Reads the port members at the time of the call, so a test that puts a listener on a port must
  // set the member first. The wide deadlines are for loaded machines; tests that expect a timeout
  // shorten them.
  VoiceConfig config(std::map<std::string, std::string> env = {}) {
    // emplace leaves a PATH given by the test alone. The default names one folder that is empty at
    // first, so no nvidia-smi is found unless a test writes one.
    env.emplace("PATH", (root() / "bin").string());
    return VoiceConfig{.base_folder = root(),
                       .llama_port = llama_port_,
                       .whisper_port = whisper_port_,
                       .voice_design_port = design_port_,
                       .readiness_deadline = 30s,
                       .whisper_start_deadline = 30s,
                       .env = env_of(std::move(env))};
  }

  // Passes neither engine nor catalogue, and a source without microphones, so a run ends after the
  // servers. The result owns the started processes: the caller has to keep it for as long as they
  // should live.
  VoiceServices run(const VoiceConfig& config) {
    VoiceStartupInputs inputs{
        .app = app_, .speech = {}, .engine = nullptr, .catalogue = nullptr, .diagnostics = diagnostics_, .start_liked_download = {}};
    return bring_up_voice_services(inputs, config, no_microphones_);
  }

  // The guard lives until the end of the full expression, so the copy is finished before the lock
  // is released.
  VoiceDiagnostics diagnostics() { return *diagnostics_->lock_ignoring_poison(); }

  // Matches a whole line. The log is kept for the whole test, so after several runs the line may
  // come from an earlier one; a test that has to tell its runs apart needs a LogCapture for each.
  bool logged(std::string_view line) {
    auto lines = log_.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool logged_containing(std::string_view part) {
    auto lines = log_.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }

  // The order matters: the shell is built on the data folder and the handle comes from the shell,
  // so each is declared after what it needs and destroyed before it.
  base::testing::TempDir root_, data_;
  platform::shell::Shell shell_{smoke_shell_config(data_.path())};
  platform::shell::AppHandle app_ = shell_.handle();
  std::shared_ptr<base::Mutex<VoiceDiagnostics>> diagnostics_ = std::make_shared<base::Mutex<VoiceDiagnostics>>();
  NoMicrophones no_microphones_;
  base::testing::LogCapture log_;
  // Nothing listens on these by default. A start-up that finds one of them answering adopts that
  // server instead of starting its own.
  std::uint16_t llama_port_ = free_port(), whisper_port_ = free_port(), design_port_ = free_port();
};

TEST_F(VoiceStartup, LocalServersStartWithTheirArgumentsAndAreAwaited) {
  write_fake_server(root() / kPortable, FakeMode::Serve);
  write_fake_server(root() / kLlama, FakeMode::Serve);
  write_text(root() / "models/whisper/ggml-small.bin");
  write_text(root() / "models/llm/qwen2.5-0.5b-instruct-q4_k_m.gguf");
  write_text(root() / "models/llm/tavilune-intent-lora.gguf");

  auto services = run(config());
  // Taken from the same function as the start-up's own value, so the expected arguments hold on
  // any number of cores.
  const auto threads = server_thread_count(std::thread::hardware_concurrency());
  auto whisper = fake_start(root() / kPortable);
  ASSERT_TRUE(whisper);
  // Comparing the full list also catches an extra or reordered argument. Only the small model is
  // present, so it is used although the base model is preferred when both exist.
  EXPECT_EQ(whisper->argv, (std::vector<std::string>{"-m", (root() / "models/whisper/ggml-small.bin").string(), "-t",
                                                     threads, "--best-of", "3", "-fa", "--port",
                                                     std::to_string(whisper_port_), "--host", "127.0.0.1"}));
  // Whisper runs in the folder of its binary, while the language model server below runs in the
  // base folder.
  EXPECT_EQ(fs::path(whisper->cwd), root() / "third_party/whisper.cpp/build/bin");
  auto llama = fake_start(root() / kLlama);
  ASSERT_TRUE(llama);
  const auto lora = (root() / "models/llm/tavilune-intent-lora.gguf").string();
  // The --lora pair comes last and depends on the adapter file written above.
  EXPECT_EQ(llama->argv,
            (std::vector<std::string>{"-m", (root() / "models/llm/qwen2.5-0.5b-instruct-q4_k_m.gguf").string(), "-t",
                                      threads, "-tb", threads, "--port", std::to_string(llama_port_), "--host",
                                      "127.0.0.1", "-c", "3072", "-np", "1", "-ngl", "99", "-fa", "on", "--lora",
                                      lora}));
  EXPECT_EQ(fs::path(llama->cwd), root());
  EXPECT_TRUE(logged("[voice] Whisper mode: portable CPU"));
  EXPECT_TRUE(logged("[voice] loading intent LoRA adapter: " + lora));
  EXPECT_TRUE(logged("[voice] local Whisper + intent services ready"));

  // No microphone: the services are ready, the assistant is not available.
  EXPECT_EQ(diagnostics(), (VoiceDiagnostics{.available = false,
                                             .ai_ready = true,
                                             .input_device = "unavailable (no input audio device available)"}));
  EXPECT_TRUE(logged("[voice] microphone unavailable: no input audio device available"));
  EXPECT_EQ(services.whisper_url, "http://127.0.0.1:" + std::to_string(whisper_port_));

  // The servers live as long as what the start-up kept.
  ASSERT_EQ(services.servers.size(), 2u);
  // Dropping the handles is what ends the processes. The pids come from the fakes' own records, so
  // they are still known afterwards.
  services.servers.clear();
  EXPECT_TRUE(process_ended(whisper->pid));
  EXPECT_TRUE(process_ended(llama->pid));
}

TEST_F(VoiceStartup, ModelChoiceAndTheTimeoutWhenNothingAnswers) {
  write_fake_server(root() / kPortable, FakeMode::Serve);
  write_text(root() / "models/whisper/ggml-base.bin");
  write_text(root() / "models/whisper/ggml-small.bin");
  write_text(root() / "models/whisper/ggml-large-v3-turbo-q5_0.bin");
  struct Case {
    std::optional<std::string> quality;
    const char* model;
  };
  // Without a choice the base model is taken, though the small and the large one are there too.
  // "MAX" picks the large one whatever its case, and an unknown word such as "maximum" falls back
  // to the default.
  const Case cases[] = {
      {std::nullopt, "ggml-base.bin"},
      {"MAX", "ggml-large-v3-turbo-q5_0.bin"},
      {"maximum", "ggml-base.bin"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.quality) env["TAVILUNE_VOICE_QUALITY"] = *c.quality;
    auto cfg = config(env);
    cfg.readiness_deadline = 300ms;  // no language model ever answers
    // Goes out of scope at the end of each round and takes its server along, which leaves the port
    // free; a server still listening would be adopted and the next model never passed.
    auto services = run(cfg);
    auto whisper = fake_start(root() / kPortable);
    ASSERT_TRUE(whisper);
    // argv[0] is "-m", so element 1 is the model's path.
    EXPECT_EQ(whisper->argv.at(1), (root() / "models/whisper" / c.model).string()) << c.model;
    EXPECT_TRUE(logged("[voice] local AI services did not become ready before timeout"));
    EXPECT_FALSE(diagnostics().ai_ready);
  }
}

TEST_F(VoiceStartup, TheGpuBuildIsTriedOnlyWithEverythingItNeedsAndFallsBack) {
  // This fake records its start and then exits, so the start-up sees the GPU build fail and has to
  // go on to the portable one.
  write_fake_server(root() / kGpu, FakeMode::Exit);
  write_text(root() / "tools/whisper-cuda/libggml-cuda.so");
  write_fake_server(root() / kPortable, FakeMode::Serve);
  write_text(root() / "models/whisper/ggml-base.bin");
  write_text(root() / "models/whisper/ggml-large-v3-turbo-q5_0.bin");
  struct Case {
    const char* name;
    int nvidia_exit;
    std::optional<std::string> accelerator;
    bool tried;
  };
  // Only the first case has both a working driver and no wish for the CPU. Each of the others
  // takes away one condition, so the GPU build must not even be started.
  const Case cases[] = {
      {"gpu", 0, std::nullopt, true},
      {"cpu asked", 0, "CPU", false},
      {"no driver", 1, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The fake's record of its start. Left over from the first round, it would make the later ones
    // look as if the GPU build had been tried.
    fs::remove(root() / (std::string(kGpu) + ".json"));
    write_executable(root() / "bin/nvidia-smi",
                     "#!/bin/sh\n[ \"$1\" = -L ] || exit 9\nexit " + std::to_string(c.nvidia_exit) + "\n");
    // A log for this round alone, so that the count below is exactly one or zero.
    base::testing::LogCapture log;
    std::map<std::string, std::string> env;
    if (c.accelerator) env["TAVILUNE_VOICE_ACCELERATOR"] = *c.accelerator;
    auto cfg = config(env);
    // No language model server exists in this test, so waiting for it would only cost time.
    cfg.readiness_deadline = 0ms;
    auto services = run(cfg);
    EXPECT_EQ(fake_start(root() / kGpu).has_value(), c.tried) << c.name;
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[voice] CUDA GPU Whisper unavailable; trying the portable CPU fallback"),
              c.tried ? 1 : 0)
        << c.name;
    // The portable build serves, with the preferred model.
    auto portable = fake_start(root() / kPortable);
    ASSERT_TRUE(portable) << c.name;
    EXPECT_EQ(portable->argv.at(1), (root() / "models/whisper/ggml-base.bin").string());
    // The GPU process that exited is not kept; the portable server is the only one.
    ASSERT_EQ(services.servers.size(), 1u) << c.name;
  }
}

TEST_F(VoiceStartup, ASpeechServerThatNeverAnswersIsKilledAtItsDeadline) {
  // A shell that writes its pid and becomes a sleep: the Python fake could
  // still be starting when a loaded machine reached the deadline, and was
  // killed before it had recorded anything.
  const fs::path server = root() / kPortable;
  // exec replaces the shell but keeps its process id, so the number written by echo $$ is the one
  // of the sleep that must be killed.
  write_executable(server, "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 600\n");
  write_text(root() / "models/whisper/ggml-small.bin");
  auto cfg = config();
  // Long enough for the shell to write its pid, short enough for a test that has to wait it out.
  cfg.whisper_start_deadline = 3s;
  cfg.readiness_deadline = 0ms;
  auto services = run(cfg);
  auto pid = base::read_file(fs::path(server.string() + ".pid"));
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_ended(std::stoi(*pid)));
  EXPECT_TRUE(services.servers.empty());
  // The server that timed out was the portable build itself, and no GPU build was there, so no
  // word of a fallback may appear.
  EXPECT_FALSE(logged_containing("fallback"));
}

TEST_F(VoiceStartup, ServersAlreadyListeningAreAdoptedAndStillProbed) {
  Listener llama, whisper;
  // Both ports are set before config() copies them.
  llama_port_ = llama.port();
  whisper_port_ = whisper.port();
  // Binaries and models are all present, so the taken ports are the only reason not to start
  // anything.
  write_fake_server(root() / kPortable, FakeMode::Serve);
  write_fake_server(root() / kLlama, FakeMode::Serve);
  write_text(root() / "models/whisper/ggml-small.bin");
  write_text(root() / "models/llm/qwen2.5-1.5b-instruct-q4_k_m.gguf");

  auto services = run(config());
  EXPECT_FALSE(fake_start(root() / kPortable));
  EXPECT_FALSE(fake_start(root() / kLlama));
  // Adopted servers are not among the owned ones, so dropping the services does not end them.
  EXPECT_TRUE(services.servers.empty());
  EXPECT_GE(llama.requests.load(), 2);  // a round and the final check
  EXPECT_GE(whisper.requests.load(), 2);
  EXPECT_TRUE(diagnostics().ai_ready);
}

TEST_F(VoiceStartup, OutsideServersAreNeitherStartedNorProbed) {
  // Stands on the very port the start-up would probe, so even a single request would be counted.
  Listener whisper;
  whisper_port_ = whisper.port();
  write_fake_server(root() / kPortable, FakeMode::Serve);
  write_fake_server(root() / kLlama, FakeMode::Serve);
  write_text(root() / "models/whisper/ggml-small.bin");
  write_text(root() / "models/llm/qwen2.5-1.5b-instruct-q4_k_m.gguf");
  struct Case {
    std::map<std::string, std::string> env;
    std::string whisper_url;
    std::string llama_url;
  };
  // Setting one of the two variables is enough to leave both servers alone. The first case names
  // only the language model, yet Whisper is not started either and keeps its usual local address.
  const Case cases[] = {
      {{{"TAVILUNE_LLAMA_URL", "http://model.test:9"}},
       "http://127.0.0.1:" + std::to_string(whisper_port_),
       "http://model.test:9"},
      {{{"TAVILUNE_WHISPER_URL", ""}}, "", "http://127.0.0.1:" + std::to_string(llama_port_)},
  };
  for (const auto& c : cases) {
    auto services = run(config(c.env));
    EXPECT_TRUE(services.outside);
    EXPECT_EQ(services.whisper_url, c.whisper_url);
    EXPECT_EQ(services.llama_url, c.llama_url);
    EXPECT_TRUE(services.servers.empty());
    // Taken as ready without asking: nothing listens on the language model's port, and the Whisper
    // listener's count below stays at zero.
    EXPECT_TRUE(diagnostics().ai_ready);
  }
  EXPECT_FALSE(fake_start(root() / kPortable));
  EXPECT_FALSE(fake_start(root() / kLlama));
  EXPECT_EQ(whisper.requests.load(), 0);
}

TEST_F(VoiceStartup, TheDesignedVoiceStartsWithItsInstallationUnlessItsPortIsTaken) {
  const fs::path pack = data() / "voice-pack";
  // The fake sits where the pack's own Python would be, so its recorded arguments begin with the
  // script to run.
  write_fake_server(pack / "venv/bin/python", FakeMode::Serve);
  write_text(pack / "models/Qwen3-TTS-12Hz-1.7B-VoiceDesign/config.json");
  write_text(pack / "models/Qwen3-TTS-12Hz-1.7B-Base/config.json");
  write_text(root() / "scripts/qwen-tts/server.py");
  write_text(root() / "scripts/qwen-tts/persona.txt");
  // Marks the other servers as outside, so the designed voice is the only process this test can
  // start.
  const std::map<std::string, std::string> outside = {{"TAVILUNE_LLAMA_URL", ""}};
  {
    // The scope ends the listener and the first services before the second run. The log check
    // inside has to come first, since the second run writes the very words it rules out.
    Listener taken;
    design_port_ = taken.port();
    auto services = run(config(outside));
    EXPECT_FALSE(fake_start(pack / "venv/bin/python"));
    EXPECT_FALSE(logged_containing("designed voice"));
  }
  // A new port, set before config() reads it. The installation is the same as above, so the free
  // port alone makes the difference.
  design_port_ = free_port();
  auto services = run(config(outside));
  ASSERT_EQ(services.servers.size(), 1u);
  // The start-up does not wait for this server, so its record may appear a little later than run()
  // returns.
  auto start = wait_fake_start(pack / "venv/bin/python");
  ASSERT_TRUE(start);
  // The voice folder lies beside voice-pack in the data folder, not inside it, while the models
  // come from the pack and the scripts from the base folder.
  EXPECT_EQ(start->argv, (std::vector<std::string>{(root() / "scripts/qwen-tts/server.py").string(), "--port",
                                                   std::to_string(design_port_), "--voice-dir",
                                                   (data() / "voice").string(), "--persona",
                                                   (root() / "scripts/qwen-tts/persona.txt").string(),
                                                   "--design-model",
                                                   (pack / "models/Qwen3-TTS-12Hz-1.7B-VoiceDesign").string(),
                                                   "--base-model", (pack / "models/Qwen3-TTS-12Hz-1.7B-Base").string()}));
  // With HF_HUB_OFFLINE the Hugging Face library makes no network calls, so both models must be
  // found in the folders passed. PYTHONIOENCODING makes the output UTF-8 whatever the locale.
  EXPECT_EQ(start->env, (std::map<std::string, std::string>{{"HF_HUB_OFFLINE", "1"}, {"PYTHONIOENCODING", "utf-8"}}));
  EXPECT_TRUE(logged("[voice] designed voice starting (first start designs the voice, a few minutes)"));
}

}  // namespace
}  // namespace desktop
