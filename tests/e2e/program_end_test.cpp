// How the program ends: in order and at once, whatever a worker is waiting
// for, and with what it keeps in its stores written into the files
// themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kelo_harness.hpp"

namespace e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

std::string import_args(const fs::path& folder) { return R"({"folder":")" + folder.string() + R"("})"; }

// Whether a lock on the file could be had now, as the next start would take it.
bool lock_is_free(const fs::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A FIFO, a device or a system folder among the music is no audio: a read of
// one would wait for a writer that never comes, never end, or walk other
// programs' pipes. And a read that never ends (a FIFO nobody writes, a
// stalled network mount) must not hold the end: the program goes in order,
// and its lock with it.
TEST(ProgramEnd, AScanReadsOnlyRegularFilesAndABlockedReadHoldsNoQuit) {
  TempDir music;
  const fs::path track = music / "real.mp3";
  make_tagged(61, {{track, "Real", "Band", "mp3"}});
  ASSERT_EQ(::mkfifo((music / "song.mp3").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", music / "zero.flac");
  for (const char* system : {"/proc", "/sys", "/dev"}) {
    fs::create_directory_symlink(system, music / fs::path(system).filename());
  }

  Kelo kelo;
  auto imported = kelo.call("import_music_folder", import_args(music.path()));
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_THAT(imported.body, HasSubstr(R"("title":"Real","artist":"Band")"));
  for (const char* name : {"song.mp3", "zero.flac"}) {
    EXPECT_TRUE(kelo.wait_stderr("[library] skipping " + (music / name).string() + ": not a regular file")) << name;
  }
  for (const char* name : {"proc", "sys", "dev"}) {
    EXPECT_TRUE(kelo.wait_stderr("[library] skipping " + (music / name).string() + ": a folder of the system"))
        << name;
  }

  // The imported file becomes a FIFO; the player's read of it then waits.
  fs::remove(track);
  ASSERT_EQ(::mkfifo(track.c_str(), 0600), 0);
  std::thread play([&] { (void)kelo.call("run_command", R"({"command":{"action":"PLAY","query":"Real"}})"); });
  // Opening the writing end succeeds only once the program has opened the
  // reading end; written to never, its read then waits for good.
  int writer = -1;
  EXPECT_TRUE(eventually([&] {
    writer = ::open(track.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  }));

  EXPECT_EQ(kelo.terminate(), 0);
  play.join();
  if (writer >= 0) ::close(writer);
  EXPECT_FALSE(fs::exists(kelo.dir() / "ipc.json"));
  EXPECT_TRUE(lock_is_free(kelo.dir() / "kelo.lock"));
}

// A clean end folds every store's journal into its file: a backup that takes
// only the *.sqlite3 files after the program has ended restores everything.
TEST(ProgramEnd, ACleanEndLeavesEachStoreWholeInItsOwnFile) {
  TempDir copy;
  std::string progress;
  {
    Kelo kelo;
    ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"PLAY","query":"boogie"}})").status, 200);
    ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"PAUSE"}})").status, 200);
    ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"SEEK","position_ms":9000}})").status, 200);
    progress = kelo.call("get_progress").body;
    ASSERT_EQ(position_of(progress), 9000u) << progress;
    ASSERT_EQ(kelo.call("like_toggle", R"({"title":"Song","artist":"Band"})").status, 200);
    ASSERT_EQ(kelo.call("plays_record", R"({"title":"Song","artist":"Band"})").status, 200);
    EXPECT_EQ(kelo.terminate(), 0);

    std::vector<std::string> stores, journals;
    for (const auto& entry : fs::directory_iterator(kelo.dir())) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".sqlite3")) {
        stores.push_back(name);
        fs::copy_file(entry.path(), copy.path() / name);
      }
      if (name.ends_with("-wal")) journals.push_back(name);
    }
    EXPECT_THAT(stores, ::testing::UnorderedElementsAre("library.sqlite3", "playback.sqlite3"));
    EXPECT_THAT(journals, ::testing::IsEmpty());
  }

  Kelo restored({.data_dir = copy.path()});
  EXPECT_THAT(restored.call("get_state").body, HasSubstr(R"("title":"Boogie Party")"));
  const std::string again = restored.call("get_progress").body;
  EXPECT_EQ(position_of(again), position_of(progress)) << again;
  EXPECT_THAT(restored.call("likes_list").body, HasSubstr(R"("title":"Song")"));
  EXPECT_THAT(restored.call("plays_list").body, HasSubstr(R"("title":"Song")"));
  EXPECT_EQ(restored.terminate(), 0);
}

}  // namespace
}  // namespace e2e
