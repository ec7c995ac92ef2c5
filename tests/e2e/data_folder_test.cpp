// What a start finds in its data folder: another program holding it, a killed
// one's leftovers, and a saved session or a migration that an earlier run
// left half done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "kelo_harness.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kAlreadyRunningExit = 3;

// Every file under the folder with its bytes.
std::map<std::string, std::string> contents_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
  }
  return files;
}

TEST(DataFolder, ASecondStartChangesNothingAndTheFirstKeepsServing) {
  Kelo first;
  ASSERT_EQ(first.call("like_toggle", R"({"title":"Song","artist":"Band"})").status, 200);
  // Held still so that its own periodic writes cannot hide the second start's.
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  const auto before = contents_of(first.dir());

  Kelo second({.data_dir = first.dir(), .wait_ready = false});
  EXPECT_EQ(second.wait_exit(), kAlreadyRunningExit);
  EXPECT_TRUE(second.wait_stderr("[app] kelo is already running on the data folder " + first.dir().string()));
  EXPECT_EQ(contents_of(first.dir()), before);

  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  const auto likes = first.client({"call", "likes_list"});
  EXPECT_EQ(likes.exit_code, 0) << likes.err;
  EXPECT_THAT(likes.out, HasSubstr(R"("title":"Song")"));
  EXPECT_EQ(first.terminate(), 0);
}

TEST(DataFolder, AStartAfterTheHolderWasKilledSucceedsAtOnce) {
  TempDir data;
  {
    Kelo killed({.data_dir = data.path()});
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL);
  }
  EXPECT_TRUE(fs::exists(data.path() / "kelo.lock"));
  // The killed one's ipc.json names a dead port; the harness waits for the new one.
  fs::remove(data.path() / "ipc.json");
  Kelo next({.data_dir = data.path()});
  EXPECT_EQ(next.call("get_state").status, 200);
  EXPECT_EQ(next.terminate(), 0);
}

}  // namespace
}  // namespace e2e
