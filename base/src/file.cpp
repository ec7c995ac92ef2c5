/*
 * Writes, reads, moves aside and locks files through POSIX calls, turning errno values into Result
 * errors. An atomic write fills a temporary beside the target, optionally flushes it, closes it
 * and only then renames it over the target, so a reader sees the old content or the new.
 * remove_stale_temporaries() finds leftovers by the name pattern those writes use. read_own_file()
 * builds on read_regular_file() and set_aside() to get a damaged file out of the way.
 * ExclusiveFileLock owns a descriptor whose flock lock ends when it is closed.
 */
#include "base/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "file_internal.hpp"

namespace base {
namespace {

Error os_error(int errnum) { return fail(os_error_text(errnum)); }

// Returns 0 or an errno. write() may take fewer bytes than offered, so the loop drops what was
// taken and offers the rest; on an error, part of the bytes may already be in the file.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

constexpr int kSuffixDigits = 16;
constexpr std::string_view kTempEnd = ".part";

std::string random_suffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  std::uint64_t v = system_random().next_u64();
  // Sixteen digits of four bits use up the 64-bit number exactly, lowest digit first.
  // is_default_temp_name() relies on this length and on the lower-case letters.
  for (int i = 0; i < kSuffixDigits; ++i, v >>= 4) s += kHex[v & 15];
  return s;
}

// "<target>.<random_suffix()>.part", as write_file_atomic names its temporary.
std::filesystem::path default_temp_name(const std::filesystem::path& target) {
  std::filesystem::path p = target;
  p += "." + random_suffix() + std::string(kTempEnd);
  return p;
}

bool is_default_temp_name(std::string_view name) {
  if (!name.ends_with(kTempEnd)) return false;
  name.remove_suffix(kTempEnd.size());
  // What is left must hold at least one character of the target's name, the dot and 16 digits, so
  // 18 characters. This also keeps the index of the dot below from going under zero.
  if (name.size() < kSuffixDigits + 2) return false;
  const auto digits = name.substr(name.size() - kSuffixDigits);
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name[name.size() - kSuffixDigits - 1] == '.';
}

struct Created {
  std::filesystem::path path;
  int fd;
};

// Creates a file that did not exist before, named by `make_name` (called again
// on a name clash).
template <class MakeName>
Result<Created> create_new_file(MakeName make_name, mode_t mode, int access = O_WRONLY) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = make_name();
    // O_EXCL makes the call fail if the name is taken, even by a dangling link, so the descriptor
    // belongs to a file made here. The caller owns it and must close it.
    int fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return Created{std::move(path), fd};
    // Only a name clash is worth another name. Attempts 0 to 8 make nine tries in all, after which
    // the clash itself is returned as the error.
    if (errno != EEXIST || attempt >= 8) return os_error(errno);
  }
}

bool is_regular_file_no_follow(const std::filesystem::path& p) {
  struct stat st;
  // lstat() looks at the entry itself, so a link to a regular file does not count as one.
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int fsync_folder(const std::filesystem::path& folder) {
  // The parent path of a bare name such as "a.txt" is empty, which open() would refuse; it stands
  // for the current folder.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  Fd guard(fd);
  if (::fsync(fd) != 0) return errno;
  return guard.close();
}

}  // namespace

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

namespace detail {

Result<void> rename_retrying_with(const std::filesystem::path& from, const std::filesystem::path& to,
                                  IfTargetExists if_exists, const RenameFn& rename_fn,
                                  const SleepFn& sleep_fn) {
  static constexpr std::chrono::milliseconds kWaits[] = {std::chrono::milliseconds(40), std::chrono::milliseconds(80),
                                                         std::chrono::milliseconds(160),
                                                         std::chrono::milliseconds(320)};
  for (std::size_t attempt = 0;; ++attempt) {
    // Looked at again before each try, because the target may have appeared during a wait. Keeping
    // the existing file counts as success, and the source is removed since it is no longer needed.
    if (if_exists == IfTargetExists::KeepExisting && is_regular_file_no_follow(to)) {
      ::unlink(from.c_str());
      return ok();
    }
    int err = rename_fn(from, to);
    if (err == 0) return ok();
    bool transient = err == EACCES || err == EBUSY || err == ETXTBSY;
    // Four waits allow five renames, with 40 + 80 + 160 + 320 = 600 ms of waiting in between.
    // After the fifth, attempt is 4 and the last error is returned; an error that waiting won't
    // cure is returned at once. The source is left in place for the caller to remove.
    if (!transient || attempt == std::size(kWaits)) return os_error(err);
    sleep_fn(kWaits[attempt]);
  }
}

}  // namespace detail

Result<void> rename_retrying(const std::filesystem::path& from, const std::filesystem::path& to,
                             IfTargetExists if_exists) {
  return detail::rename_retrying_with(
      from, to, if_exists,
      [](const std::filesystem::path& a, const std::filesystem::path& b) {
        return ::rename(a.c_str(), b.c_str()) == 0 ? 0 : errno;
      },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const ReplaceOptions& options) {
  // The umask still takes bits away from 0666, so an ordinary file ends up with the user's usual
  // permissions, for example 0644 under umask 022.
  const mode_t mode = options.access == Access::Private ? 0600 : 0666;
  std::filesystem::path temp;
  int raw_fd;
  if (options.temp) {
    temp = *options.temp;
    // The caller chose this name, so a leftover file is emptied and reused rather than taken as a
    // clash. O_NOFOLLOW refuses a link there, which would send the bytes to some other file.
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (raw_fd < 0) return os_error(errno);
    // A leftover file of that name may have other permissions.
    if (options.access == Access::Private && ::fchmod(raw_fd, 0600) != 0) {
      // Saved first, because close() and unlink() may overwrite errno.
      int err = errno;
      ::close(raw_fd);
      ::unlink(temp.c_str());
      return os_error(err);
    }
  } else {
    // The temporary lies in the target's own folder, since rename() can't move a file from one
    // file system to another.
    auto created = create_new_file([&] { return default_temp_name(target); }, mode);
    if (!created) return fail(std::move(created.error()));
    temp = std::move(created->path);
    raw_fd = created->fd;
  }

  Fd fd(raw_fd);
  int err = write_all(fd.get(), bytes);
  // The data must reach the disk before the rename does; otherwise a power cut could leave the
  // target's name on an empty or partial file.
  if (err == 0 && options.flush == Flush::Yes && ::fsync(fd.get()) != 0) err = errno;
  // close() can report a delayed write error (NFS, full disk).
  int close_err = fd.close();
  // The earliest error is kept, as it is the one that explains the failure.
  if (err == 0) err = close_err;
  if (err != 0) {
    ::unlink(temp.c_str());
    return os_error(err);
  }

  if (auto r = rename_retrying(temp, target); !r) {
    ::unlink(temp.c_str());
    return r;
  }
  if (options.flush == Flush::Yes) {
    // The rename is an entry in the folder, so the folder needs its own flush to survive a power
    // cut. If that fails, an error is returned although the target already has the new content.
    if (int e = fsync_folder(target.parent_path()); e != 0) return os_error(e);
  }
  return ok();
}

// Deletes the regular files in this folder, not in subfolders, that carry a default temporary
// name, and returns how many went. It can't tell a leftover from a temporary still being written,
// whose later rename would then fail, so call it while no atomic write is under way in the folder.
Result<std::size_t> remove_stale_temporaries(const std::filesystem::path& folder, Links links) {
  int raw;
  do raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0));
  while (raw < 0 && errno == EINTR);
  // A folder that does not exist has nothing to remove, so it gives 0 rather than an error.
  if (raw < 0) return errno == ENOENT ? Result<std::size_t>(0) : os_error(errno);
  // On success the stream takes over the descriptor and closedir() closes it; only on failure must
  // it be closed by hand.
  DIR* dir = ::fdopendir(raw);
  if (!dir) {
    const int err = errno;
    ::close(raw);
    return os_error(err);
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_default_temp_name(entry->d_name)) continue;
    struct stat st;
    // The name inside this very folder, and the entry itself: a link is no
    // temporary of ours, whatever its name.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file that can't be removed is passed over and not counted, so one failure doesn't stop the
    // sweep.
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

// Follows links and sets no limit on size; read_regular_file() is the stricter counterpart.
Result<std::string> read_file(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return os_error(errno);
  Fd fd(raw);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes, Links links) {
  // Without O_NONBLOCK, opening a named pipe that has no writer would hang here, before the type
  // check below could turn it away. It makes no difference to reading a regular file.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
  int raw;
  do raw = ::open(path.c_str(), flags);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return os_error(errno);
  Fd fd(raw);
  struct stat st;
  // Asked of the open descriptor, not the path, so the type and size belong to the very file that
  // is read, even if the name is given to another file meanwhile.
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const auto too_large = [max_bytes] { return fail(fmt::format("file too large: more than {} bytes", max_bytes)); };
  // Checked before the reserve below, so that a huge file costs no memory. A file of exactly
  // max_bytes is accepted.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    // The size seen above may be out of date if the file is growing, so the limit is held against
    // the bytes really read. With a limit of 100, a file that had 90 bytes and grew to 120 is
    // refused here.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// 0, or the errno of a rename that must not replace what is at `to`.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL is the answer of a file system without RENAME_NOREPLACE; other errors, EEXIST among
  // them, are final and go to the caller.
  if (errno != EINVAL) return errno;
  // A file system that cannot promise it: look first.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

void set_aside(const std::filesystem::path& path, std::string_view cause, std::string_view log_tag,
               const Clock& clock) {
  std::filesystem::path first = path;
  first += fmt::format(".bad-{}", clock.now_unix_secs());
  std::filesystem::path aside = first;
  int err = rename_no_replace(path, aside);
  // Two files can be set aside within the same second. For "a.json" at second 1000 the names tried
  // are "a.json.bad-1000", then "a.json.bad-1000-2" and so on up to "-100"; an error other than
  // EEXIST ends the search.
  for (int n = 2; err == EEXIST && n <= 100; ++n) {
    aside = first;
    aside += fmt::format("-{}", n);
    err = rename_no_replace(path, aside);
  }
  if (err == 0) {
    log(log_tag, "{} could not be read ({}); kept as {}", path.string(), cause, aside.filename().string());
  } else {
    log(log_tag, "{} could not be read ({}) nor moved aside: {}", path.string(), cause, os_error_text(err));
  }
}

// Gives nothing both for an absent file and for one that could not be read, so the caller can
// start afresh in either case. The second case is logged, and the file is moved aside if possible
// so that a later write doesn't destroy it.
std::optional<std::string> read_own_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                         std::string_view log_tag, const Clock& clock) {
  auto bytes = read_regular_file(path, max_bytes, Links::Refuse);
  if (bytes) return std::move(*bytes);
  struct stat st;
  // Tells absence from the other failures. lstat() finds a link even where its target is gone, so
  // a refused link is itself moved aside.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  set_aside(path, bytes.error(), log_tag, clock);
  return std::nullopt;
}

Result<void> create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return os_error(ec.value());
  return ok();
}

// Only the last folder is made private; missing parents get the usual permissions. A folder that
// already exists keeps its mode, and narrow_to_owner() is there to tighten it.
Result<void> create_private_dirs(const std::filesystem::path& path) {
  // The parent of "/" is "/" itself, and a bare name has none; neither needs a parent made.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto made = create_dirs(path.parent_path()); !made) return made;
  }
  // The mode goes in with the creation, so the folder is at no moment open to others.
  if (::mkdir(path.c_str(), 0700) == 0) return ok();
  const int err = errno;
  struct stat st;
  if (err != EEXIST) return os_error(err);
  // stat() follows links, so a link to a folder is accepted as the folder.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
  // Something else in the folder's place.
  return os_error(ENOTDIR);
}

Result<void> narrow_to_owner(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? ok() : os_error(errno);
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  // Comes before the owner check, so a folder already closed to group and others passes whoever
  // owns it.
  if ((st.st_mode & 077) == 0) return ok();
  if (st.st_uid != ::geteuid()) return fail("owned by another user; left as it is");
  // Only the sticky bit says a folder is shared on purpose: one merely open
  // to all for writing is the user's own left open, and others could put
  // their files in it.
  if ((st.st_mode & S_ISVTX) != 0) return fail("shared with other users; left as it is");
  // Clears the bits for group and others and keeps the rest: 0755 becomes 0700, and 02775 becomes
  // 02700.
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return os_error(errno);
  return ok();
}

// The file is left behind empty and closed, and removing it is up to the caller. Its name ends in
// a hex digit, not in ".part", so remove_stale_temporaries() passes it by.
Result<std::filesystem::path> create_private_temp_file(const std::filesystem::path& dir,
                                                       std::string_view prefix) {
  auto created = create_new_file([&] { return dir / (std::string(prefix) + random_suffix()); }, 0600);
  if (!created) return fail(std::move(created.error()));
  ::close(created->fd);
  return std::move(created->path);
}

namespace {

Result<int> open_lock_file(const std::filesystem::path& path) {
  int fd;
  // Creates the lock file if needed but writes nothing to it: the lock sits on the open file, not
  // in its content. The caller owns the descriptor.
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return fd;
}

// 0 or the errno of flock().
int lock_now(int fd, int operation) {
  int rc;
  do rc = ::flock(fd, operation | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

// Has three outcomes: a lock, an empty optional when someone else holds a conflicting one, or an
// error. The descriptor passes to the lock object only on success.
Result<std::optional<ExclusiveFileLock>> ExclusiveFileLock::try_acquire(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return fail(std::move(fd.error()));
  const int error = lock_now(*fd, LOCK_EX);
  if (error == 0) return std::optional<ExclusiveFileLock>(ExclusiveFileLock(*fd));
  ::close(*fd);
  if (error == EWOULDBLOCK) return std::optional<ExclusiveFileLock>();
  return os_error(error);
}

Result<std::variant<ExclusiveFileLock, ExclusiveFileLock::Refusal>> ExclusiveFileLock::try_take(
    const std::filesystem::path& path, const std::function<Result<void>()>& unheld) {
  using Answer = std::variant<ExclusiveFileLock, Refusal>;
  auto fd = open_lock_file(path);
  if (!fd) return fail(std::move(fd.error()));
  ExclusiveFileLock file(*fd);  // closed, and any lock with it, on every way out but the last
  // A shared lock is refused only while somebody holds the exclusive one, so getting it proves
  // there is no holder. It also keeps a new holder out while unheld() runs.
  int error = lock_now(*fd, LOCK_SH);
  if (error == EWOULDBLOCK) return Answer(Refusal::Holder);
  if (error != 0) return os_error(error);
  if (auto cleared = unheld(); !cleared) return fail(std::move(cleared.error()));
  // The change is no atomic one: the shared lock goes first, so another
  // taker may come in between; a refusal leaves nothing held.
  error = lock_now(*fd, LOCK_EX);
  // Two takers can both have the shared lock and both run unheld(). While the other still has its
  // share, the exclusive lock is refused, and this is reported apart from a real holder.
  if (error == EWOULDBLOCK) return Answer(Refusal::Others);
  if (error != 0) return os_error(error);
  return Answer(std::move(file));
}

// Waits as long as it takes for the lock, unlike try_acquire() and try_take().
Result<ExclusiveFileLock> ExclusiveFileLock::acquire(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return fail(std::move(fd.error()));
  // Made before locking, so that the error return below closes the descriptor too.
  ExclusiveFileLock file(*fd);
  int rc;
  do rc = ::flock(*fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error(errno);
  return file;
}

// The source is left with -1, so its destructor closes nothing and the lock stays with the new
// object.
ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<int> open_nameless_temp_file(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without O_TMPFILE: a private file whose name goes at once.
  if (errno != EOPNOTSUPP && errno != EISDIR) return os_error(errno);
  auto created = create_new_file([&] { return dir / (".tmp" + random_suffix()); }, 0600, O_RDWR);
  if (!created) return fail(std::move(created.error()));
  // An unlinked file lives on until its last descriptor is closed, so nothing is left to clean up,
  // even after a crash. If the name can't be removed, the file is given up.
  if (::unlink(created->path.c_str()) != 0) {
    int err = errno;
    ::close(created->fd);
    return os_error(err);
  }
  return created->fd;
}

}  // namespace base
