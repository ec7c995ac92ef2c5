#include "desktop/online/edits_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "platform/process.hpp"
#include "temp_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;

TEST(EditsFolderPurge, OnceAndSparingLiveWriters) {
  base::testing::TempDir dir;
  // A pid that is certainly free: a child that has ended and been reaped.
  auto ended = proc::spawn(proc::Command{.program = "true", .args = {}});
  ASSERT_TRUE(ended);
  const pid_t dead = ended->pid();
  ended->wait();
  const std::string live = std::to_string(::getpid());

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
  purge_edits_folder_once(dir.path(), once);
  EXPECT_TRUE(fs::exists(dir.path() / "later.mp4"));
}

TEST(EditsFolder, ClipReadErrorText) {
  EXPECT_EQ(format_clip_read_error("Is a directory (os error 21)"),
            "не удалось прочитать клип: Is a directory (os error 21)");
}

}  // namespace
}  // namespace desktop
