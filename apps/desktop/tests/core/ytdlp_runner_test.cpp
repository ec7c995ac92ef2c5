/*
 * Runs run_ytdlp against small programs that play yt-dlp and node, and checks the arguments they
 * get, the outcome and the text the listener sees. The program comes from TAVILUNE_YTDLP or else
 * from PATH, so the tests set these variables for a limited scope. Where the once-per-process
 * probe matters, helper_run and helper_failure start this test binary again with a marker variable
 * set. The child makes its one run and exits, and the parent reads the arguments from the fake
 * program's record or the error from the child's output.
 */
#include "desktop/core/ytdlp_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/file.hpp"
#include "desktop/core/pinned_ytdlp.hpp"
#include "desktop/core/playback_request.hpp"
#include "platform/process.hpp"
#include "platform/testkit/fake_program.hpp"
#include "temp_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;
using namespace std::chrono_literals;
using platform::testkit::FakeProgram;
using platform::testkit::ScopedEnv;
using Answer = FakeProgram::Answer;
using Args = std::vector<std::string>;

// The runner's probe of the JavaScript runtime happens once per process, so
// the tests of the common options run the test program again as a helper
// with the environment under test: it makes one run and exits.
constexpr const char* kHelperVariable = "CORVASH_YTDLP_TEST_HELPER";

// This initializer runs before main, so a helper process ends here and never reaches a test. The
// exit code tells the parent whether the run succeeded, and the error text goes to standard
// output, where helper_failure collects it.
const bool kRunsAsHelper = [] {
  if (std::getenv(kHelperVariable)) {
    auto out = run_ytdlp({"--flat-playlist", "ytsearch1:x"}, 20s);
    if (!out) std::fputs(out.error().text.c_str(), stdout);
    // _Exit does not flush the C streams, so without this the error text could be lost.
    std::fflush(stdout);
    std::_Exit(out ? 0 : 1);
  }
  return false;
}();

// An empty field is still passed on, as a variable with an empty value. helper_failure passes only
// path and ytdlp.
struct HelperEnv {
  std::string path;
  std::string ytdlp;
  std::string browser;
  std::string cookies;
};

// The arguments the tool received from the helper.
Args helper_run(const FakeProgram& tool, const HelperEnv& env) {
  // The link leads to the running test binary, whatever its name and the working directory are.
  proc::Command c{.program = fs::read_symlink("/proc/self/exe").string(), .args = {}};
  c.env = {{kHelperVariable, "1"},
           {"PATH", env.path},
           {"TAVILUNE_YTDLP", env.ytdlp},
           {"TAVILUNE_COOKIES_FROM_BROWSER", env.browser},
           {"TAVILUNE_COOKIES", env.cookies}};
  auto child = proc::spawn(c);
  EXPECT_TRUE(child) << child.error().text;
  if (!child) return {};
  EXPECT_TRUE(child->wait().success());
  auto calls = tool.calls();
  // The probe of node goes to another program, so the one call recorded here is the run itself.
  EXPECT_EQ(calls.size(), 1u);
  return calls.empty() ? Args{} : calls[0];
}

TEST(YtdlpRunner, CommonOptionsComeFirstAsTheEnvironmentSays) {
  FakeProgram node("node");  // answers --version with 0
  base::testing::TempDir empty;
  const std::string with_node = node.dir().string();
  const std::string without_node = empty.path().string();

  struct Case {
    const char* name;
    std::string path;
    std::string browser;
    std::string cookies;
    Args expected;
  };
  // The part shared by all cases: the runner's own timeout option, then the two arguments that the
  // helper passes to run_ytdlp.
  const Args tail = {"--socket-timeout", "20", "--flat-playlist", "ytsearch1:x"};
  auto with = [&](Args head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<Case> cases = {
      {"node answers", with_node, "", "", with({"--js-runtimes", "node"})},
      {"no node", without_node, "", "", tail},
      {"cookie settings trimmed", without_node, "  firefox ", " /home/u/cookies.txt  ",
       with({"--cookies-from-browser", "firefox", "--cookies", "/home/u/cookies.txt"})},
      {"blank cookie settings", without_node, "   ", "\t", tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new program for each case, since helper_run expects exactly one recorded call.
    FakeProgram tool("yt-dlp");
    EXPECT_EQ(helper_run(tool, {c.path, tool.path().string(), c.browser, c.cookies}), c.expected);
  }
}

// The text of the helper's one run, which must fail.
std::string helper_failure(const HelperEnv& env) {
  proc::Command c{.program = fs::read_symlink("/proc/self/exe").string(), .args = {}};
  c.env = {{kHelperVariable, "1"}, {"PATH", env.path}, {"TAVILUNE_YTDLP", env.ytdlp}};
  c.stdout_mode = proc::Output::collect();
  auto child = proc::spawn(c);
  EXPECT_TRUE(child) << child.error().text;
  if (!child) return {};
  EXPECT_FALSE(child->wait().success());
  return child->read_output().out;
}

TEST(YtdlpRunner, AReleaseOlderThanTheCommonOptionsCountsAsMissing) {
  platform::testkit::OutdatedYtdlp old;
  FakeProgram node("node");
  // Both directories are needed. Without a node that answers, the runner would not pass
  // --js-runtimes, and the old release would have nothing to refuse.
  const std::string path = old.dir().string() + ":" + node.dir().string();
  // The advice depends on where the program came from: one found on the path is to be replaced by
  // an automatic install, one named in TAVILUNE_YTDLP is left to its owner.
  const std::string found =
      "найденный yt-dlp слишком старый (не знает параметра --js-runtimes): устанавливаю подходящую версию "
      "автоматически — повторите через минуту, либо обновите его вручную (pip install -U yt-dlp) или укажите путь в "
      "TAVILUNE_YTDLP";
  const std::string own =
      "yt-dlp из TAVILUNE_YTDLP слишком старый (не знает параметра --js-runtimes) — обновите его (pip install -U "
      "yt-dlp) или уберите TAVILUNE_YTDLP, чтобы программа установила подходящую версию сама";
  EXPECT_EQ(helper_failure({path, "", "", ""}), found);
  // The program exists and did start, but callers are to treat this text like that of an absent
  // one.
  EXPECT_TRUE(is_ytdlp_missing(found));
  // The listener's own program is never replaced: they are told to update it.
  EXPECT_EQ(helper_failure({path, old.path().string(), "", ""}), own);
  EXPECT_TRUE(is_ytdlp_missing(own));
  // One call from each helper, so a refused option is not followed by a second try.
  EXPECT_EQ(old.calls().size(), 2u);
}

TEST(YtdlpRunner, OnlyARefusedCommonOptionMeansTooOld) {
  struct Case {
    const char* name;
    Answer answer;
    std::string text;
  };
  // The first two answers differ only in the option they name. The runner adds --socket-timeout
  // itself, so refusing it points to an old release; --flat-playlist comes from the caller and
  // stays an ordinary failure. The third has the same words inside a normal error with exit code
  // 1.
  const std::vector<Case> cases = {
      {"a common option refused", {.exit_code = 2, .err = "Usage: yt-dlp\n\nyt-dlp: error: no such option: --socket-timeout\n"},
       "yt-dlp из TAVILUNE_YTDLP слишком старый (не знает параметра --socket-timeout) — обновите его (pip install -U "
       "yt-dlp) или уберите TAVILUNE_YTDLP, чтобы программа установила подходящую версию сама"},
      {"the caller's option refused", {.exit_code = 2, .err = "Usage: yt-dlp\n\nyt-dlp: error: no such option: --flat-playlist\n"},
       "yt-dlp завершился с ошибкой: Usage: yt-dlp\n\nyt-dlp: error: no such option: --flat-playlist"},
      {"the words in another failure", {.exit_code = 1, .err = "ERROR: [youtube] x: no such option: --socket-timeout"},
       "yt-dlp завершился с ошибкой: ERROR: [youtube] x: no such option: --socket-timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProgram tool("yt-dlp");
    tool.answer(c.answer);
    ScopedEnv program("TAVILUNE_YTDLP", tool.path().string());
    // No helper is needed here: the tool gives the same answer whether or not the probe added
    // --js-runtimes.
    auto result = run_ytdlp({"--flat-playlist", "x"}, 20s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.text);
  }
}

TEST(YtdlpRunner, AToolEndedByASignalIsNamedWhenItSaysNothing) {
  // The script's shell kills itself, $$ being its own process id. The second case prints only
  // white space, which counts as saying nothing; in the third the tool's own words win over the
  // signal.
  const std::pair<std::string, std::string> cases[] = {
      {"kill -KILL $$\n", "yt-dlp завершился с ошибкой: остановлен сигналом SIGKILL (9)"},
      {"echo ' ' >&2\nkill -TERM $$\n", "yt-dlp завершился с ошибкой: остановлен сигналом SIGTERM (15)"},
      {"echo 'ERROR: out of memory' >&2\nkill -KILL $$\n", "yt-dlp завершился с ошибкой: ERROR: out of memory"},
  };
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body);
    platform::testkit::ScriptedProgram tool("yt-dlp", body);
    ScopedEnv program("TAVILUNE_YTDLP", tool.path().string());
    auto result = run_ytdlp({"x"}, 20s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, YtdlpError::Kind::Run);
    EXPECT_EQ(result.error().text, text);
  }
}

TEST(YtdlpRunner, ProgramIsTheSettingUntrimmedOrTheOneOnThePath) {
  // A program whose name ends in a space is used as written.
  FakeProgram spaced("yt-dlp ");
  // The last argument is enough to show that this very program was run; with no usable PATH, only
  // the setting can have led to it.
  EXPECT_EQ(helper_run(spaced, {"/nonexistent", spaced.path().string(), "", ""}).back(), "ytsearch1:x");

  // A blank setting counts as unset: "yt-dlp" is looked up on the path.
  FakeProgram on_path("yt-dlp");
  EXPECT_EQ(helper_run(on_path, {on_path.dir().string(), "  ", "", ""}).back(), "ytsearch1:x");
}

TEST(YtdlpRunner, NodeProbeNeedsARuntimeThatAnswers) {
  FakeProgram node("node");
  {
    // PATH is replaced, not extended, so a node installed on the machine cannot answer instead.
    ScopedEnv path("PATH", node.dir().string());
    EXPECT_TRUE(probe_node_runtime());
  }
  FakeProgram failing("node");
  failing.answer({.exit_code = 3});
  {
    ScopedEnv path("PATH", failing.dir().string());
    // A program of the right name is not enough: it ran and exited with 3, so the runtime counts
    // as absent.
    EXPECT_FALSE(probe_node_runtime());
  }
  base::testing::TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_FALSE(probe_node_runtime());
}

TEST(YtdlpRunner, AVersionCheckThatHangsIsKilledAndFails) {
  for (const char* name : {"node", "yt-dlp"}) {
    SCOPED_TRACE(name);
    FakeProgram hanging(name);
    hanging.answer({.sleep = 60s});
    ScopedEnv path("PATH", hanging.dir().string());
    // The program sleeps for 60 seconds and the limit is 300 ms, so a false answer can only come
    // from the limit.
    EXPECT_FALSE(answers_version(name, 300ms));
    // The process is already gone when the call returns; nothing is left sleeping in the
    // background.
    EXPECT_FALSE(hanging.running(0));
  }
}

TEST(YtdlpRunner, OutcomesAndTheirTexts) {
  struct Case {
    const char* name;
    Answer answer;
    std::optional<std::string> out;  // none: a Run failure with `text`
    std::string text;
  };
  // Output of a success is handed on byte for byte, with its invalid UTF-8 and its zero byte. The
  // length of 10 is given because a plain literal would end at that zero. Error output is treated
  // differently: it is trimmed, and a broken byte such as the lone \xc3 becomes U+FFFD, written
  // here as \xef\xbf\xbd.
  const std::vector<Case> cases = {
      {"nothing printed", {}, "", ""},
      {"raw bytes", {.out = std::string("{\"a\":1}\n\xff\x00", 10)}, std::string("{\"a\":1}\n\xff\x00", 10), ""},
      {"stderr of a success is dropped", {.out = "[]", .err = "WARNING: x"}, "[]", ""},
      {"blank error output", {.exit_code = 1, .err = " \n\t"}, std::nullopt, "yt-dlp завершился с ошибкой: "},
      {"error output trimmed", {.exit_code = 2, .err = "\nERROR: [youtube] abc: Video unavailable\n"},
       std::nullopt, "yt-dlp завершился с ошибкой: ERROR: [youtube] abc: Video unavailable"},
      {"invalid UTF-8 replaced", {.exit_code = 1, .err = "bad \xc3 byte"}, std::nullopt,
       "yt-dlp завершился с ошибкой: bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProgram tool("yt-dlp");
    tool.answer(c.answer);
    ScopedEnv program("TAVILUNE_YTDLP", tool.path().string());
    auto result = run_ytdlp({"x"}, 20s);
    if (c.out) {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(*result, *c.out);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, YtdlpError::Kind::Run);
      EXPECT_EQ(result.error().text, c.text);
    }
  }
}

TEST(YtdlpRunner, StartFailures) {
  base::testing::TempDir dir;
  {
    // A setting that names a missing file gives the same text as having no yt-dlp at all.
    ScopedEnv program("TAVILUNE_YTDLP", (dir.path() / "missing").string());
    auto result = run_ytdlp({"x"}, 5s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, YtdlpError::Kind::Start);
    EXPECT_TRUE(result.error().text.starts_with("yt-dlp не найден: устанавливаю его автоматически")) << result.error().text;
    // While the pinned release is being installed, the listener hears so.
    YTDLP_INSTALL_RUNNING = true;
    auto still = run_ytdlp({"x"}, 5s);
    // Put back before the assertions, because a failed ASSERT leaves the function at once and
    // later tests would see an install running.
    YTDLP_INSTALL_RUNNING = false;
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().kind, YtdlpError::Kind::Start);
    EXPECT_EQ(still.error().text, "yt-dlp ещё скачивается — попробуйте запустить трек ещё раз через полминуты");
    // After an install that failed: its cause, and no new install for a while.
    note_ytdlp_install_outcome("error sending request");
    auto failed = run_ytdlp({"x"}, 5s);
    // Had the run begun another install, the flag would be the place to see it. The recorded
    // outcome is cleared right after, ahead of the ASSERT, for the same reason as the flag above.
    EXPECT_FALSE(YTDLP_INSTALL_RUNNING.load());
    note_ytdlp_install_outcome(std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text,
              "yt-dlp не найден, а его автоматическая установка не удалась (error sending request) — повторите позже, "
              "либо установите вручную (pip install yt-dlp) или укажите путь в TAVILUNE_YTDLP");
  }
  auto not_executable = dir.path() / "yt-dlp";
  // The temporary stream closes the file at the end of this statement. The file is created without
  // execute bits, so it is found but cannot be started, which is error 13, EACCES.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ScopedEnv program("TAVILUNE_YTDLP", not_executable.string());
  auto result = run_ytdlp({"x"}, 5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, YtdlpError::Kind::Start);
  EXPECT_EQ(result.error().text, "не удалось запустить yt-dlp: Permission denied (os error 13)");
}

TEST(YtdlpRunner, DeadlineKillsTheToolAndNamesWholeSeconds) {
  FakeProgram tool("yt-dlp");
  tool.answer({.sleep = 60s});
  ScopedEnv program("TAVILUNE_YTDLP", tool.path().string());
  // The limit is named in whole seconds and cut, not rounded: 1900 ms is reported as 1.
  auto result = run_ytdlp({"x"}, 1900ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, YtdlpError::Kind::Run);
  EXPECT_EQ(result.error().text, "yt-dlp не ответил за 1 секунд");
  EXPECT_FALSE(tool.running(0));
}

TEST(YtdlpRunner, CancellationStopsARunningTool) {
  FakeProgram tool("yt-dlp");
  tool.answer({.sleep = 60s});
  ScopedEnv program("TAVILUNE_YTDLP", tool.path().string());
  auto token = make_playback_request();

  // The optional shows whether the thread stored a result at all, the expected inside it whether
  // the run succeeded.
  std::optional<std::expected<std::string, YtdlpError>> result;
  std::thread job([&] {
    // The slot belongs to the thread, so the token has to be set here and not in the thread that
    // later cancels it.
    set_playback_request(token);
    result = run_ytdlp({"x"}, 60s);
  });
  while (!tool.running(0)) std::this_thread::sleep_for(5ms);
  // Stored only after the tool was seen running, so this tests stopping a process and not refusing
  // to start one.
  token->store(true);
  job.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ((*result).error().kind, YtdlpError::Kind::Run);
  EXPECT_EQ((*result).error().text, "Playback request cancelled");
  EXPECT_FALSE(tool.running(0));

  // Cancelled before the call: nothing is started.
  set_playback_request(token);
  auto refused = run_ytdlp({"x"}, 5s);
  // Cleared before the assertions, or the tests after this one would find their runs cancelled.
  set_playback_request(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Playback request cancelled");
  // The one call is that of the first part.
  EXPECT_EQ(tool.calls().size(), 1u);
}

TEST(YtdlpRunner, RateLimitTexts) {
  // Letter case does not matter, and the typographic apostrophe is accepted here; the plain one
  // appears in the classification test below.
  for (std::string_view yes : {"HTTP Error 429", "TOO MANY REQUESTS", "Sign in to confirm you’re not a bot"}) {
    EXPECT_TRUE(is_ytdlp_rate_limited(yes)) << yes;
    // A rate limit also counts as a refusal by the site, but not the other way round: the 403
    // below is a refusal and no rate limit.
    EXPECT_TRUE(is_ytdlp_refused_by_site(yes)) << yes;
  }
  for (std::string_view no : {"HTTP Error 403: Forbidden", "", "too many request"}) {
    EXPECT_FALSE(is_ytdlp_rate_limited(no)) << no;
  }
  EXPECT_TRUE(is_ytdlp_refused_by_site("ERROR: [youtube] abc: HTTP Error 403: Forbidden: Video unavailable"));
  // The digits 403 sit inside an id here, so they are not read as a status code.
  EXPECT_FALSE(is_ytdlp_refused_by_site("ERROR: [youtube] x403y: Video unavailable"));
}

TEST(YtdlpRunner, FailuresAreClassifiedByTheToolsOwnWords) {
  using F = YtdlpFailure;
  // Several signs can meet in one text, and the order among them is what this table fixes. A
  // request to wait wins over 404 and members-only, a removed video wins over 403, and the words
  // of a warning line do not override the error after it. In the second case the digits in x429y
  // play no part; the sign-in text makes it a rate limit. Text without a known sign, such as the
  // path with v-4290, gives no class at all.
  const std::vector<std::pair<std::string, std::optional<F>>> cases = {
      {"ERROR: [youtube] abc: HTTP Error 429: Too Many Requests", F::RateLimited},
      {"yt-dlp завершился с ошибкой: ERROR: [youtube] x429y: Sign in to confirm you're not a bot", F::RateLimited},
      {"ERROR: [youtube] abc: HTTP Error 403: Forbidden", F::Refused},
      // A refusal that also says the video is gone, or asks to wait, is that.
      {"ERROR: [youtube] abc: HTTP Error 403: Forbidden: This video has been removed", F::Unavailable},
      {"ERROR: [youtube] abc: HTTP Error 404: Not Found. Try again later", F::Temporary},
      {"ERROR: [youtube] abc: This video is members-only. Try again later", F::Temporary},
      {"ERROR: [youtube] abc: Playback on other websites has been disabled", F::Temporary},
      {"ERROR: [youtube] abc: Private video", F::Unavailable},
      {"WARNING: too many requests earlier\nERROR: [youtube] abc: Video unavailable", F::Unavailable},
      // Digits of ids and paths are no status code, nor the words of an id.
      {"ERROR: [youtube] x429y: Video unavailable", F::Unavailable},
      {"ERROR: [youtube] not-a-bot: Private video", F::Unavailable},
      {"ERROR: unable to write /home/u/.cache/edits/v-4290.mp4", std::nullopt},
      {"ERROR: [youtube] http-error-4: something else", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(classify_ytdlp_failure(text), kind) << text;
}

}  // namespace
}  // namespace desktop
