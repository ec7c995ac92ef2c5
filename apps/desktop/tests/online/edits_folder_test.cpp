#include "desktop/online/edits_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
  const std::string dead = std::to_string(ended->pid());
  ended->wait();
  // Another running copy of the program stands in as a child that sleeps.
  auto other = proc::spawn(proc::Command{.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(other);
  const std::string running = std::to_string(other->pid());
  const std::string own = std::to_string(::getpid());

  const std::string kept_other = "a-b-" + running + ".m4a", in_use = "now-" + own + ".mp4";
  for (std::string name : {std::string("old.mp4"), "abc-" + dead + ".mp4", kept_other,
                           "earlier-" + own + ".mp4",  // an earlier run that had this pid
                           in_use}) {
    std::ofstream(dir.path() / name) << "x";
  }
  fs::create_directory(dir.path() / "sub");
  std::ofstream(dir.path() / "sub" / "inner.mp4") << "x";

  {
    const ClipFileInUse downloading(dir.path() / in_use);
    // A flag of this test's own: the process's may have been spent already.
    std::once_flag once;
    purge_edits_folder_once(dir.path(), once);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{kept_other, in_use, "sub"}));
    EXPECT_TRUE(fs::exists(dir.path() / "sub" / "inner.mp4"));

    std::ofstream(dir.path() / "later.mp4") << "x";
    purge_edits_folder_once(dir.path(), once);
    EXPECT_TRUE(fs::exists(dir.path() / "later.mp4"));
  }
  // Once its download has ended, the file is no longer spared.
  std::once_flag next_run;
  purge_edits_folder_once(dir.path(), next_run);
  EXPECT_FALSE(fs::exists(dir.path() / in_use));
  (void)other->kill();
  other->wait();
}

TEST(EditsFolder, ClipReadErrorText) {
  EXPECT_EQ(format_clip_read_error("Is a directory (os error 21)"),
            "не удалось прочитать клип: Is a directory (os error 21)");
}

}  // namespace
}  // namespace desktop
