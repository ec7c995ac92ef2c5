/*
 * Runs the yt-dlp download call against a fake program that stands in for the real tool. The fake
 * is handed its answers in advance, an environment variable points the runner at its path, and its
 * recorded calls then show how often it ran and with which arguments. Each test works in a
 * temporary folder, so the output file can be checked for having been written, removed or cleared.
 * Together the tests fix the order of attempts, which failures stop that order, and how a missing
 * tool, a cancelled request and a used-up time budget are told.
 */
#include "desktop/online/ytdlp_download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "base/file.hpp"
#include "desktop/core/playback_request.hpp"
#include "platform/testkit/fake_program.hpp"
#include "temp_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testkit::FakeProgram;
using platform::testkit::ScopedEnv;
using Answer = FakeProgram::Answer;
using Args = std::vector<std::string>;

// The id goes into the query string as it is, so a character with a meaning there has to be
// refused: "a&list=1" would otherwise add a second parameter. An empty id is refused with the same
// error.
TEST(YoutubeWatchUrl, AcceptsOnlyTheIdAlphabet) {
  EXPECT_EQ(youtube_watch_url("dQw4w9WgXcQ").value(), "https://www.youtube.com/watch?v=dQw4w9WgXcQ");
  EXPECT_EQ(youtube_watch_url("-abc_DEF-9").value(), "https://www.youtube.com/watch?v=-abc_DEF-9");
  for (std::string_view bad : {"", "dQw4 w9WgXc", "видео", "a&list=1", "a/b", "a.b"}) {
    EXPECT_EQ(youtube_watch_url(bad).error(), "Некорректный идентификатор видео") << bad;
  }
}

// ---- the download ----

// The arguments after the runner's own options.
Args caller_args(const Args& all) {
  // The flag and its value are taken to be the last of the runner's own options, hence the skip of
  // two. Without the flag the whole list comes back, and the comparison that follows prints it.
  auto it = std::find(all.begin(), all.end(), "--socket-timeout");
  return it == all.end() ? all : Args(it + 2, all.end());
}

TEST(YtdlpDownload, ArgumentsOfEachAttempt) {
  base::testing::TempDir dir;
  const auto out = dir.path() / "yt-a.dl.audio";
  FakeProgram tool("yt-dlp");
  // This error matches no permanent phrase, so the second attempt runs and takes the next answer.
  tool.answer({.exit_code = 1, .err = "ERROR: something odd"});
  tool.answer({.file = "audio"});
  ScopedEnv program("TAVILUNE_YTDLP", tool.path().string());

  // The target starts with a dash on purpose: only the "--" before it keeps it from being read as
  // an option. The list at the end gives one attempt per entry, and an empty entry means an
  // attempt without --extractor-args.
  auto done = run_ytdlp_download("-looks-like-an-option", out, AUDIO_FORMAT_ARGS, "yt-dlp не сохранил аудиофайл",
                                 {"youtube:player_client=tv_embedded", std::nullopt});
  ASSERT_TRUE(done) << done.error();
  Args fixed = AUDIO_FORMAT_ARGS;
  fixed.insert(fixed.end(), {"--ignore-config", "--no-playlist", "--no-warnings", "--no-part", "--no-continue",
                             "--force-overwrites", "--concurrent-fragments", "4", "-o", out.string()});
  Args first = fixed, second = fixed;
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
    // How often the tool is started, which can be less than the number of answers prepared.
    std::size_t runs;
    std::optional<std::string> error;  // none: success
  };
  const std::string failed = "yt-dlp завершился с ошибкой: ";
  // A rate-limit phrase wins over a permanent one, and a permanent one wins over the 403. So "403:
  // Forbidden: Private video" stops after one run, while "not a bot; video unavailable" goes on to
  // a second.
  const std::vector<Case> cases = {
      {"a permanent phrase in any case ends it", {{.exit_code = 1, .err = "ERROR: This is a PRIVATE video"}}, 1,
       failed + "ERROR: This is a PRIVATE video"},
      {"a 403 moves on", {{.exit_code = 1, .err = "HTTP Error 403: Forbidden"}, {.file = "x"}}, 2, std::nullopt},
      {"a 403 that also says the video is gone ends it",
       {{.exit_code = 1, .err = "ERROR: [youtube] abc: HTTP Error 403: Forbidden: Private video"}, {.file = "x"}}, 1,
       failed + "ERROR: [youtube] abc: HTTP Error 403: Forbidden: Private video"},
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
      // A failed call leaves no output behind, not even the empty file that a successful run
      // wrote.
      EXPECT_FALSE(fs::exists(out));
    } else {
      EXPECT_TRUE(done) << done.error();
    }
  }
}

TEST(YtdlpDownload, StartFailureCancellationAndBudget) {
  base::testing::TempDir dir;
  const auto out = dir.path() / "a.m4a";
  // An older file under the output name must not pass for the result of this call.
  std::ofstream(out) << "stale";
  {
    ScopedEnv program("TAVILUNE_YTDLP", (dir.path() / "missing").string());
    auto done = run_ytdlp_download("u", out, AUDIO_FORMAT_ARGS, "missing", YOUTUBE_PLAYER_CLIENTS);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("yt-dlp не найден")) << done.error();
    EXPECT_FALSE(fs::exists(out));  // cleared before the first attempt
  }
  FakeProgram tool("yt-dlp");
  tool.answer({.sleep = 60s});
  ScopedEnv program("TAVILUNE_YTDLP", tool.path().string());
  {
    auto token = make_playback_request();
    // The request is already cancelled when the call starts, so the tool is never launched and its
    // one answer stays queued for the last call below.
    token->store(true);
    set_playback_request(token);
    auto done = run_ytdlp_download("u", out, AUDIO_FORMAT_ARGS, "missing", YOUTUBE_PLAYER_CLIENTS);
    // The request has to be taken away again, or the next call would be cancelled too.
    set_playback_request(nullptr);
    EXPECT_EQ(done.error(), "Playback request cancelled");
    EXPECT_TRUE(tool.calls().empty());
  }
  // An attempt that hangs uses the whole budget; no second attempt runs.
  auto done = run_ytdlp_download("u", out, AUDIO_FORMAT_ARGS, "missing", YOUTUBE_PLAYER_CLIENTS, 1500ms);
  // The budget is told in whole seconds, rounded down: 1500 ms reads as 1.
  EXPECT_EQ(done.error(), "yt-dlp не ответил за 1 секунд");
  EXPECT_EQ(tool.calls().size(), 1u);
}

}  // namespace
}  // namespace desktop
