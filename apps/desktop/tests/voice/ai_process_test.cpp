// Finding and starting the local AI servers and the short programs the
// voice runtime asks a question.
#include <gtest/gtest.h>

#include "desktop/voice/ai_process.hpp"
#include "temp_dir.hpp"
#include "voice/voice_fakes.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;

// Checks how the voice runtime locates a server under a root folder, finds a tool on the search
// path, bounds a server's thread count and turns a short program's exit into true or false. Each
// test that needs programs writes shell scripts into a temporary folder of its own, so the tests
// share no state. The environment is handed in through env_of, which lets a case choose PATH
// without touching the real one. An empty optional stands for nothing found.
TEST(LocateServerBinary, ReleaseFirstThenTheFolderOnlyExecutableRegularFiles) {
  base::testing::TempDir tmp;
  const fs::path root = tmp.path();
  write_executable(root / "a/bin/Release/whisper-server", "#!/bin/sh\n");
  write_executable(root / "a/bin/whisper-server", "#!/bin/sh\n");
  write_executable(root / "b/bin/whisper-server", "#!/bin/sh\n");
  write_executable(root / "c/llama-server.sh", "#!/bin/sh\n");
  write_executable(root / "d/whisper-server", "#!/bin/sh\n", 0644);
  fs::create_directories(root / "e");
  fs::create_symlink(root / "b/bin/whisper-server", root / "e/whisper-server");
  // A Release file without the execute bit must not end the search: the plain file beside it is
  // still expected.
  write_executable(root / "f/Release/whisper-server", "#!/bin/sh\n", 0644);
  write_executable(root / "f/whisper-server", "#!/bin/sh\n");
  fs::create_directories(root / "g/whisper-server");
  // A real file beside the root, so the "../" case is refused for leaving the root and not because
  // nothing is there.
  write_executable(tmp.path().parent_path() / (tmp.path().filename().string() + "-outside/whisper-server"), "");

  struct Case {
    std::string folder;
    std::string name;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {"a/bin", "whisper-server", root / "a/bin/Release/whisper-server"},
      {"b/bin", "whisper-server", root / "b/bin/whisper-server"},
      {"c", "llama-server.sh", root / "c/llama-server.sh"},  // no extension is added
      {"c", "llama-server", std::nullopt},
      {"d", "whisper-server", std::nullopt},  // no execute bit
      {"e", "whisper-server", std::nullopt},  // a link
      {"f", "whisper-server", root / "f/whisper-server"},
      {"g", "whisper-server", std::nullopt},  // a folder
      {"../" + tmp.path().filename().string() + "-outside", "whisper-server", std::nullopt},
      {root.string() + "/b/bin", "whisper-server", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(locate_server_binary(root, c.folder, c.name), c.found) << c.folder;
  // This folder lies next to the temporary one, not in it, so it has to be removed by hand.
  fs::remove_all(tmp.path().parent_path() / (tmp.path().filename().string() + "-outside"));
}

TEST(FindOnPath, AbsoluteFoldersInOrderQuotesRemovedNothingRelative) {
  base::testing::TempDir tmp;
  write_executable(tmp / "one/tool", "#!/bin/sh\n");
  write_executable(tmp / "two/tool", "#!/bin/sh\n");
  write_executable(tmp / "two/other", "#!/bin/sh\n");
  write_executable(tmp / "three/plain", "", 0644);
  // The same folders reached relative to the working folder must not count.
  const auto relative = fs::relative(tmp / "two", fs::current_path()).string();
  const std::string one = (tmp / "one").string(), two = (tmp / "two").string(), three = (tmp / "three").string();

  struct Case {
    std::string path;
    std::string name;
    std::optional<fs::path> found;
  };
  // In the second case the two leading colons make empty entries, which are passed over; "one"
  // holds no "other", so the search goes on to "two". In the last case "../one/tool" would reach
  // an existing file from "one", but a name that is itself a path finds nothing.
  const Case cases[] = {
      {one + ":" + two, "tool", tmp / "one/tool"},
      {"::" + one + ":" + two, "other", tmp / "two/other"},
      {"\"" + two + "\"", "tool", tmp / "two/tool"},
      {relative, "tool", std::nullopt},
      {"." , "tool", std::nullopt},
      {three, "plain", std::nullopt},
      {one, "../one/tool", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_on_path(c.name, env_of({{"PATH", c.path}})), c.found) << c.path;
  EXPECT_EQ(find_on_path("tool", env_of({})), std::nullopt);
}

// Too few or unknown cores (0, 2) are raised to 4 and 16 is cut to 8, while 6 passes through. The
// count comes back as text.
TEST(ServerThreads, ClampedToFourToEight) {
  EXPECT_EQ(server_thread_count(0), "4");
  EXPECT_EQ(server_thread_count(2), "4");
  EXPECT_EQ(server_thread_count(6), "6");
  EXPECT_EQ(server_thread_count(16), "8");
}

TEST(CommandSucceeds, ExitCodeZeroWithinTheDeadlineAndAHungProgramIsKilled) {
  base::testing::TempDir tmp;
  const auto pid_file = tmp / "hung.pid";
  // Succeeds only when its first argument is -L, which shows that the arguments reach the program.
  write_executable(tmp / "bin/yes-tool", "#!/bin/sh\n[ \"$1\" = -L ] && exit 0\nexit 1\n");
  // The shell writes its own process id and exec then keeps that id for sleep, so the file names
  // the very process that hangs.
  write_executable(tmp / "bin/hung-tool", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
  // The deadline of 300 ms is far below the 60 seconds of sleep, so only a kill can end that
  // program in time.
  VoiceConfig config{.quick_program_deadline = std::chrono::milliseconds(300),
                     .env = env_of({{"PATH", (tmp / "bin").string()}})};
  EXPECT_TRUE(command_succeeds("yes-tool", {"-L"}, config));
  EXPECT_FALSE(command_succeeds("yes-tool", {"--version"}, config));
  EXPECT_FALSE(command_succeeds("missing-tool", {}, config));
  EXPECT_FALSE(command_succeeds("hung-tool", {}, config));
  auto pid = base::read_file(pid_file);
  ASSERT_TRUE(pid);
  // The false result alone would not show that the program is gone, so the recorded process is
  // looked up as well.
  EXPECT_TRUE(process_ended(std::stoi(*pid)));
}

TEST(StartAiProcess, AFailedStartNamesTheService) {
  platform::process::Command command{.program = "/nonexistent/corvash/whisper-server", .args = {}};
  auto started = start_ai_process(command);
  ASSERT_FALSE(started);
  // The text is a fixed opening, the program's path and the system's own words for the error.
  EXPECT_EQ(started.error(),
            "could not start local AI service: /nonexistent/corvash/whisper-server: No such file or directory");
}

}  // namespace
}  // namespace desktop
