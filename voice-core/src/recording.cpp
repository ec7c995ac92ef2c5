/*
 * Records the microphone for a set time as 16 kHz mono and manages private temporary folders. A
 * HeldTempDir keeps a lock on a file in its folder while the folder is in use. The system drops
 * that lock when the process ends, so remove_abandoned_temp_dirs can later tell a leftover folder
 * from a live one. Both sides rely on the same folder prefix and lock file name, and on the
 * process id being written only under the lock.
 */
#include "voice_core/recording.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "capture_stream.hpp"

namespace voice_core {

namespace fs = std::filesystem;

CaptureResult<std::vector<float>> record_microphone(std::chrono::seconds length, AudioInput& input,
                                                    const std::function<void(std::chrono::seconds)>& sleep) {
  auto opened = detail::open_microphone(input, false);
  if (!opened) return std::unexpected(opened.error());
  if (sleep) sleep(length);
  else std::this_thread::sleep_for(length);
  // Once the stream is gone its callback no longer runs.
  opened->stream.reset();
  auto samples = opened->buffer->take();
  return resample_to_16k(downmix_to_mono(samples, opened->config.channels), opened->config.sample_rate);
}

// ---- private folders for recordings ----

fs::path temp_root(const platform::shell::EnvLookup& env) {
  // The first variable that is set decides. If it is empty or no folder, the answer is /tmp and
  // later names are not tried.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    auto value = env(name);
    if (!value) continue;
    std::error_code ec;
    if (!value->empty() && fs::is_directory(*value, ec)) return *value;
    break;
  }
  return "/tmp";
}

namespace {

constexpr std::string_view kPrivateDirPrefix = "tavilune-voice-";

int retry_open(int dir_fd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::openat(dir_fd, name, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int retry_flock(int fd, int operation) {
  int rc;
  do rc = ::flock(fd, operation);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// The folder stands for a program that no longer runs: its lock file is
// this user's, holds a process id (written only once the lock was held) and
// nobody holds its lock. The lock is kept while the folder goes.
void remove_if_abandoned(const fs::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return;
  const int dir_fd = retry_open(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return;
  struct stat opened {};
  // The path could have come to name another folder between lstat and open; equal device and inode
  // numbers show it is still the same one.
  const bool same = ::fstat(dir_fd, &opened) == 0 && opened.st_dev == info.st_dev && opened.st_ino == info.st_ino;
  const int lock_fd = same ? retry_open(dir_fd, kHeldDirLock.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  ::close(dir_fd);
  if (lock_fd < 0) return;
  struct stat lock {};
  // The size is read again after locking, since the owner may have written its id in between. An
  // empty file means a folder still being set up, so it is spared.
  if (::fstat(lock_fd, &lock) == 0 && S_ISREG(lock.st_mode) && lock.st_uid == ::geteuid() &&
      retry_flock(lock_fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(lock_fd, &lock) == 0 && lock.st_size > 0) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) base::log("[voice] ", "cannot remove the leftover folder {}: {}", dir.string(), ec.message());
  }
  ::close(lock_fd);
}

}  // namespace

base::Result<fs::path> make_private_temp_dir(const fs::path& root) {
  std::string pattern = (root / (std::string(kPrivateDirPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern then holds the real name.
  if (!::mkdtemp(pattern.data())) return base::fail(fmt::format("{}: {}", pattern, std::strerror(errno)));
  return fs::path(pattern);
}

base::Result<HeldTempDir> HeldTempDir::make(const fs::path& root) {
  auto made = make_private_temp_dir(root);
  if (!made) return base::fail(std::move(made.error()));
  const fs::path lock_path = *made / kHeldDirLock;
  // The error number is passed in, because remove_all could overwrite errno before the message is
  // built.
  auto failed = [&](int error) {
    std::error_code ignored;
    fs::remove_all(*made, ignored);
    return base::fail(fmt::format("{}: {}", lock_path.string(), std::strerror(error)));
  };
  const int fd = retry_open(AT_FDCWD, lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  // From here held owns the descriptor, so the error returns below close it through the
  // destructor.
  HeldTempDir held(*made, fd);
  // Waits out a start-up's look at the empty file; the id goes in only once
  // the lock is held, so a file with an id and no holder is a left folder.
  if (retry_flock(fd, LOCK_EX) != 0) return failed(errno);
  const std::string pid = std::to_string(::getpid());
  if (const auto written = ::write(fd, pid.data(), pid.size()); written != static_cast<ssize_t>(pid.size()))
    return failed(written < 0 ? errno : EIO);
  return held;
}

HeldTempDir::HeldTempDir(HeldTempDir&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

HeldTempDir& HeldTempDir::operator=(HeldTempDir&& other) noexcept {
  if (this != &other) {
    // The folder held so far must go first, or its descriptor would leak. The self-check keeps a
    // move onto itself from deleting its own folder.
    remove();
    path_ = std::move(other.path_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

HeldTempDir::~HeldTempDir() { remove(); }

void HeldTempDir::remove() {
  if (lock_fd_ < 0) return;
  std::error_code ignored;
  // The folder goes before the lock is released, so another process never finds it unlocked but
  // half deleted. Setting the descriptor to -1 makes a second call do nothing.
  fs::remove_all(path_, ignored);
  ::close(std::exchange(lock_fd_, -1));
}

// Failing to list the root ends the sweep quietly.
void remove_abandoned_temp_dirs(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (const auto end = fs::directory_iterator(); !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kPrivateDirPrefix)) remove_if_abandoned(it->path());
  }
}

base::Result<void> write_new_voice_wav(const fs::path& path, std::span<const float> samples) {
  return detail::write_wav_with(path, samples, true);
}

}  // namespace voice_core
