#pragma once
// File helpers whose failures carry the operating system's text, in the form
// "No such file or directory (os error 2)".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace base {

// "Permission denied (os error 13)"
std::string os_error_text(int errnum);

enum class Flush { No, Yes };
enum class Access {
  Default,  // read-write for everyone, less the process umask
  Private,  // owner only (0600) from the moment the file exists
};

struct ReplaceOptions {
  // Yes: the data and then the folder entry reach the disk before success.
  Flush flush = Flush::No;
  Access access = Access::Default;
  // The name written first; by default "<name>.<random>.part" beside the
  // target. Must be in the target's folder so the rename stays atomic.
  std::optional<std::filesystem::path> temp = std::nullopt;
};

// Replaces `target` with `bytes` so that readers see the old or the new
// content, never a part: writes a temporary sibling, then renames it into
// place (retrying as rename_retrying does). On any failure the temporary is
// removed and `target` is as it was.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const ReplaceOptions& options = {});

enum class Links {
  Follow,
  Refuse,  // a symbolic link at the last step of the path is refused itself
};

// Removes the temporaries write_file_atomic leaves in `folder` when a process
// ends in the middle of a write: regular files named "<name>.<16 lower-case
// hex digits>.part", nothing else, never a link. Only safe while no writer
// can be using the folder. Answers how many went; a missing folder has none.
Result<std::size_t> remove_stale_temporaries(const std::filesystem::path& folder, Links links = Links::Refuse);

enum class IfTargetExists {
  Replace,
  // A regular file already at `to` wins: `from` is deleted (a failure to
  // delete is ignored) and the call succeeds.
  KeepExisting,
};

// Renames `from` to `to`. A rename refused for a moment (EACCES, EBUSY,
// ETXTBSY) is tried again after 40, 80, 160 and 320 ms; the error of the last
// attempt, or any other error at once, is returned.
Result<void> rename_retrying(const std::filesystem::path& from, const std::filesystem::path& to,
                             IfTargetExists if_exists = IfTargetExists::Replace);

Result<std::string> read_file(const std::filesystem::path& path);

// The bytes of a regular file of at most `max_bytes`; a folder, a FIFO, a
// device or a larger file is refused with a cause. Opening never waits, so a
// FIFO cannot hold the caller, and a file that grows while it is read stops
// at the limit.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                      Links links = Links::Follow);

// Keeps a file the program will not read where its owner can still look at
// it, so that the next save writes a fresh one beside it instead of over it:
// renamed within its folder to "<name>.bad-<unix seconds>" ("…-2", "…-3"
// when that name is taken), a link moved itself and never what it points at,
// a FIFO or a device never opened. One line under `log_tag` names the file,
// `cause` and the new name, or why it could not be moved.
void set_aside(const std::filesystem::path& path, std::string_view cause, std::string_view log_tag,
               const Clock& clock = system_clock());

// A file the program keeps in its own folders: read as read_regular_file
// does, never through a link. None when it is missing; none as well when it
// is no regular file of at most `max_bytes` or cannot be read, and it is then
// set aside: a FIFO or a device in its place must not hold the caller, nor an
// outgrown file fill its memory, and the next save must not take the
// owner's bytes.
std::optional<std::string> read_own_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                         std::string_view log_tag, const Clock& clock = system_clock());

// Creates the folder and every missing parent; an existing folder is fine.
Result<void> create_dirs(const std::filesystem::path& path);

// As create_dirs, but the folder itself (not its parents, which follow the
// umask) is made for its owner alone (0700) when it is missing.
Result<void> create_private_dirs(const std::filesystem::path& path);

// Narrows a folder that others may read, enter or write in to its owner,
// keeping the owner's bits and the special ones. Only the user's own folder
// is changed: a folder of another user, and one shared on purpose (sticky, as
// /tmp), is left as it is with a cause. A missing folder is fine.
Result<void> narrow_to_owner(const std::filesystem::path& path);

// A new empty file "<dir>/<prefix><random>" that only the owner may read and
// write (0600).
Result<std::filesystem::path> create_private_temp_file(const std::filesystem::path& dir,
                                                       std::string_view prefix);

// An exclusive lock on a file (flock), held until the object goes or the
// process ends in any way: the kernel drops it with the descriptor, so a
// killed holder never blocks the next one. Child processes do not inherit it.
class ExclusiveFileLock {
 public:
  // Opens `path` (made 0600 when missing; an existing file is left as it is)
  // and takes the lock without waiting: none while another holder has it.
  static Result<std::optional<ExclusiveFileLock>> try_acquire(const std::filesystem::path& path);

  // Who kept try_take from the lock.
  enum class Refusal {
    Holder,  // an exclusive holder
    Others,  // shared holders only (or a taker that came in between): try again
  };
  // The same in two steps, for a taker that must clear up what an earlier
  // holder left before anyone can take it for its own: first a shared lock,
  // which an exclusive holder refuses and which keeps a new one away, held
  // while `unheld` runs; then the exclusive lock. An error of `unheld` is
  // the answer, and no lock is kept.
  static Result<std::variant<ExclusiveFileLock, Refusal>> try_take(const std::filesystem::path& path,
                                                                    const std::function<Result<void>()>& unheld);

  // Opens `path` as try_acquire does and waits, for as long as it takes, until
  // no other holder keeps the file locked; it then holds it. The wait ends
  // the moment the last other holder lets go.
  static Result<ExclusiveFileLock> acquire(const std::filesystem::path& path);

  ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock& operator=(ExclusiveFileLock&&) = delete;
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
  ~ExclusiveFileLock();

 private:
  explicit ExclusiveFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A read-write file in `dir` that has no name (0600), so nothing of it is
// left once its descriptor closes, however the program ends. The caller owns
// the descriptor.
Result<int> open_nameless_temp_file(const std::filesystem::path& dir);

}  // namespace base
