// The voice start-up of a normal (not smoke) run: what it reports with
// outside servers, and local servers on fakes that end with the program.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "kelo_harness.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Kelo;
using e2e::TempDir;
using ::testing::HasSubstr;

// The diagnostics once the start-up has recorded them.
std::string reported_diagnostics(Kelo& kelo) {
  const auto give_up = std::chrono::steady_clock::now() + e2e::kWaitLimit;
  std::string body;
  while (std::chrono::steady_clock::now() < give_up) {
    body = kelo.call("get_voice_diagnostics").body;
    if (body.find(R"("input_device":"")") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return body;
}

bool port_taken(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return taken;
}

bool ended(int pid) {
  auto stat = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

bool wait_ended(int pid) {
  const auto give_up = std::chrono::steady_clock::now() + e2e::kWaitLimit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(VoiceStartup, OutsideServersWithAndWithoutTheWantedMicrophone) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string diagnostics;
    std::string status;
    std::string line = "";  // a line the start-up logs
  };
  const Case cases[] = {
      {{{"TAVILUNE_LLAMA_URL", "http://127.0.0.1:9"}},
       R"({"available":true,"ai_ready":true,"input_device":"System audio capture device"})",
       R"("idle")"},
      {{{"TAVILUNE_WHISPER_URL", ""}, {"TAVILUNE_INPUT_DEVICE", "studio mic"}},
       R"j({"available":false,"ai_ready":true,"input_device":"unavailable (input audio device matching 'studio mic' was not found)"})j",
       R"("unavailable")"},
      // A temporary folder that is gone gives way to /tmp; one where no folder
      // can be made leaves nothing to record to.
      {{{"TAVILUNE_LLAMA_URL", "http://127.0.0.1:9"}, {"TMPDIR", "/nonexistent/tmp"}},
       R"({"available":true,"ai_ready":true,"input_device":"System audio capture device"})",
       R"("idle")"},
      {{{"TAVILUNE_LLAMA_URL", "http://127.0.0.1:9"}, {"TMPDIR", "/proc"}},
       R"({"available":false,"ai_ready":true,"input_device":"System audio capture device"})",
       R"("unavailable")", "[voice] no temporary folder for the recordings: /proc/tavilune-voice-"},
  };
  for (const auto& c : cases) {
    Kelo kelo({.smoke = false, .env = c.env});
    EXPECT_EQ(reported_diagnostics(kelo), c.diagnostics);
    EXPECT_EQ(kelo.call("get_voice_status").body, c.status);
    if (!c.line.empty()) {
      EXPECT_TRUE(kelo.wait_stderr(c.line));
    }
    EXPECT_EQ(kelo.terminate(), 0);
    // Nothing local was started or waited for, all the program's life.
    for (const auto& line : kelo.stderr_lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("Whisper")));
  }
}

// The names of the recordings' folders in `root`.
std::set<std::string> recordings_folders(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("tavilune-voice-")) names.insert(name);
  }
  return names;
}

// A folder of the recordings' kind whose lock file names a program.
void plant_folder(const fs::path& dir, const std::string& pid) {
  fs::create_directory(dir);
  std::ofstream(dir / "owner.lock") << pid;
  std::ofstream(dir / "tavilune-utterance-1-0.wav") << "RIFF";
}

std::string only_new(const std::set<std::string>& now, const std::set<std::string>& before) {
  std::vector<std::string> fresh;
  for (const auto& name : now)
    if (!before.contains(name)) fresh.push_back(name);
  return fresh.size() == 1 ? fresh.front() : "";
}

// Every start makes a private folder for the utterance files: it goes when
// the program ends in order, and a start removes what a killed run left,
// but never a running program's folder nor another user's.
TEST(VoiceStartup, TheRecordingsFolderGoesAtTheEndAndAKilledRunsAtTheNextStart) {
  TempDir tmp;
  const std::map<std::string, std::string> env = {{"TAVILUNE_LLAMA_URL", "http://127.0.0.1:9"},
                                                  {"TMPDIR", tmp.path().string()}};
  const bool root = ::geteuid() == 0;
  if (root) {
    plant_folder(tmp / "tavilune-voice-others", "1");
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  // One that is not of this kind: left alone whatever it holds.
  plant_folder(tmp / "tavilune-other", "1");
  const std::set<std::string> planted = recordings_folders(tmp.path());

  std::string killed_folder;
  {
    Kelo killed({.smoke = false, .env = env});
    ASSERT_THAT(reported_diagnostics(killed), HasSubstr(R"("available":true)"));
    killed_folder = only_new(recordings_folders(tmp.path()), planted);
    ASSERT_FALSE(killed_folder.empty());
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL);
  }
  ASSERT_TRUE(fs::exists(tmp / killed_folder));

  Kelo first({.smoke = false, .env = env});
  ASSERT_THAT(reported_diagnostics(first), HasSubstr(R"("available":true)"));
  EXPECT_FALSE(fs::exists(tmp / killed_folder));
  const std::string first_folder = only_new(recordings_folders(tmp.path()), planted);
  ASSERT_FALSE(first_folder.empty());

  // A second program beside the first leaves the first one's folder alone.
  Kelo second({.smoke = false, .env = env});
  ASSERT_THAT(reported_diagnostics(second), HasSubstr(R"("available":true)"));
  EXPECT_TRUE(fs::exists(tmp / first_folder / "owner.lock"));
  EXPECT_EQ(recordings_folders(tmp.path()).size(), planted.size() + 2);

  EXPECT_EQ(first.terminate(), 0);
  EXPECT_EQ(second.terminate(), 0);
  EXPECT_EQ(recordings_folders(tmp.path()), planted);
  EXPECT_TRUE(fs::exists(tmp / "tavilune-other" / "owner.lock"));
  if (root) {
    EXPECT_TRUE(fs::exists(tmp / "tavilune-voice-others" / "owner.lock"));
  }
}

// A server that records its process id and serves 200 on its --port; the
// speech server only once its folder holds "go".
std::string fake_server(bool gated) {
  return std::string("#!/usr/bin/python3\n"
                     "import sys, os, time, http.server\n"
                     "open(sys.argv[0] + '.pid', 'w').write(str(os.getpid()))\n") +
         (gated ? "while not os.path.exists(os.path.join(os.path.dirname(sys.argv[0]), 'go')):\n"
                  "    time.sleep(0.02)\n"
                : "") +
         "port = int(sys.argv[sys.argv.index('--port') + 1])\n"
         "class Handler(http.server.BaseHTTPRequestHandler):\n"
         "    def do_GET(self):\n"
         "        self.send_response(200)\n"
         "        self.send_header('Content-Length', '0')\n"
         "        self.end_headers()\n"
         "    def log_message(self, *args):\n"
         "        pass\n"
         "http.server.HTTPServer(('127.0.0.1', port), Handler).serve_forever()\n";
}

TEST(VoiceStartup, LocalServersOnFakesAreAwaitedReportedAndEndWithTheProgram) {
  if (port_taken(8080) || port_taken(8081)) GTEST_SKIP() << "the speech or language-model port is in use";
  const std::string whisper = "components/third_party/whisper.cpp/build/bin/whisper-server";
  const std::string llama = "components/third_party/llama.cpp/build/bin/llama-server";
  Kelo kelo({.smoke = false,
             .files = {{"components/models/whisper/ggml-small.bin", "x"},
                       {"components/models/llm/qwen2.5-1.5b-instruct-q4_k_m.gguf", "x"}},
             .programs = {{whisper, fake_server(true)}, {llama, fake_server(false)}}});
  kelo.watch_events();
  ASSERT_TRUE(kelo.wait_stderr("[voice] Whisper mode: portable CPU"));
  { std::ofstream((kelo.dir() / whisper).parent_path() / "go"); }

  auto diagnostics = kelo.wait_event("voice-diagnostics");
  ASSERT_TRUE(diagnostics);
  EXPECT_THAT(*diagnostics, HasSubstr(R"("ai_ready":true)"));
  EXPECT_THAT(*diagnostics, HasSubstr(R"("available":true)"));
  auto status = kelo.wait_event("voice-status");
  ASSERT_TRUE(status);
  EXPECT_THAT(*status, HasSubstr(R"("idle")"));
  EXPECT_TRUE(kelo.wait_stderr("[voice] local Whisper + intent services ready"));

  const int whisper_pid = std::stoi(e2e::read_file(kelo.dir() / (whisper + ".pid")));
  const int llama_pid = std::stoi(e2e::read_file(kelo.dir() / (llama + ".pid")));
  EXPECT_FALSE(ended(whisper_pid));
  EXPECT_FALSE(ended(llama_pid));
  EXPECT_EQ(kelo.terminate(), 0);
  EXPECT_TRUE(wait_ended(whisper_pid));
  EXPECT_TRUE(wait_ended(llama_pid));
}

}  // namespace
