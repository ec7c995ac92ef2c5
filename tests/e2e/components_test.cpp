// Components as a user meets them: the status of the models, an install from
// a loopback server with its progress events, and the pinned yt-dlp that a
// run outside smoke mode installs by itself unless a working one is found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <thread>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "components/signing.hpp"
#include "kelo_harness.hpp"
#include "platform/testkit/fake_program.hpp"
#include "platform/testkit/fake_server.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kHost = "files.example.test";

std::string bytes_of(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// https://files.example.test on loopback, serving fixed files and counting
// requests; a catalogue of them signed with a key made for the test.
class Files {
 public:
  Files() {
    server_.routes().Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++requests_;
      auto found = files_.find(req.path.substr(1));
      if (found == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(found->second, "application/octet-stream");
    });
    server_.start();
  }

  void add(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(bytes);
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  components::ComponentArtifact artifact(const std::string& path, const std::string& name) {
    std::lock_guard lock(mutex_);
    const std::string& bytes = files_.at(name);
    return {path, std::string("https://") + kHost + "/" + name, bytes.size(), base::hex_lower(base::sha256(bytes)),
            std::nullopt, std::nullopt, std::nullopt};
  }

  // Writes a signed catalogue into `dir` and names it, the key and the
  // server to the program.
  std::map<std::string, std::string> env(const fs::path& dir, const char* variable,
                                         std::vector<components::Component> list) const {
    components::SignedComponentManifest m{1, std::move(list), ""};
    const fs::path file = dir / "catalogue.json";
    std::ofstream(file) << components::catalogue_text(*components::sign_manifest(std::move(m), key_));
    return {{variable, file.string()},
            {"TAVILUNE_TEST_COMPONENT_KEY", base::base64_encode(key_.public_key())},
            {"TAVILUNE_CONNECT_TO", std::string(kHost) + ":443:127.0.0.1:" + std::to_string(server_.port())},
            {"TAVILUNE_CA_BUNDLE", pki_.ca_file().string()}};
  }

 private:
  platform::testkit::TestAuthority pki_{{kHost}};
  const components::SigningKey key_ = components::SigningKey::generate();
  // Before the server, so that a request it still serves while it stops
  // finds them there.
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  int requests_ = 0;
  platform::testkit::FakeServer server_{pki_};
};

std::size_t count_events(Kelo& kelo, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& e : kelo.events()) n += e.find(needle) != std::string::npos;
  return n;
}

TEST(Components, StatusOfAnEmptyDataFolder) {
  Kelo kelo;
  auto reply = kelo.call("components_status");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body,
            R"j([{"id":"whisper-base","title":"Распознавание речи (Whisper base)","installed":false,"bytes":0},)j"
            R"j({"id":"llm-intent","title":"Языковая модель команд (Qwen 2.5 1.5B)","installed":false,"bytes":0}])j");
  EXPECT_FALSE(fs::exists(kelo.dir() / "components"));
  EXPECT_EQ(kelo.terminate(), 0);
}

#ifdef CORVASH_COMPONENT_TEST_SEAMS

TEST(Components, InstallDownloadsWithProgressAndASecondCallSkipsWhatIsInstalled) {
  Files files;
  TempDir catalogue_dir;
  files.add("speech.bin", bytes_of(5 * 1024 * 1024, 1));
  files.add("intent.bin", bytes_of(1000, 2));
  Kelo kelo({.env = files.env(catalogue_dir.path(), "TAVILUNE_TEST_MODELS_CATALOG",
                              {{"whisper-base", "Речь", {files.artifact("models/whisper/speech.bin", "speech.bin")}},
                               {"llm-intent", "Команды", {files.artifact("models/llm/intent.bin", "intent.bin")}}})});
  kelo.watch_events();
  const std::string rows = R"([{"id":"whisper-base","title":"Речь","installed":true,"bytes":5242880},)"
                           R"({"id":"llm-intent","title":"Команды","installed":true,"bytes":1000}])";
  auto first = kelo.call("components_install");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, rows);
  EXPECT_EQ(files.requests(), 2);
  EXPECT_EQ(kelo.client({"call", "components_status"}).out, rows + "\n");

  ASSERT_TRUE(kelo.wait_event("component-progress"));
  // Two steps of 2 MiB on the way, then one closing event per component.
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (count_events(kelo, "\"finished\":true") < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count_events(kelo, R"("id":"whisper-base","done":)"), 3u);
  EXPECT_EQ(count_events(kelo, R"("finished":false,"error":null)"), 2u);
  EXPECT_EQ(count_events(kelo, R"({"id":"whisper-base","done":0,"total":5242880,"finished":true,"error":null})"), 1u);
  EXPECT_EQ(count_events(kelo, R"({"id":"llm-intent","done":0,"total":1000,"finished":true,"error":null})"), 1u);
  EXPECT_TRUE(fs::exists(kelo.dir() / "components/models/whisper/speech.bin.verified"));

  const auto progress = count_events(kelo, "component-progress");
  auto second = kelo.call("components_install");
  EXPECT_EQ(second.body, rows);
  EXPECT_EQ(files.requests(), 2);
  // A marker sent after the reply: events reach the stream in the order they
  // were given, so once the marker is there, any progress event of the
  // second install would be there too.
  const auto states = count_events(kelo, "\"event\":\"player-state\"");
  ASSERT_EQ(kelo.client({"shell", "tray-menu", "play-pause"}).exit_code, 0);
  const auto marked = std::chrono::steady_clock::now() + kWaitLimit;
  while (count_events(kelo, "\"event\":\"player-state\"") == states && std::chrono::steady_clock::now() < marked)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(count_events(kelo, "\"event\":\"player-state\""), states);
  EXPECT_EQ(count_events(kelo, "component-progress"), progress);
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(Components, AFailedDownloadReportsItsTitleAndKeepsThePartialFile) {
  Files files;
  TempDir catalogue_dir;
  files.add("speech.bin", bytes_of(4000, 1));
  auto artifact = files.artifact("models/whisper/speech.bin", "speech.bin");
  artifact.size = 8000;  // the server has only half of it
  Kelo kelo({.env = files.env(catalogue_dir.path(), "TAVILUNE_TEST_MODELS_CATALOG", {{"whisper-base", "Речь", {artifact}}})});
  kelo.watch_events();
  auto reply = kelo.call("components_install");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"j("Речь: загрузка оборвалась (4000 из 8000 байт); продолжите установку")j");
  auto closing = kelo.wait_event("component-progress");
  ASSERT_TRUE(closing);
  EXPECT_THAT(*closing, HasSubstr(R"({"id":"whisper-base","done":4000,"total":8000,"finished":true,)"
                                  R"j("error":"загрузка оборвалась (4000 из 8000 байт); продолжите установку"})j"));
  EXPECT_EQ(fs::file_size(kelo.dir() / "components/models/whisper/speech.bin.part"), 4000u);
  EXPECT_EQ(kelo.terminate(), 0);
}

// ---- the pinned yt-dlp, outside smoke runs ----

struct PinnedRun {
  Files files;
  TempDir catalogue_dir;
  TempDir empty_path;
  std::map<std::string, std::string> env;
  explicit PinnedRun(std::string program = "#!/bin/sh\necho 2026.10.21\n") {
    files.add("yt-dlp_linux", std::move(program));
    env = files.env(catalogue_dir.path(), "TAVILUNE_TEST_YTDLP_CATALOG",
                    {{"yt-dlp", "YouTube import helper", {files.artifact("bin/yt-dlp", "yt-dlp_linux")}}});
    env["PATH"] = empty_path.path().string();
    env["TAVILUNE_YTDLP"] = "";
  }
};

TEST(PinnedYtdlp, InstalledAtStartWhenNoneIsFoundAndExecutable) {
  PinnedRun run;
  Kelo kelo({.smoke = false, .env = run.env});
  const fs::path target = kelo.dir() / "components/bin/yt-dlp";
  EXPECT_TRUE(kelo.wait_stderr("[yt-dlp] verified pinned component installed at " + target.string()));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  EXPECT_EQ(run.files.requests(), 1);
  EXPECT_EQ(kelo.terminate(), 0);

  // Intact and marked: the next start neither downloads nor logs, all its
  // life (its check starts before it listens).
  run.env["XDG_DATA_HOME"] = kelo.dir().parent_path().string();
  Kelo again({.data_dir = kelo.dir(), .smoke = false, .env = run.env});
  EXPECT_EQ(again.call("get_state").status, 200);
  EXPECT_EQ(again.terminate(), 0);
  EXPECT_EQ(run.files.requests(), 1);
  for (const auto& line : again.stderr_lines()) EXPECT_THAT(line, Not(HasSubstr("[yt-dlp]")));
}

TEST(PinnedYtdlp, AWorkingYtdlpOnThePathIsUsedInstead) {
  PinnedRun run;
  platform::testkit::FakeProgram on_path("yt-dlp");
  run.env["PATH"] = on_path.dir().string();
  Kelo kelo({.smoke = false, .env = run.env});
  // The start-up's check asks it for its version, and decides once that
  // has answered.
  ASSERT_TRUE(eventually([&] { return !on_path.calls().empty() && !on_path.running(0); }));
  ASSERT_EQ(on_path.calls(), (std::vector<std::vector<std::string>>{{"--version"}}));
  EXPECT_EQ(kelo.terminate(), 0);
  EXPECT_EQ(run.files.requests(), 0);
  EXPECT_FALSE(fs::exists(kelo.dir() / "components"));
  for (const auto& line : kelo.stderr_lines()) EXPECT_THAT(line, Not(HasSubstr("[yt-dlp]")));
}

TEST(PinnedYtdlp, DownloadsTheSiteRefusesTellOnceThatTheIntactReleaseNeedsAnAppUpdate) {
  PinnedRun run;
  // The listener's own program, which the site refuses every time.
  platform::testkit::FakeProgram tool("yt-dlp");
  tool.answer({.exit_code = 1, .err = "ERROR: [youtube] refused: Sign in to confirm you're not a bot"});
  run.env["TAVILUNE_YTDLP"] = tool.path().string();
  Kelo kelo({.smoke = false, .env = run.env, .programs = {{"components/bin/yt-dlp", "#!/bin/sh\necho 2026.10.21\n"}}});
  const std::string intact = "[yt-dlp] installed pinned release is intact; a newer release needs a signed app update";
  auto save = [&](const std::string& id) {
    return kelo.call("offline_save", R"({"item":{"kind":"youtube","id":")" + id +
                                         R"(","title":"Kept","artist":"Band","thumbnail":null,"duration_secs":3}})");
  };
  auto refused = save("refused_1");
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body, HasSubstr("not a bot"));
  EXPECT_TRUE(kelo.wait_stderr(intact));
  const std::size_t runs = tool.calls().size();
  EXPECT_EQ(save("refused_2").status, 400);
  EXPECT_GT(tool.calls().size(), runs) << "the second download never ran";
  EXPECT_EQ(kelo.terminate(), 0);

  std::size_t told = 0;
  for (const auto& line : kelo.stderr_lines()) {
    told += line.find(intact) != std::string::npos;
    EXPECT_THAT(line, Not(HasSubstr("[yt-dlp] verified"))) << "an intact release was installed again";
  }
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(run.files.requests(), 0);
}

// The pinned release as a stand-in: it saves a short FLAC wherever "-o"
// points.
constexpr const char* kPinnedThatSaves =
    "#!/bin/sh\n"
    "o=''; prev=''\n"
    "for a in \"$@\"; do [ \"$prev\" = -o ] && o=$a; prev=$a; done\n"
    "[ -n \"$o\" ] && printf 'fLaC%064d' 0 > \"$o\"\n"
    "echo 2026.10.21\n";

HttpReply save_video(Kelo& kelo, const std::string& id) {
  return kelo.call("offline_save", R"({"item":{"kind":"youtube","id":")" + id +
                                       R"(","title":"Kept","artist":"Band","thumbnail":null,"duration_secs":3}})");
}

TEST(PinnedYtdlp, AYtdlpOnThePathTooOldForTheCommonOptionsIsReplacedByThePinnedOne) {
  using platform::testkit::ScriptedProgram;
  struct Case {
    const char* what;
    std::function<std::unique_ptr<ScriptedProgram>()> make;
  };
  const Case cases[] = {
      {"a stand-in answering as Debian 12's release", [] { return std::make_unique<platform::testkit::OutdatedYtdlp>(); }},
      // scripts/setup installs it. Nothing it is given gets past its option
      // parser; a proxy on a closed port stands guard all the same. Its
      // version is answered without starting Python: on a loaded machine
      // that start can take past the start-up check's 10 s, and a check that
      // times out rightly counts the tool as missing.
      {"Debian's own yt-dlp",
       [] {
         return std::make_unique<ScriptedProgram>(
             "yt-dlp", "export http_proxy=http://127.0.0.1:1 https_proxy=http://127.0.0.1:1 ALL_PROXY=http://127.0.0.1:1\n"
                       "[ \"$*\" = --version ] && { echo 2023.03.04; exit 0; }\n"
                       "exec /usr/bin/yt-dlp \"$@\"\n");
       }},
  };
  ASSERT_TRUE(fs::exists("/usr/bin/yt-dlp")) << "scripts/setup installs Debian's yt-dlp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PinnedRun run(kPinnedThatSaves);
    auto old = c.make();
    platform::testkit::FakeProgram node("node");
    run.env["PATH"] = old->dir().string() + ":" + node.dir().string();
    Kelo kelo({.smoke = false, .env = run.env});
    // It answers its version, so the start-up leaves it in place.
    ASSERT_TRUE(eventually([&] { return !old->calls().empty() && !old->running(0); }));
    ASSERT_EQ(old->calls(), (std::vector<std::vector<std::string>>{{"--version"}}));

    // Until the start-up's check has ended, a run is told that the pinned
    // release is still coming; the first one after it starts the install.
    HttpReply refused;
    ASSERT_TRUE(eventually([&] {
      refused = save_video(kelo, "first_1");
      return refused.body.find("ещё скачивается") == std::string::npos;
    })) << refused.body;
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body,
              R"("найденный yt-dlp слишком старый (не знает параметра --js-runtimes): устанавливаю подходящую версию )"
              R"(автоматически — повторите через минуту, либо обновите его вручную (pip install -U yt-dlp) или укажите )"
              R"(путь в TAVILUNE_YTDLP")");
    const fs::path target = kelo.dir() / "components/bin/yt-dlp";
    EXPECT_TRUE(kelo.wait_stderr("[yt-dlp] verified pinned component installed at " + target.string()));
    EXPECT_EQ(run.files.requests(), 1);

    // From then on the pinned release does the work.
    const std::size_t old_runs = old->calls().size();
    auto saved = save_video(kelo, "second_1");
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_THAT(saved.body, HasSubstr(R"("key":"yt-second_1")"));
    EXPECT_EQ(old->calls().size(), old_runs);
    EXPECT_EQ(run.files.requests(), 1);
    EXPECT_EQ(kelo.terminate(), 0);
  }
}

TEST(PinnedYtdlp, SmokeRunsNeverInstall) {
  PinnedRun run;
  Kelo kelo({.env = run.env});
  EXPECT_EQ(kelo.call("get_state").status, 200);
  EXPECT_EQ(kelo.terminate(), 0);
  EXPECT_EQ(run.files.requests(), 0);
  EXPECT_FALSE(fs::exists(kelo.dir() / "components"));
}

#endif

}  // namespace
}  // namespace e2e
