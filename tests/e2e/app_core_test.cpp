// Start-up, the command channel, the window and the end of the program, as a
// client of the running kelo sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelo_harness.hpp"
#include "platform/testkit/fake_program.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

TEST(Startup, SmokeFolderThatIsNotAbsoluteEndsTheProgramWithACrashLogEntry) {
  struct Case {
    const char* value;
    const char* log;  // where crash.log lands, under the working directory
  };
  for (const Case& c : {Case{"relative/data", "relative/data/crash.log"}, Case{"", "crash.log"}}) {
    SCOPED_TRACE(c.value);
    TempDir cwd;
    Kelo kelo({.smoke_dir = c.value, .cwd = cwd.path(), .wait_ready = false});
    EXPECT_EQ(kelo.wait_exit(), 101);
    EXPECT_THAT(read_file(cwd.path() / c.log),
                MatchesRegex("\\[[0-9]+\\] panicked at [^:\n]+:[0-9]+:[0-9]+:\n"
                             "Smoke data directory must be absolute\n"));
    EXPECT_FALSE(fs::exists(kelo.dir() / "ipc.json"));
    // The previous hook still reports the panic on standard error.
    EXPECT_TRUE(kelo.wait_stderr("Smoke data directory must be absolute"));
  }
}

TEST(Startup, AFailedSetupEndsTheProgramBeforeAnythingIsServed) {
  Kelo kelo({.files = {{"library.sqlite3", std::string(4096, 'x')}}, .wait_ready = false});
  EXPECT_EQ(kelo.wait_exit(), 101);
  EXPECT_THAT(read_file(kelo.dir() / "crash.log"),
              MatchesRegex("\\[[0-9]+\\] panicked at [^:\n]+:[0-9]+:[0-9]+:\nFailed to setup app: .+\n"));
  EXPECT_FALSE(fs::exists(kelo.dir() / "ipc.json"));
  EXPECT_EQ(read_file(kelo.dir() / "library.sqlite3"), std::string(4096, 'x'));
}

TEST(Startup, FirstStartWritesAFreshDeviceIdentifier) {
  Kelo kelo;
  const auto id = read_file(kelo.dir() / "device_id");
  EXPECT_THAT(id, MatchesRegex(kUuid));
  EXPECT_TRUE(fs::exists(kelo.dir() / "library.sqlite3"));
  EXPECT_EQ(kelo.terminate(), 0);
  // Smoke runs never reach the designed voice, so nothing was cached for it.
  EXPECT_FALSE(fs::exists(kelo.dir() / "voice_cache"));
  // A second start keeps the identifier.
  Kelo again({.data_dir = kelo.dir()});
  EXPECT_EQ(read_file(kelo.dir() / "device_id"), id);
}

TEST(Startup, StoredDeviceIdentifierIsTrimmedInMemoryAndLeftAsItIs) {
  struct Case {
    const char* stored;
    bool replaced;
  };
  for (const Case& c : {Case{"abc\n", false}, Case{"  \n\t", true}, Case{"", true}}) {
    SCOPED_TRACE(::testing::PrintToString(c.stored));
    Kelo kelo({.files = {{"device_id", c.stored}}});
    const auto now = read_file(kelo.dir() / "device_id");
    if (c.replaced) {
      EXPECT_THAT(now, MatchesRegex(kUuid));
    } else {
      EXPECT_EQ(now, c.stored);
    }
  }
}

TEST(Commands, VoiceDiagnosticsOfASmokeRunAreEmpty) {
  Kelo kelo;
  const auto reply = kelo.call("get_voice_diagnostics");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"available":false,"ai_ready":false,"input_device":""})");

  const auto cli = kelo.client({"call", "get_voice_diagnostics"});
  EXPECT_EQ(cli.exit_code, 0);
  EXPECT_EQ(cli.out, "{\"available\":false,\"ai_ready\":false,\"input_device\":\"\"}\n");
}

TEST(Commands, NamesMatchExactly) {
  Kelo kelo;
  for (const char* name : {"get_voice_diagnostics ", "Get_voice_diagnostics", "get_voice_diagnostic",
                           "get_voice_diagnosticss", "get_state ", "Get_state"}) {
    SCOPED_TRACE(name);
    const auto reply = kelo.call(name);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "\"Command " + std::string(name) + " not found\"");
  }
  const auto cli = kelo.client({"call", "Get_voice_diagnostics"});
  EXPECT_EQ(cli.exit_code, 1);
  EXPECT_EQ(cli.err, "Command Get_voice_diagnostics not found\n");
}

TEST(Commands, AKeyGivenTwiceIsRefusedAtEveryLevelAndNothingActs) {
  // Whatever would fetch a track asks this one, so nothing leaves the machine.
  platform::testkit::FakeProgram tool("yt-dlp");
  tool.answer({.file = "fLaC" + std::string(64, 'x')});
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"PLAY","query":"boogie"}})").status, 200);
  ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"PAUSE"}})").status, 200);
  auto created = kelo.call("playlist_create", R"({"name":"Mine","kind":"playlist"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.body.substr(7, 36);
  const std::string before = kelo.call("get_state").body;
  ASSERT_THAT(before, HasSubstr(R"("playback_state":"PAUSED")"));

  struct Case {
    const char* command;
    std::string args;
    std::string error;
  };
  const std::string online = R"("provider_id":"1","title":"T","artist":"A","genre":"G","duration":100)";
  const Case cases[] = {
      {"run_command", R"({"command":{"action":"PAUSE"},"command":{"action":"RESUME"}})",
       "invalid args `command` for command `run_command`: duplicate field `command`"},
      {"run_command",
       R"({"command":{"action":"PAUSE"},"commandId":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
       R"("commandId":"67e55044-10b1-426f-9247-bb680e5fe0c9"})",
       "invalid args `commandId` for command `run_command`: duplicate field `commandId`"},
      {"run_command", R"({"command":{"action":"SET_VOLUME","volume":0.5,"volume":0.2}})",
       "invalid args `command` for command `run_command`: duplicate field `volume`"},
      {"playlist_create", R"({"name":"A","name":"B","kind":"playlist"})",
       "invalid args `name` for command `playlist_create`: duplicate field `name`"},
      {"playlist_add", R"({"id":")" + id + R"(","tracks":[{"title":"A","title":"B","artist":"Band"}]})",
       "invalid args `tracks` for command `playlist_add`: duplicate field `title`"},
      {"like_toggle", R"({"title":"T","artist":"A","artist":"B"})",
       "invalid args `artist` for command `like_toggle`: duplicate field `artist`"},
      {"play_search_results",
       R"({"tracks":[{"kind":"youtube","id":"v1","title":"T","artist":"A","title":"U"}],"startIndex":0})",
       "invalid args `tracks` for command `play_search_results`: duplicate field `title`"},
      // Two objects down: the catalogue track inside a track reference.
      {"offline_save",
       R"({"item":{"kind":"youtube","id":"v2","title":"T","artist":"A","online":{)" + online + R"(,"genre":"H"}}})",
       "invalid args `item` for command `offline_save`: duplicate field `genre`"},
      {"listen_set_timezone", R"({"minutes":60,"minutes":-60})",
       "invalid args `minutes` for command `listen_set_timezone`: duplicate field `minutes`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.args);
    const auto reply = kelo.call(c.command, c.args);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "\"" + c.error + "\"");
  }
  // Nothing of it acted: still paused at the same revision, no like, no
  // playlist track, no second playlist, no copy, nothing fetched.
  EXPECT_EQ(kelo.call("get_state").body, before);
  EXPECT_EQ(kelo.call("likes_list").body, "[]");
  const std::string playlists = kelo.call("playlists_list").body;
  EXPECT_THAT(playlists, StartsWith(R"([{"id":")" + id + R"(","name":"Mine",)"));
  EXPECT_THAT(playlists, HasSubstr(R"("count":0,)"));
  EXPECT_THAT(playlists, Not(HasSubstr(R"(},{"id")")));
  EXPECT_THAT(kelo.call("get_queue").body, StartsWith(R"({"queue":[],)"));
  EXPECT_EQ(kelo.call("offline_list").body, "[]");
  EXPECT_TRUE(tool.calls().empty());
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(Shell, ServesThePageWithItsContentSecurityPolicy) {
  Kelo kelo;
  const auto page = kelo.request("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Encoding"), "gzip");
  EXPECT_THAT(page.header("Content-Security-Policy").value_or(""),
              HasSubstr("script-src 'self' 'wasm-unsafe-eval'"));
  // gzip's magic bytes: the page is served as stored.
  EXPECT_EQ(page.body.substr(0, 2), "\x1f\x8b");
}

TEST(Shell, ClosingTheWindowHidesItAndTheProgramGoesOn) {
  Kelo kelo;
  constexpr const char* kHidden = "[tray] Tavilune hidden; voice control remains active";
  for (std::size_t close = 1; close <= 2; ++close) {
    const auto reply = kelo.request("POST", "/shell/window-close");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"label":"main","visible":false,"minimized":false,"focused":false})");
    EXPECT_TRUE(kelo.wait_stderr(kHidden, close));
  }
  EXPECT_EQ(kelo.call("get_voice_diagnostics").status, 200);
  EXPECT_TRUE(kelo.running());
}

TEST(Shell, RequestsWithoutTheTokenOrFromAnotherOriginAreRefused) {
  Kelo kelo;
  struct Case {
    const char* what;
    std::multimap<std::string, std::string> headers;
    bool with_token;
    int status;
  };
  const Case cases[] = {
      {"no token", {}, false, 401},
      {"wrong token", {{"Authorization", "Bearer " + std::string(64, 'a')}}, false, 401},
      {"foreign origin", {{"Origin", "http://evil.example"}}, true, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kelo.request("POST", "/shell/window-close", "", c.headers, c.with_token).status, c.status);
    EXPECT_EQ(kelo.request("POST", "/ipc/get_voice_diagnostics", "{}", c.headers, c.with_token).status, c.status);
  }
  const auto window = kelo.request("GET", "/shell/window");
  EXPECT_EQ(window.body, R"({"label":"main","visible":true,"minimized":false,"focused":true})");
  EXPECT_EQ(kelo.terminate(), 0);
  for (const auto& line : kelo.stderr_lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("hidden")));
}

TEST(Shell, SigtermEndsTheProgramInOrder) {
  Kelo kelo;
  kelo.watch_events();
  ASSERT_TRUE(fs::exists(kelo.dir() / "ipc.json"));
  EXPECT_EQ(kelo.terminate(), 0);
  EXPECT_FALSE(fs::exists(kelo.dir() / "ipc.json"));
  // A client finds nothing to talk to afterwards.
  EXPECT_EQ(kelo.client({"call", "get_voice_diagnostics"}).exit_code, 2);
}

}  // namespace
}  // namespace e2e
