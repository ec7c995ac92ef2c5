// Start-up, the command channel, the window and the end of the program, as a
// client of the running kelo sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelo_harness.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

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
