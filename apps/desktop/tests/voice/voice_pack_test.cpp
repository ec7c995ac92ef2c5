// The voice pack's status (prerequisites, installation, the server's
// health) and its installer's events.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/voice/voice_pack.hpp"
#include "platform/testkit/fake_server.hpp"
#include "temp_dir.hpp"
#include "voice/voice_fakes.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
using namespace std::chrono_literals;

// The tests compare these texts with the returned errors in full, so a rewording in the voice pack
// has to be repeated here.
constexpr const char* kNvidiaText = "Нужна видеокарта NVIDIA с драйвером";
constexpr const char* kPythonText = "Нужен Python 3.10 или новее (python.org), он ставится отдельно";

// The designed-voice server's /health as the test sets it.
struct HealthServer {
  // The cases fill this by designated initialiser, which C++ accepts only in declaration order:
  // status, body, delay. What a case leaves out makes an immediate 200.
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  platform::testkit::FakeServer server;
  std::mutex mutex;
  Answer answer;

  // The route is registered before start(), so no request can meet a server without it. The answer
  // is looked up on each request, which lets a test change it while the server runs.
  HealthServer() {
    server.routes().Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      Answer a;
      {
        // The answer is copied under the lock and the delay is waited out after the lock is
        // released; held during the wait, it would block set() for up to the 60 seconds of the
        // late case.
        std::lock_guard lock(mutex);
        a = answer;
      }
      server.wait_for_shutdown(a.delay);  // or until the server goes away
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    server.start();
  }
  void set(Answer a) {
    std::lock_guard lock(mutex);
    answer = std::move(a);
  }
};

// Shows how a health answer turns into a state and a detail, and that an unreadable body, a late
// answer and a refused connection all end as "off".
TEST(VoicePackHealth, TheServersAnswerReadAsItsState) {
  HealthServer health;
  // Answers that come get a limit no loaded build reaches; the late one
  // outlasts the usual limit by far.
  const VoiceConfig patient{.voice_design_port = static_cast<std::uint16_t>(health.server.port()),
                            .voice_health_deadline = 20s};
  // Same server, but with the default deadline, which the 60 s case has to overrun.
  const VoiceConfig usual{.voice_design_port = patient.voice_design_port};
  // 500 Cyrillic letters take 1000 bytes in UTF-8. The expected detail keeps the first 600 bytes,
  // which are 300 whole letters, so a limit counted in bytes instead of characters would fail
  // here.
  std::string long_error;
  for (int i = 0; i < 500; ++i) long_error += "ж";
  struct Case {
    HealthServer::Answer answer;
    ServerState state;
  };
  // A true "ready" wins over the stage and over the HTTP status. "ready" must be a boolean, since
  // 1 does not count, and "failed" must match in case, since "Failed" is just another loading
  // stage. For a failure the detail is the error if it is a string, otherwise it is the stage.
  // Valid JSON without usable fields, such as [], still means loading; only a body that is not
  // JSON means off.
  const Case cases[] = {
      {{.body = R"({"ready": true, "stage": "failed"})"}, {"ready", std::nullopt}},
      {{.body = R"({"ready": false, "stage": "failed", "error": ")" + long_error + "\"}"},
       {"failed", long_error.substr(0, 600)}},  // 300 characters, two bytes each
      {{.body = R"({"stage": "failed", "error": 42})"}, {"failed", std::nullopt}},
      {{.body = R"({"stage": "Failed"})"}, {"loading", "Failed"}},
      {{.body = R"({"stage": ""})"}, {"loading", ""}},
      {{.body = R"({"ready": false})"}, {"loading", std::nullopt}},
      {{.body = R"({"ready": 1, "stage": "loading models"})"}, {"loading", "loading models"}},
      {{.body = "[]"}, {"loading", std::nullopt}},
      {{.status = 500, .body = R"({"ready": true})"}, {"ready", std::nullopt}},
      {{.body = "warming up"}, {"off", std::nullopt}},
      {{.body = R"({"ready": true})", .delay = 60s}, {"off", std::nullopt}},
  };
  for (const auto& c : cases) {
    health.set(c.answer);
    // Only the delayed case runs with the default deadline; the patient one would make the test
    // sit through 20 s.
    EXPECT_EQ(read_voice_server_state(c.answer.delay > 0s ? usual : patient), c.state) << c.answer.body;
  }
  EXPECT_EQ(read_voice_server_state(VoiceConfig{.voice_design_port = free_port()}), (ServerState{"off", std::nullopt}));
}

// Collects the installer's events in arrival order.
class EventLog {
 public:
  // The callback keeps a pointer to this log and is called while the test goes on, hence the
  // mutex. The log must outlive the installation, so a test calls wait_done() before leaving its
  // scope.
  EventSink sink() {
    return [this](std::string_view event, std::string payload) {
      std::lock_guard lock(mutex_);
      // The flag is already down when the outcome goes out.
      if (event == kVoicePackDoneEvent) flag_at_done_ = voice_pack_installing().load();
      events_.emplace_back(std::string(event) + " " + payload);
      changed_.notify_all();
    };
  }
  // Returns a copy of everything received once the outcome is the last event. The condition is
  // checked before sleeping, so an installation already over returns at once. After 60 s it
  // returns whatever came, and the caller's checks fail instead of the test hanging.
  std::vector<std::string> wait_done() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] {
      return !events_.empty() && events_.back().starts_with(kVoicePackDoneEvent);
    });
    return events_;
  }
  bool flag_at_done() {
    std::lock_guard lock(mutex_);
    return flag_at_done_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  // Starts as true so that a test expecting false also fails when no outcome ever arrived.
  bool flag_at_done_ = true;
};

// Gives each test its own folder tree with fake tools, and a health server on a port of its own.
// Tests take away or add files to move the pack from one state to another.
class VoicePack : public ::testing::Test {
 protected:
  void SetUp() override {
    // Succeeds only when asked with -L, so a check that calls the tool in another way fails the
    // tests.
    write_executable(tmp_ / "bin/nvidia-smi", "#!/bin/sh\n[ \"$1\" = -L ]\n");
    write_executable(tmp_ / "bin/python3", "#!/bin/sh\n[ \"$1\" = --version ] && echo 'Python 3.8.10'\n");
  }
  // PATH holds nothing but the folder of fakes, so a real nvidia-smi or Python on the machine
  // cannot change the result. The config is built anew on each call.
  VoiceConfig config() const {
    return VoiceConfig{.base_folder = root(),
                       .voice_design_port = static_cast<std::uint16_t>(health_.server.port()),
                       .voice_health_deadline = 20s,
                       .env = env_of({{"PATH", (tmp_ / "bin").string()}})};
  }
  fs::path root() const { return tmp_ / "root"; }
  fs::path installer() const { return root() / "scripts/qwen-tts/setup.sh"; }

  // Must stay ahead of places_, whose initialiser reads it; members are initialised in the order
  // they are declared.
  base::testing::TempDir tmp_;
  VoicePlaces places_{.data_dir = tmp_ / "data", .resource_dir = tmp_ / "resource"};
  HealthServer health_;
};

TEST_F(VoicePack, PrerequisitesInOrder) {
  EXPECT_EQ(check_voice_pack_prerequisites(config()), std::nullopt);  // any Python that answers
  fs::remove(tmp_ / "bin/python3");
  // The second name, python, is tried when python3 is missing. This one prints nothing, so a
  // successful exit is enough.
  write_executable(tmp_ / "bin/python", "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(check_voice_pack_prerequisites(config()), std::nullopt);
  fs::remove(tmp_ / "bin/python");
  EXPECT_EQ(check_voice_pack_prerequisites(config()), kPythonText);
  fs::remove(tmp_ / "bin/nvidia-smi");
  EXPECT_EQ(check_voice_pack_prerequisites(config()), kNvidiaText);  // Python is not asked then
}

TEST_F(VoicePack, StatusOfAnInstalledPackAsksItsServer) {
  // The server answers from the start, yet the first status below says "off" with no detail: a
  // pack that is not installed does not get its server's state reported.
  health_.set({.body = R"({"ready": false, "stage": "designing the voice"})"});
  auto status = voice_pack_status(places_, config());
  // Compared as a whole string, so the names, the order and the nulls of the fields are all fixed
  // here.
  EXPECT_EQ(base::json::to_string(status),
            R"({"installed":false,"server":"off","detail":null,"installing":false,"can_install":true,"reason":null,)"
            R"("size":"около 14 ГБ"})");

  // With these five files in place the pack counts as installed: the Python of its environment,
  // the two model configs, and the script and persona from the base folder.
  write_text(tmp_ / "data/voice-pack/venv/bin/python");
  write_text(tmp_ / "data/voice-pack/models/Qwen3-TTS-12Hz-1.7B-VoiceDesign/config.json");
  write_text(tmp_ / "data/voice-pack/models/Qwen3-TTS-12Hz-1.7B-Base/config.json");
  write_text(root() / "scripts/qwen-tts/server.py");
  write_text(root() / "scripts/qwen-tts/persona.txt");
  // A missing driver blocks a new installation only. The pack stays installed and its server is
  // still asked, while can_install turns false and the reason is filled.
  fs::remove(tmp_ / "bin/nvidia-smi");
  status = voice_pack_status(places_, config());
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.server, "loading");
  EXPECT_EQ(status.detail, "designing the voice");
  EXPECT_FALSE(status.can_install);
  EXPECT_EQ(status.reason, kNvidiaText);
}

TEST_F(VoicePack, InstallerOutputGoesOutPieceByPieceThenTheOutcome) {
  // A carriage return ends a piece just as a newline does, so the first printf gives three lines.
  // The blank piece is dropped. Byte 351 (octal) is not valid UTF-8 by itself, and the 300 zeros
  // after it overrun the line limit; this line goes to stderr. The last text has no newline and
  // must still come out before the outcome.
  write_executable(installer(),
                   "[ \"$1\" = -Target ] || exit 7\n"
                   "printf '10%%\\r20%%\\r30%%\\n'\n"
                   "printf '  \\r\\n'\n"
                   "printf 'caf\\351 %0300d\\n' 0 >&2\n"
                   "printf 'последняя строка'\n"
                   "exit 1\n",
                   0644);  // run through bash, so no execute bit is needed
  EventLog log;
  ASSERT_TRUE(voice_pack_install(places_, config(), log.sink()));
  auto events = log.wait_done();
  // Five progress lines and the outcome. This has to hold before the outcome is cut off below, as
  // events.end() - 1 needs a non-empty list.
  ASSERT_GE(events.size(), 6u);
  // The two streams interleave; within each the order holds.
  std::vector<std::string> out(events.begin(), events.end() - 1);
  // A missing line gives out.size(), which is 5 here, so "less than 5" below means the line was
  // found.
  auto position = [&](const std::string& e) { return std::find(out.begin(), out.end(), e) - out.begin(); };
  // The limit is 200 characters after the repair: "caf", one replacement character and a space
  // make 5, and 195 zeros fill the rest. In bytes it would be 202, as the replacement character
  // takes three.
  const std::string cut = "caf\xEF\xBF\xBD " + std::string(195, '0');
  const std::vector<std::string> expected = {
      R"(voice-pack-progress {"line":"10%"})",
      R"(voice-pack-progress {"line":"20%"})",
      R"(voice-pack-progress {"line":"30%"})",
      R"(voice-pack-progress {"line":"последняя строка"})",
  };
  EXPECT_EQ(out.size(), 5u);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_LT(position(expected[i]), 5) << expected[i];
  EXPECT_LT(position(expected[0]), position(expected[1]));
  EXPECT_LT(position(expected[1]), position(expected[2]));
  EXPECT_LT(position(expected[2]), position(expected[3]));
  EXPECT_LT(position(R"(voice-pack-progress {"line":")" + cut + "\"}"), 5);
  EXPECT_EQ(events.back(),
            R"(voice-pack-done {"ok":false,"message":"Установка не удалась. Подробности: в конце журнала выше"})");
  EXPECT_FALSE(log.flag_at_done());
}

TEST_F(VoicePack, OneInstallationAtATimeAndTheInstallerCheckedFirst) {
  const auto release = tmp_ / "release";
  const auto started = tmp_ / "started";
  // The script reports that it runs by creating one file and then loops until the other appears,
  // so the test decides how long the installation lasts.
  write_executable(installer(),
                   ": > '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
                       "' ]; do sleep 0.02; done\necho done\nexit 0\n",
                   0644);
  EventLog log;
  ASSERT_TRUE(voice_pack_install(places_, config(), log.sink()));
  // The flag is up by the time voice_pack_install() returns, so no waiting is needed here.
  EXPECT_TRUE(voice_pack_status(places_, config()).installing);
  EXPECT_EQ(voice_pack_install(places_, config(), log.sink()), base::fail("Установка уже идёт"));
  // Moved only once the shell has read it: before, it found no script.
  while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fs::rename(installer(), installer().string() + ".moved");
  // The first installation is still running, yet the answer names the missing script: the script
  // is looked for before the running flag is tested.
  EXPECT_EQ(voice_pack_install(places_, config(), log.sink()), base::fail("не найден установщик голоса (setup.sh)"));
  // Lets the loop end. The rename did not disturb the running shell, which reads on from the file
  // it has open.
  write_text(release);
  auto events = log.wait_done();
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"(voice-pack-progress {"line":"done"})",
                        R"(voice-pack-done {"ok":true,"message":"Голос установлен. Перезапустите приложение."})"}));
  // Needs no wait: the flag goes down before the outcome is sent, and wait_done() has seen the
  // outcome.
  EXPECT_FALSE(voice_pack_status(places_, config()).installing);

  // The prerequisites come first, and without a data folder there is no target.
  VoicePlaces no_data{.data_dir = std::nullopt, .resource_dir = std::nullopt};
  // The script is still moved away here and below, so these two answers also show that the data
  // folder and the prerequisites are checked before it.
  EXPECT_EQ(voice_pack_install(no_data, config(), log.sink()), base::fail("нет папки данных приложения"));
  fs::remove(tmp_ / "bin/nvidia-smi");
  EXPECT_EQ(voice_pack_install(places_, config(), log.sink()), base::fail(kNvidiaText));
}

}  // namespace
}  // namespace desktop
