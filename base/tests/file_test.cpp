/*
 * Exercises the base file helpers on a real disk: atomic writes, retried renames, clearing of
 * stale temporaries, guarded reads, folder modes and the exclusive lock. Apart from the scripted
 * rename test, each test builds its own TempDir, calls a helper and then inspects the directory
 * itself, so a good return value alone does not pass. Error texts are compared in full, with the
 * errno number in them, which ties the expectations to Linux. The umask, the log sink and resource
 * limits belong to the whole process, so the tests put them back or change them in a child
 * process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "file_internal.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sorted because directory_iterator gives entries in no fixed order. Dot files are listed too, so
// a hidden temporary left behind would show up in a comparison.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A failed stat gives 0, so a missing file cannot match an expected mode such as 0600. stat
// follows links, so for a link this is the mode of its target.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// With the sticky, setuid and setgid bits.
unsigned full_mode_of(const fs::path& p) {
  struct stat st;
  // The mask 07777 keeps the three bits that mode_of drops: a folder at 02755 comes back as 02755
  // here and as 0755 there.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(WriteFileAtomic, ReplacesContentAndLeavesOnlyTheTarget) {
  base::testing::TempDir dir;
  const fs::path target = dir / "state.json";
  // The explicit length keeps the NUL inside the data; built from the literal alone, the string
  // would end after "a". The last byte is not valid UTF-8, so the content must pass through as
  // plain bytes.
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(base::write_file_atomic(target, "old"));
  ASSERT_TRUE(base::write_file_atomic(target, binary, {.flush = base::Flush::Yes}));
  EXPECT_EQ(base::read_file(target), binary);
  // Comparing the whole listing, not just the target, shows that two writes in a row left no
  // temporary beside it.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});

  // The caller may choose the temporary's path. It must be gone after success, since it becomes
  // the target.
  const fs::path named_temp = dir / "state.json.part";
  ASSERT_TRUE(base::write_file_atomic(target, "new", {.temp = named_temp}));
  EXPECT_EQ(base::read_file(target), "new");
  EXPECT_FALSE(fs::exists(named_temp));
}

TEST(WriteFileAtomic, PrivateFilesAreOwnerOnly) {
  base::testing::TempDir dir;
  const fs::path target = dir / "ipc.json";
  ASSERT_TRUE(base::write_file_atomic(target, "{}", {.access = base::Access::Private}));
  EXPECT_EQ(mode_of(target), 0600u);

  // A leftover temporary of the given name does not keep its wider mode.
  const fs::path temp = dir / "ipc.json.part";
  // The leftover is given mode 0644 first. If the private write merely reopened it, the target
  // would end up with 0644 instead of 0600.
  ASSERT_TRUE(base::write_file_atomic(temp, "leftover"));
  ::chmod(temp.c_str(), 0644);
  ASSERT_TRUE(base::write_file_atomic(target, "{}", {.access = base::Access::Private, .temp = temp}));
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(WriteFileAtomic, FailedRenameRemovesTheTemporary) {
  base::testing::TempDir dir;
  // A file cannot be renamed over a directory, so the data gets written but the last step fails
  // with EISDIR. The file inside shows that the directory in the way was not emptied or replaced.
  const fs::path target = dir / "busy";
  fs::create_directory(target);
  base::write_file_atomic(target / "inside", "x");
  auto r = base::write_file_atomic(target, "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"busy"});
  EXPECT_EQ(names_in(target), std::vector<std::string>{"inside"});

  // The writer does not create parent folders; callers need create_dirs first.
  auto missing = base::write_file_atomic(dir / "no" / "such" / "file", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(WriteFileAtomicDeathTest, FailedWriteKeepsTheOldFile) {
  base::testing::TempDir dir;
  const fs::path target = dir / "library.json";
  ASSERT_TRUE(base::write_file_atomic(target, "old content"));
  // In a child process: a file-size limit makes the write itself fail.
  const auto write_over_the_limit = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The 4096 bytes written below pass this limit of 1024, so the write fails with EFBIG. SIGXFSZ
    // must be ignored before that, because its default action would kill the process before write
    // could return the error.
    rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = base::write_file_atomic(target, std::string(4096, 'x'));
    ::_exit(!r && r.error() == "File too large (os error 27)" ? 0 : 1);
  };
  // The limit cannot be raised again by an ordinary process once the hard value is lowered, hence
  // the child. Its exit code is 0 just when the write failed with the expected text; the parent
  // then checks the files on disk.
  EXPECT_EXIT(write_over_the_limit(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(base::read_file(target), "old content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"library.json"});
}

// The rename and the sleep are replaced by lambdas, so the table scripts the errors and no real
// time passes. EBUSY, ETXTBSY and EACCES are retried, while ENOENT and EXDEV end the loop at once.
TEST(RenameRetrying, RetriesOnlyTransientErrorsWithGrowingWaits) {
  struct Case {
    std::vector<int> errors;  // one per rename attempt; 0 = success
    const char* result;       // nullptr = success
    std::vector<std::chrono::milliseconds> waits;
  };
  // Waits start at 40ms and double. With EACCES five times there are four waits, 40, 80, 160 and
  // 320ms, and the fifth error is returned without another wait.
  const Case cases[] = {
      {{0}, nullptr, {}},
      {{EBUSY, EBUSY, 0}, nullptr, {40ms, 80ms}},
      {{ENOENT}, "No such file or directory (os error 2)", {}},
      {{ETXTBSY, EXDEV}, "Invalid cross-device link (os error 18)", {40ms}},
      {{EACCES, EACCES, EACCES, EACCES, EACCES}, "Permission denied (os error 13)", {40ms, 80ms, 160ms, 320ms}},
  };
  for (const auto& c : cases) {
    std::size_t calls = 0;
    std::vector<std::chrono::milliseconds> waits;
    // The path names are never touched on disk here. The at() call throws if the loop tries more
    // often than the case has errors, so an extra attempt cannot go unnoticed.
    auto r = base::detail::rename_retrying_with(
        "from", "to", base::IfTargetExists::Replace,
        [&](const fs::path&, const fs::path&) { return c.errors.at(calls++); },
        [&](std::chrono::milliseconds d) { waits.push_back(d); });
    EXPECT_EQ(calls, c.errors.size());
    EXPECT_EQ(waits, c.waits);
    if (c.result) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.result);
    } else {
      EXPECT_TRUE(r);
    }
  }
}

// With KeepExisting, a target that is already there counts as success: its content stays and the
// temporary is removed, so the caller has nothing to clean up in either outcome.
TEST(RenameRetrying, KeepExistingLetsAFinishedFileWin) {
  base::testing::TempDir dir;
  const fs::path temp = dir / "yt-abc.dl.1";
  const fs::path final_path = dir / "yt-abc.m4a";
  ASSERT_TRUE(base::write_file_atomic(temp, "new"));
  ASSERT_TRUE(base::write_file_atomic(final_path, "finished"));
  ASSERT_TRUE(base::rename_retrying(temp, final_path, base::IfTargetExists::KeepExisting));
  EXPECT_EQ(base::read_file(final_path), "finished");
  EXPECT_FALSE(fs::exists(temp));

  // The finished file may appear while a busy rename waits.
  const fs::path later = dir / "au-1.mp3";
  ASSERT_TRUE(base::write_file_atomic(temp, "new"));
  // The fake rename creates the target and then reports EBUSY. The loop has to look for the target
  // again before its second attempt; it then finds the file, drops the temporary and succeeds, so
  // the counter stays at 1.
  int renames = 0;
  auto r = base::detail::rename_retrying_with(
      temp, later, base::IfTargetExists::KeepExisting,
      [&](const fs::path&, const fs::path&) {
        ++renames;
        (void)base::write_file_atomic(later, "other holder");
        return EBUSY;
      },
      [](std::chrono::milliseconds) {});
  EXPECT_TRUE(r);
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(base::read_file(later), "other holder");
  EXPECT_FALSE(fs::exists(temp));
}

TEST(RemoveStaleTemporaries, OnlyTheWritersOwnRegularFilesGo) {
  base::testing::TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directory(outside);
  ASSERT_TRUE(base::write_file_atomic(outside / "mine.txt", "the user's"));
  const fs::path data = dir / "data";
  fs::create_directory(data);
  // A real one, left as a writer killed before its rename leaves it.
  ASSERT_TRUE(base::write_file_atomic(data / "charts_cache.json.0123456789abcdef.part", "half"));
  struct Case {
    std::string name;
    bool goes;
  };
  // A name goes when it has a non-empty stem, a dot, exactly 16 lowercase hex digits and ".part"
  // at the end. The near misses break one rule each: capitals, 15 digits, 17 digits, an underscore
  // for the dot, no stem, or a further suffix.
  const Case cases[] = {
      {"charts_cache.json.0123456789abcdef.part", true},
      {"a.fedcba9876543210.part", true},
      {"notes.part", false},
      {"song.mp3.part", false},
      {"x.0123456789ABCDEF.part", false},
      {"x.0123456789abcde.part", false},
      {"x.0123456789abcdef0.part", false},
      {"x_0123456789abcdef.part", false},
      {".0123456789abcdef.part", false},
      {"x.0123456789abcdef.part.keep", false},
  };
  // The first case has the same name as the file written above, so it replaces that file and the
  // folder still holds two removable entries, not three.
  for (const Case& c : cases) ASSERT_TRUE(base::write_file_atomic(data / c.name, "x")) << c.name;
  // Named like one, but a link, a folder or a FIFO is none of ours.
  fs::create_symlink(outside / "mine.txt", data / "link.1111111111111111.part");
  // These entries carry matching names on purpose, so the decision must come from the file type
  // and not from the name.
  fs::create_directory(data / "dir.2222222222222222.part");
  ASSERT_EQ(::mkfifo((data / "fifo.3333333333333333.part").c_str(), 0600), 0);
  // Folders are not entered, so one that holds a look-alike keeps it.
  fs::create_directory(data / "sub");
  ASSERT_TRUE(base::write_file_atomic(data / "sub" / "a.4444444444444444.part", "x"));

  auto removed = base::remove_stale_temporaries(data);
  ASSERT_TRUE(removed) << removed.error();
  // Two is the number of cases marked true; the link, the folder, the FIFO and the nested file
  // must not be counted.
  EXPECT_EQ(*removed, 2u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(data / c.name), !c.goes) << c.name;
  // is_symlink looks at the link itself, and the next check at its target: neither may be touched.
  EXPECT_TRUE(fs::is_symlink(data / "link.1111111111111111.part"));
  EXPECT_EQ(base::read_file(outside / "mine.txt"), "the user's");
  EXPECT_TRUE(fs::is_directory(data / "dir.2222222222222222.part"));
  EXPECT_TRUE(fs::exists(data / "fifo.3333333333333333.part"));
  EXPECT_TRUE(fs::exists(data / "sub" / "a.4444444444444444.part"));

  // A folder reached through a link is left alone unless the caller allows it.
  ASSERT_TRUE(base::write_file_atomic(outside / "b.5555555555555555.part", "x"));
  // The link leads to a folder with one matching file. By default the call fails with ENOTDIR and
  // the file stays; with Links::Follow the same file is removed and counted.
  fs::create_directory_symlink(outside, dir / "linked");
  auto refused = base::remove_stale_temporaries(dir / "linked");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(fs::exists(outside / "b.5555555555555555.part"));
  EXPECT_EQ(base::remove_stale_temporaries(dir / "linked", base::Links::Follow), 1u);
  EXPECT_FALSE(fs::exists(outside / "b.5555555555555555.part"));

  // A missing folder has nothing stale in it, so it gives 0 and not an error.
  EXPECT_EQ(base::remove_stale_temporaries(dir / "absent"), 0u);
}

TEST(FileHelpers, ReadCreateAndPrivateTemp) {
  base::testing::TempDir dir;
  auto missing = base::read_file(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  ASSERT_TRUE(base::create_dirs(dir / "a" / "b" / "c"));
  // Creating folders that exist already succeeds, so callers need no check beforehand. A plain
  // file in the middle of the path is still an error.
  EXPECT_TRUE(base::create_dirs(dir / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  ASSERT_TRUE(base::write_file_atomic(dir / "plain", "x"));
  auto under_file = base::create_dirs(dir / "plain" / "sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), "Not a directory (os error 20)");

  // The same prefix twice must give two different files. Both exist on return, empty and with mode
  // 0600, so a secret can be written without a moment of wider access.
  auto first = base::create_private_temp_file(dir.path(), "token-");
  auto second = base::create_private_temp_file(dir.path(), "token-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->filename().string().starts_with("token-"));
  EXPECT_EQ(first->parent_path(), dir.path());
  EXPECT_EQ(mode_of(*first), 0600u);
  EXPECT_EQ(base::read_file(*first), "");
}

TEST(ReadRegularFile, OnlyRegularFilesWithinTheLimit) {
  base::testing::TempDir dir;
  ASSERT_TRUE(base::write_file_atomic(dir / "ten", "0123456789"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "ten", dir / "link");
  // /dev/zero yields bytes without end, and a FIFO without a writer would block a plain open. Both
  // have to be refused by type before any reading.
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "folder");
  struct Case {
    std::string name;
    std::uint64_t limit;
    base::Links links;
    std::string expected;  // the bytes, or "error: " and the cause
  };
  // The limit is inclusive: ten bytes pass with limit 10 and fail with 9. Links::Refuse turns a
  // final link into ELOOP, number 40.
  const Case cases[] = {
      {"ten", 10, base::Links::Follow, "0123456789"},
      {"ten", 9, base::Links::Follow, "error: file too large: more than 9 bytes"},
      {"link", 10, base::Links::Follow, "0123456789"},
      {"link", 10, base::Links::Refuse, "error: Too many levels of symbolic links (os error 40)"},
      // Neither waits for a writer nor reads without end.
      {"fifo", 10, base::Links::Follow, "error: not a regular file"},
      {"zero", 10, base::Links::Follow, "error: not a regular file"},
      {"folder", 10, base::Links::Follow, "error: Is a directory (os error 21)"},
      {"absent", 10, base::Links::Follow, "error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto bytes = base::read_regular_file(dir / c.name, c.limit, c.links);
    // Content and error are folded into one string so that a single column can hold either; none
    // of the contents here begins with "error: ".
    EXPECT_EQ(bytes ? *bytes : "error: " + bytes.error(), c.expected) << c.name;
  }
}

TEST(ReadOwnFile, AMissingFileIsQuietAnyOtherRefusalIsSetAsideAndNamed) {
  base::testing::TempDir dir;
  // The clock counts milliseconds. The names below carry whole seconds, so 1700000000500 becomes
  // the suffix 1700000000 and the half second is dropped.
  const base::ManualClock clock(1'700'000'000'500);
  ASSERT_TRUE(base::write_file_atomic(dir / "ten", "0123456789"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::vector<std::string> lines;
  // The sink appends to a local vector, so the former sink is kept and put back after the reads.
  auto previous = base::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(base::read_own_file(dir / "ten", 10, "[t] ", clock), "0123456789");
  EXPECT_EQ(base::read_own_file(dir / "absent", 10, "[t] ", clock), std::nullopt);
  // Checked before the refusals: neither a good read nor a missing file may log a line.
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(base::read_own_file(dir / "fifo", 10, "[t] ", clock), std::nullopt);
  EXPECT_EQ(base::read_own_file(dir / "ten", 9, "[t] ", clock), std::nullopt);
  // Outgrown again within the same second: the first one kept stays.
  ASSERT_TRUE(base::write_file_atomic(dir / "ten", "9876543210"));
  // The first oversized file already has the name ten.bad-1700000000 and the clock has not moved,
  // so this one gets "-2" instead of overwriting it.
  EXPECT_EQ(base::read_own_file(dir / "ten", 9, "[t] ", clock), std::nullopt);
  base::set_log_sink(std::move(previous));

  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "fifo")));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "fifo.bad-1700000000")));
  EXPECT_FALSE(fs::exists(dir / "ten"));
  EXPECT_EQ(*base::read_file(dir / "ten.bad-1700000000"), "0123456789");
  EXPECT_EQ(*base::read_file(dir / "ten.bad-1700000000-2"), "9876543210");
  const std::string too_large = "file too large: more than 9 bytes";
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "[t] " + (dir / "fifo").string() + " could not be read (not a regular file); kept as fifo.bad-1700000000",
                         "[t] " + (dir / "ten").string() + " could not be read (" + too_large + "); kept as ten.bad-1700000000",
                         "[t] " + (dir / "ten").string() + " could not be read (" + too_large +
                             "); kept as ten.bad-1700000000-2"));
}

TEST(NarrowToOwner, OnlyTheUsersOwnFolderThatIsNotSharedIsNarrowed) {
  base::testing::TempDir dir;
  struct Case {
    const char* name;
    mode_t before;
    mode_t after;
    bool ok;
  };
  // Group and other bits are cleared and the setgid bit is kept, so 02755 becomes 02700. A sticky
  // folder is refused with its mode unchanged, whether or not others can write to it.
  const Case cases[] = {
      {"open", 0755, 0700, true},
      {"group", 0770, 0700, true},
      {"private", 0700, 0700, true},
      {"setgid", 02755, 02700, true},
      // Open to all for writing, yet not shared on purpose.
      {"world-writable", 0777, 0700, true},
      // Shared on purpose, as /tmp is: never changed.
      {"sticky", 01777, 01777, false},
      {"sticky, not world-writable", 01755, 01755, false},
  };
  for (const Case& c : cases) {
    const fs::path folder = dir / c.name;
    fs::create_directory(folder);
    // The mode is set by chmod because the umask would cut it down at creation.
    ASSERT_EQ(::chmod(folder.c_str(), c.before), 0);
    EXPECT_EQ(base::narrow_to_owner(folder).has_value(), c.ok) << c.name;
    EXPECT_EQ(full_mode_of(folder), c.after) << c.name;
  }
  EXPECT_TRUE(base::narrow_to_owner(dir / "absent"));
  // Giving a folder to another user takes root, so this part is skipped for ordinary users.
  if (::geteuid() == 0) {
    const fs::path theirs = dir / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(base::narrow_to_owner(theirs).error(), "owned by another user; left as it is");
    EXPECT_EQ(full_mode_of(theirs), 0755u);
  }
}

TEST(CreatePrivateDirs, TheFolderIsTheOwnersAloneItsParentsFollowTheUmask) {
  base::testing::TempDir dir;
  // A fixed umask makes the parent's mode predictable: 0777 without 022 is 0755. It applies to the
  // whole process, so it is restored right after the call.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(base::create_private_dirs(dir / "parent" / "folder"));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir / "parent"), 0755u);
  EXPECT_EQ(mode_of(dir / "parent" / "folder"), 0700u);
  EXPECT_TRUE(base::create_private_dirs(dir / "parent" / "folder"));
  ASSERT_TRUE(base::write_file_atomic(dir / "plain", "a file where the folder should be"));
  EXPECT_EQ(base::create_private_dirs(dir / "plain").error(), "Not a directory (os error 20)");
}

TEST(ExclusiveFileLock, OneHolderAtATimeAndTheFileIsLeftAsItWas) {
  base::testing::TempDir dir;
  const fs::path path = dir / "app.lock";
  {
    auto first = base::ExclusiveFileLock::try_acquire(path);
    ASSERT_TRUE(first) << first.error();
    // Two layers of result: the outer one fails when the file cannot be opened, the inner optional
    // is empty when someone else has the lock.
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(mode_of(path), 0600u);
    // Another open of the same file is another holder, as a second process is.
    auto second = base::ExclusiveFileLock::try_acquire(path);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->has_value());
    // Moving must carry the lock along. The moved-from object still exists in first, and the next
    // attempt shows that the lock was not lost on the way.
    auto moved = std::move(**first);
    EXPECT_FALSE(base::ExclusiveFileLock::try_acquire(path)->has_value());
  }
  // Released with its holder; a file left behind blocks nobody and keeps its bytes.
  ASSERT_TRUE(base::write_file_atomic(path, "left by an earlier run"));
  auto again = base::ExclusiveFileLock::try_acquire(path);
  ASSERT_TRUE(again && again->has_value());
  // Taking the lock must not truncate or rewrite the file.
  EXPECT_EQ(base::read_file(path), "left by an earlier run");

  auto in_missing_folder = base::ExclusiveFileLock::try_acquire(dir / "absent" / "app.lock");
  ASSERT_FALSE(in_missing_folder);
  EXPECT_EQ(in_missing_folder.error(), "No such file or directory (os error 2)");
}

// The clearing-up runs only while no exclusive holder can exist, and a taker
// is told an exclusive holder from someone merely sharing the lock.
TEST(ExclusiveFileLock, TakingInTwoStepsClearsUpOnlyWhileNobodyHoldsIt) {
  base::testing::TempDir dir;
  const fs::path path = dir / "app.lock";
  using Refusal = base::ExclusiveFileLock::Refusal;
  int cleared = 0;
  auto clear = [&]() -> base::Result<void> {
    ++cleared;
    return base::ok();
  };
  // Gives an empty optional both for an error and for a lock that was taken, so comparing it with
  // a Refusal fails in either case.
  auto refusal = [](const auto& taken) {
    return taken && std::holds_alternative<Refusal>(*taken) ? std::get<Refusal>(*taken) : std::optional<Refusal>();
  };
  {
    auto holder = base::ExclusiveFileLock::try_acquire(path);
    ASSERT_TRUE(holder && holder->has_value());
    // An exclusive holder is noticed before the callback runs, so the count stays 0.
    EXPECT_EQ(refusal(base::ExclusiveFileLock::try_take(path, clear)), Refusal::Holder);
    EXPECT_EQ(cleared, 0);
  }
  {
    // flock locks belong to the open file, so this second descriptor acts like another process.
    // The shared lock lets the clearing-up run once, but the exclusive lock is then refused with
    // Others.
    const int sharer = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(sharer, 0);
    ASSERT_EQ(::flock(sharer, LOCK_SH), 0);
    EXPECT_EQ(refusal(base::ExclusiveFileLock::try_take(path, clear)), Refusal::Others);
    EXPECT_EQ(cleared, 1);
    ::close(sharer);
  }
  // The callback's own error is passed on unchanged and no lock is returned.
  auto failing = base::ExclusiveFileLock::try_take(path, [] { return base::Result<void>(base::fail("cannot clear")); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "cannot clear");
  {
    auto taken = base::ExclusiveFileLock::try_take(path, clear);
    ASSERT_TRUE(taken && std::holds_alternative<base::ExclusiveFileLock>(*taken));
    // Two runs of clear: one beside the sharer and one now. The failing attempt used its own
    // lambda and does not count.
    EXPECT_EQ(cleared, 2);
    EXPECT_FALSE(base::ExclusiveFileLock::try_acquire(path)->has_value());
  }
  // A failed clearing-up kept nothing, and the taken lock went with its object.
  EXPECT_TRUE(base::ExclusiveFileLock::try_acquire(path)->has_value());
}

}  // namespace
