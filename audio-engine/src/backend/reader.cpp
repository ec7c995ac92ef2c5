/*
 * Reads and seeks over bytes, either from a file descriptor or from memory. The file reader leaves
 * its position to the kernel, while the memory reader keeps its own and holds shared ownership of
 * the bytes its span points to. Both report the end as a read of zero bytes and let a seek go past
 * it.
 */
#include "audio_engine/backend/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace audio_engine {
namespace {

// On Linux, ENOENT gives "No such file or directory (os error 2)".
std::string system_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

base::Result<std::unique_ptr<FileReader>> FileReader::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(system_text(errno));
  struct stat st {};
  // Opening a directory read-only succeeds, so without this check the error would only show at the
  // first read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return base::fail(system_text(EISDIR));
  }
  return std::unique_ptr<FileReader>(new FileReader(fd));
}

base::Result<std::unique_ptr<FileReader>> FileReader::open_regular(const std::filesystem::path& path) {
  int fd;
  // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before its type can be
  // checked.
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::fail(system_text(errno));
  // The reader owns the descriptor from here on, so each early return below closes it.
  std::unique_ptr<FileReader> reader(new FileReader(fd));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(system_text(errno));
  if (S_ISDIR(st.st_mode)) return base::fail(system_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return base::fail("not a regular file");
  return reader;
}

FileReader::~FileReader() { ::close(fd_); }

// May return fewer bytes than asked for; only an interrupted call is repeated.
base::Result<std::size_t> FileReader::read(std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::fail(system_text(errno));
  }
}

base::Result<std::uint64_t> FileReader::seek(std::int64_t offset, SeekFrom from) {
  int whence = from == SeekFrom::Start ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(fd_, offset, whence);
  if (pos < 0) return base::fail(system_text(errno));
  return static_cast<std::uint64_t>(pos);
}

std::optional<std::uint64_t> FileReader::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

MemoryReader::MemoryReader(std::vector<std::uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // The span points into the shared vector, which stays where it is when its pointer moves to
  // `owner_`.
  bytes_ = std::span<const std::uint8_t>(*owned);
  owner_ = std::move(owned);
}

MemoryReader::MemoryReader(std::shared_ptr<const std::string> bytes)
    : bytes_(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()) {
  owner_ = std::move(bytes);
}

base::Result<std::size_t> MemoryReader::read(std::span<std::uint8_t> out) {
  // A seek may have left `pos_` past the end, where the subtraction below would wrap around.
  if (pos_ >= bytes_.size()) return std::size_t{0};
  std::size_t n = std::min(out.size(), bytes_.size() - pos_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
  pos_ += n;
  return n;
}

base::Result<std::uint64_t> MemoryReader::seek(std::int64_t offset, SeekFrom from) {
  std::int64_t origin = from == SeekFrom::Start     ? 0
                      : from == SeekFrom::Current ? static_cast<std::int64_t>(pos_)
                                                  : static_cast<std::int64_t>(bytes_.size());
  std::int64_t target = origin + offset;
  // A refused seek leaves the position alone. With 100 bytes, -10 from the end gives 90, while
  // -101 is refused.
  if (target < 0) return base::fail("invalid seek to a negative position");
  pos_ = static_cast<std::size_t>(target);
  return static_cast<std::uint64_t>(target);
}

}  // namespace audio_engine
