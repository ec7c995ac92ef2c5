/*
 * Exercises the yt-dlp runner, the download built on it, playback cancellation, the watch address
 * builder and the purge of the edits folder, with a scripted program in place of the real tool. A
 * test queues answers on a FakeProgram, points TAVILUNE_YTDLP or PATH at it, calls the code, then
 * compares the result and the recorded arguments. Tests of the common options go through a child
 * copy of this program, because the node probe is remembered for a whole process. Environment
 * variables, the install flag and the playback slot outlive a single call, so the tests put them
 * back.
 */
#include "desktop/core/playback_request.hpp"
#include "desktop/online/edits_folder.hpp"
#include "desktop/online/ytdlp_download.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/file.hpp"
#include "desktop/core/pinned_ytdlp.hpp"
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

// Initialised before main, so in the child the process ends here and no test runs a second time.
// The exit code carries the outcome of the run to `helper_run`, which expects success.
const bool kRunsAsHelper = [] {
  if (std::getenv(kHelperVariable)) {
    auto out = run_ytdlp({"--flat-playlist", "ytsearch1:x"}, 20s);
    std::_Exit(out ? 0 : 1);
  }
  return false;
}();

// Filled by position in the tests, so the order of the fields matters. An empty string still sets
// its variable, to an empty value, rather than leaving it out.
struct HelperEnv {
  std::string path;
  std::string ytdlp;
  std::string browser;
  std::string cookies;
};

// The arguments the tool received from the helper.
Args helper_run(const FakeProgram& tool, const HelperEnv& env) {
  // The link is resolved here, in the parent, so the child is started from the real path of this
  // test program.
  proc::Command c{.program = fs::read_symlink("/proc/self/exe").string(), .args = {}};
  c.env = {{kHelperVariable, "1"},
           {"PATH", env.path},
           {"TAVILUNE_YTDLP", env.ytdlp},
           {"TAVILUNE_COOKIES_FROM_BROWSER", env.browser},
           {"TAVILUNE_COOKIES", env.cookies}};
  auto child = proc::spawn(c);
  EXPECT_TRUE(child) << child.error().text;
  // A function that returns a value cannot use the ASSERT macros, so a failed start is recorded
  // above and left by hand here.
  if (!child) return {};
  EXPECT_TRUE(child->wait().success());
  auto calls = tool.calls();
  EXPECT_EQ(calls.size(), 1u);
  return calls.empty() ? Args{} : calls[0];
}

TEST(YtdlpRunner, CommonOptionsComeFirstAsTheEnvironmentSays) {
  FakeProgram node("node");  // answers --version with 0
  base::testing::TempDir empty;
  // Each of these is the whole PATH of a case, so a node installed on the machine cannot change
  // the result. The tool is still reached, since its full path is given.
  const std::string with_node = node.dir().string();
  const std::string without_node = empty.path().string();

  struct Case {
    const char* name;
    std::string path;
    std::string browser;
    std::string cookies;
    Args expected;
  };
  // Common to all cases: the fixed timeout option, then the helper's own arguments. Whole lists
  // are compared, so a change in the order of options fails too.
  const Args tail = {"--socket-timeout", "20", "--flat-playlist", "ytsearch1:x"};
  auto with = [&](Args head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Settings are trimmed before use: "  firefox " arrives as "firefox". One that holds only spaces
  // or a tab adds no option at all, not an option with an empty value.
  const std::vector<Case> cases = {
      {"node answers", with_node, "", "", with({"--js-runtimes", "node"})},
      {"no node", without_node, "", "", tail},
      {"cookie settings trimmed", without_node, "  firefox ", " /home/u/cookies.txt  ",
       with({"--cookies-from-browser", "firefox", "--cookies", "/home/u/cookies.txt"})},
      {"blank cookie settings", without_node, "   ", "\t", tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tool for each case, because `helper_run` expects exactly one recorded call.
    FakeProgram tool("yt-dlp");
    EXPECT_EQ(helper_run(tool, {c.path, tool.path().string(), c.browser, c.cookies}), c.expected);
  }
}

TEST(YtdlpRunner, ProgramIsTheSettingUntrimmedOrTheOneOnThePath) {
  // A program whose name ends in a space is used as written.
  FakeProgram spaced("yt-dlp ");
  // The PATH leads nowhere, so the tool can only have been reached through the exact setting. With
  // its last space trimmed, the path would name a file that does not exist.
  EXPECT_EQ(helper_run(spaced, {"/nonexistent", spaced.path().string(), "", ""}).back(), "ytsearch1:x");

  // A blank setting counts as unset: "yt-dlp" is looked up on the path.
  FakeProgram on_path("yt-dlp");
  EXPECT_EQ(helper_run(on_path, {on_path.dir().string(), "  ", "", ""}).back(), "ytsearch1:x");
}

TEST(YtdlpRunner, NodeProbeNeedsARuntimeThatAnswers) {
  FakeProgram node("node");
  {
    // Called directly, the probe looks at the PATH anew each time; the three calls in this one
    // process must give different answers.
    ScopedEnv path("PATH", node.dir().string());
    EXPECT_TRUE(probe_node_runtime());
  }
  FakeProgram failing("node");
  // This node can be started but reports failure, which must count the same as having no node.
  failing.answer({.exit_code = 3});
  {
    ScopedEnv path("PATH", failing.dir().string());
    EXPECT_FALSE(probe_node_runtime());
  }
  base::testing::TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_FALSE(probe_node_runtime());
}

TEST(YtdlpRunner, OutcomesAndTheirTexts) {
  struct Case {
    const char* name;
    Answer answer;
    std::optional<std::string> out;  // none: a Run failure with `text`
    std::string text;
  };
  // The raw output is built with an explicit length because it ends in a zero byte: 7 bytes of
  // JSON, a newline, 0xff and 0x00 make 10. In the last case 0xc3 announces a two-byte character
  // but a space follows, so that one byte becomes U+FFFD and the space stays.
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
      // Stops the test here on a failure, since the next line reads the value.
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
    ScopedEnv program("TAVILUNE_YTDLP", (dir.path() / "missing").string());
    auto result = run_ytdlp({"x"}, 5s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, YtdlpError::Kind::Start);
    EXPECT_TRUE(result.error().text.starts_with("yt-dlp не найден: устанавливаю его автоматически")) << result.error().text;
    // While the pinned release is being installed, the listener hears so.
    YTDLP_INSTALL_RUNNING = true;
    auto still = run_ytdlp({"x"}, 5s);
    // Put back before the assertions: a failed ASSERT leaves the test at once, and the flag would
    // stay set for later tests.
    YTDLP_INSTALL_RUNNING = false;
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().kind, YtdlpError::Kind::Start);
    EXPECT_EQ(still.error().text, "yt-dlp ещё скачивается — попробуйте запустить трек ещё раз через полминуты");
  }
  // The file exists but is created without the execute permission, so the start fails with a
  // reason other than a missing program, and the text carries the system's error.
  auto not_executable = dir.path() / "yt-dlp";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ScopedEnv program("TAVILUNE_YTDLP", not_executable.string());
  auto result = run_ytdlp({"x"}, 5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, YtdlpError::Kind::Start);
  EXPECT_EQ(result.error().text, "не удалось запустить yt-dlp: Permission denied (os error 13)");
}

// The limit is cut down to whole seconds in the text, not rounded: 1900 ms is told as 1. The tool
// must already be gone when the call returns.
TEST(YtdlpRunner, DeadlineKillsTheToolAndNamesWholeSeconds) {
  FakeProgram tool("yt-dlp");
  tool.answer({.sleep = 60s});
  ScopedEnv program("TAVILUNE_YTDLP", tool.path().string());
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

  // Empty until the job has stored its result, so "never returned" differs from "returned a
  // failure".
  std::optional<std::expected<std::string, YtdlpError>> result;
  std::thread job([&] {
    // The slot belongs to a thread, so the token has to be set inside the job; set by the test's
    // thread it would not reach this run.
    set_playback_request(token);
    result = run_ytdlp({"x"}, 60s);
  });
  while (!tool.running(0)) std::this_thread::sleep_for(5ms);
  // The loop above has seen the tool running, so this cancels a live process. Set earlier, it
  // could be caught before the start, which is the separate case below.
  token->store(true);
  // Joining comes before `result` is read, because the job writes it without a lock.
  job.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ((*result).error().kind, YtdlpError::Kind::Run);
  EXPECT_EQ((*result).error().text, "Playback request cancelled");
  EXPECT_FALSE(tool.running(0));

  // Cancelled before the call: nothing is started.
  set_playback_request(token);
  auto refused = run_ytdlp({"x"}, 5s);
  // Cleared before the assertions, so that a failure cannot leave a cancelled token on this thread
  // for the tests that follow.
  set_playback_request(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Playback request cancelled");
  EXPECT_EQ(tool.calls().size(), 1u);
}

TEST(PlaybackRequest, SlotIsPerThreadAndRestorable) {
  // With no token in the slot, nothing counts as cancelled.
  EXPECT_TRUE(check_playback_cancelled());
  auto token = make_playback_request();
  auto previous = set_playback_request(token);
  EXPECT_EQ(previous, nullptr);
  EXPECT_TRUE(check_playback_cancelled());
  token->store(true);
  EXPECT_EQ(check_playback_cancelled().error(), "Playback request cancelled");
  // A new thread starts with an empty slot, although the token of this thread is already
  // cancelled.
  std::thread other([] { EXPECT_TRUE(check_playback_cancelled()); });
  other.join();
  // Setting hands back the token it replaces, so a caller can put the earlier one back when its
  // work is done.
  EXPECT_EQ(set_playback_request(previous), token);
  EXPECT_TRUE(check_playback_cancelled());
}

TEST(YoutubeWatchUrl, AcceptsOnlyTheIdAlphabet) {
  EXPECT_EQ(youtube_watch_url("dQw4w9WgXcQ").value(), "https://www.youtube.com/watch?v=dQw4w9WgXcQ");
  EXPECT_EQ(youtube_watch_url("-abc_DEF-9").value(), "https://www.youtube.com/watch?v=-abc_DEF-9");
  // Besides the empty id, each of these holds a character outside letters, digits, "-" and "_". An
  // "&" would otherwise add a parameter to the address. Length is not fixed: the accepted id above
  // has 10 characters, the first one 11.
  for (std::string_view bad : {"", "dQw4 w9WgXc", "видео", "a&list=1", "a/b", "a.b"}) {
    EXPECT_EQ(youtube_watch_url(bad).error(), "Некорректный идентификатор видео") << bad;
  }
  EXPECT_EQ(format_clip_read_error("Is a directory (os error 21)"),
            "не удалось прочитать клип: Is a directory (os error 21)");
}

TEST(EditsFolderPurge, OnceAndSparingLiveWriters) {
  base::testing::TempDir dir;
  // A pid that is certainly free: a child that has ended and been reaped.
  auto ended = proc::spawn(proc::Command{.program = "true", .args = {}});
  ASSERT_TRUE(ended);
  const pid_t dead = ended->pid();
  // Until it is waited for, an ended child still occupies its pid and would look alive to the
  // purge.
  ended->wait();
  const std::string live = std::to_string(::getpid());

  // One name without a pid, one with a dead writer and one with a live writer, this process. The
  // extra hyphen in the last shows that the pid is the part after the final hyphen.
  for (std::string name : {std::string("old.mp4"), "abc-" + std::to_string(dead) + ".mp4", "a-b-" + live + ".m4a"}) {
    std::ofstream(dir.path() / name) << "x";
  }
  fs::create_directory(dir.path() / "sub");
  std::ofstream(dir.path() / "sub" / "inner.mp4") << "x";

  // A flag of this test's own: the process's may have been spent already.
  std::once_flag once;
  purge_edits_folder_once(dir.path(), once);
  EXPECT_FALSE(fs::exists(dir.path() / "old.mp4"));
  EXPECT_FALSE(fs::exists(dir.path() / ("abc-" + std::to_string(dead) + ".mp4")));
  EXPECT_TRUE(fs::exists(dir.path() / ("a-b-" + live + ".m4a")));  // another copy may be writing it
  EXPECT_TRUE(fs::exists(dir.path() / "sub" / "inner.mp4"));

  std::ofstream(dir.path() / "later.mp4") << "x";
  // The flag is spent, so nothing is removed now, although this name has no pid, just like
  // old.mp4, which the first call deleted.
  purge_edits_folder_once(dir.path(), once);
  EXPECT_TRUE(fs::exists(dir.path() / "later.mp4"));
}

// ---- the download ----

// The arguments after the runner's own options.
Args caller_args(const Args& all) {
  // The options before the timeout depend on the machine's node and cookie settings. Skipping the
  // timeout and its value leaves a list that is the same everywhere.
  auto it = std::find(all.begin(), all.end(), "--socket-timeout");
  return it == all.end() ? all : Args(it + 2, all.end());
}

TEST(YtdlpDownload, ArgumentsOfEachAttempt) {
  base::testing::TempDir dir;
  const auto out = dir.path() / "yt-a.dl.audio";
  FakeProgram tool("yt-dlp");
  // Answers are used up in order: the first attempt fails with a text that does not end the call,
  // the second writes the file.
  tool.answer({.exit_code = 1, .err = "ERROR: something odd"});
  tool.answer({.file = "audio"});
  ScopedEnv program("TAVILUNE_YTDLP", tool.path().string());

  auto done = run_ytdlp_download("-looks-like-an-option", out, AUDIO_FORMAT_ARGS, "yt-dlp не сохранил аудиофайл",
                                 {"youtube:player_client=tv_embedded", std::nullopt});
  ASSERT_TRUE(done) << done.error();
  Args fixed = AUDIO_FORMAT_ARGS;
  fixed.insert(fixed.end(), {"--ignore-config", "--no-playlist", "--no-warnings", "--no-part", "--no-continue",
                             "--force-overwrites", "--concurrent-fragments", "4", "-o", out.string()});
  Args first = fixed, second = fixed;
  // The "--" keeps an address that begins with a hyphen from being read as an option. An attempt
  // without a client setting has no "--extractor-args" at all, as the second list shows.
  first.insert(first.end(), {"--extractor-args", "youtube:player_client=tv_embedded", "--", "-looks-like-an-option"});
  second.insert(second.end(), {"--", "-looks-like-an-option"});
  auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(caller_args(calls[0]), first);
  EXPECT_EQ(caller_args(calls[1]), second);
  EXPECT_EQ(base::read_file(out).value(), "audio");
}

TEST(YtdlpDownload, WhichFailuresEndTheCall) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::size_t runs;
    std::optional<std::string> error;  // none: success
  };
  const std::string failed = "yt-dlp завершился с ошибкой: ";
  // Three client settings are passed, so up to three runs are possible, and `runs` tells an ended
  // call from one that moved on. Phrases that ask for another try win over permanent ones in the
  // same text. A tool that succeeds without leaving any content ends the call, even when a good
  // answer is still queued.
  const std::vector<Case> cases = {
      {"a permanent phrase in any case ends it", {{.exit_code = 1, .err = "ERROR: This is a PRIVATE video"}}, 1,
       failed + "ERROR: This is a PRIVATE video"},
      {"a 403 moves on", {{.exit_code = 1, .err = "HTTP Error 403: Forbidden"}, {.file = "x"}}, 2, std::nullopt},
      {"a rate limit moves on even beside a permanent phrase",
       {{.exit_code = 1, .err = "Sign in to confirm you're not a bot; video unavailable"}, {.file = "x"}}, 2,
       std::nullopt},
      {"try again later moves on", {{.exit_code = 1, .err = "members-only. Try again later"}, {.file = "x"}}, 2,
       std::nullopt},
      {"the first failure is the one told",
       {{.exit_code = 1, .err = "first"}, {.exit_code = 1, .err = "second"}, {.exit_code = 1, .err = "third"}}, 3,
       failed + "first"},
      {"an empty file after a success", {{.file = ""}, {.file = "x"}}, 1, "yt-dlp не сохранил аудиофайл"},
      {"no file after a success", {{}}, 1, "yt-dlp не сохранил аудиофайл"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    const auto out = dir.path() / "clip.m4a";
    FakeProgram tool("yt-dlp");
    for (const auto& a : c.answers) tool.answer(a);
    ScopedEnv program("TAVILUNE_YTDLP", tool.path().string());
    auto done = run_ytdlp_download("https://www.youtube.com/watch?v=abc", out, AUDIO_FORMAT_ARGS,
                                   "yt-dlp не сохранил аудиофайл",
                                   {"youtube:player_client=tv", std::nullopt, "youtube:player_client=tv_embedded"});
    EXPECT_EQ(tool.calls().size(), c.runs);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.error);
      // A failed call leaves nothing behind, not even the empty file that the tool wrote itself.
      EXPECT_FALSE(fs::exists(out));
    } else {
      EXPECT_TRUE(done) << done.error();
    }
  }
}

TEST(YtdlpDownload, StartFailureCancellationAndBudget) {
  base::testing::TempDir dir;
  const auto out = dir.path() / "a.m4a";
  std::ofstream(out) << "stale";
  {
    ScopedEnv program("TAVILUNE_YTDLP", (dir.path() / "missing").string());
    auto done = run_ytdlp_download("u", out, AUDIO_FORMAT_ARGS, "missing", YOUTUBE_PLAYER_CLIENTS);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("yt-dlp не найден")) << done.error();
    EXPECT_FALSE(fs::exists(out));  // cleared before the first attempt
  }
  FakeProgram tool("yt-dlp");
  // Stays queued through the cancelled call, which starts nothing, and is used by the last one.
  tool.answer({.sleep = 60s});
  ScopedEnv program("TAVILUNE_YTDLP", tool.path().string());
  {
    auto token = make_playback_request();
    token->store(true);
    set_playback_request(token);
    auto done = run_ytdlp_download("u", out, AUDIO_FORMAT_ARGS, "missing", YOUTUBE_PLAYER_CLIENTS);
    set_playback_request(nullptr);
    EXPECT_EQ(done.error(), "Playback request cancelled");
    EXPECT_TRUE(tool.calls().empty());
  }
  // An attempt that hangs uses the whole budget; no second attempt runs.
  auto done = run_ytdlp_download("u", out, AUDIO_FORMAT_ARGS, "missing", YOUTUBE_PLAYER_CLIENTS, 1500ms);
  EXPECT_EQ(done.error(), "yt-dlp не ответил за 1 секунд");
  EXPECT_EQ(tool.calls().size(), 1u);
}

TEST(YtdlpDownload, RateLimitTexts) {
  // The apostrophe here is the typographic one, while the download case above uses the plain one;
  // both spellings must be recognised.
  for (std::string_view yes : {"HTTP Error 429", "TOO MANY REQUESTS", "Sign in to confirm you’re not a bot"}) {
    EXPECT_TRUE(is_ytdlp_rate_limited(yes)) << yes;
  }
  // A 403 is no rate limit, although the download moves on after it as well. The last text lacks
  // only the final "s", so the phrase must match in full.
  for (std::string_view no : {"HTTP Error 403: Forbidden", "", "too many request"}) {
    EXPECT_FALSE(is_ytdlp_rate_limited(no)) << no;
  }
}

}  // namespace
}  // namespace desktop
