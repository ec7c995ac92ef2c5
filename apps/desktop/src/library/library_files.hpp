#pragma once
// Small POSIX file helpers of the library store: the copies it makes must
// reach the disk (fsync) before they count, which the stream classes cannot
// promise.
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/file.hpp"
#include "base/result.hpp"

namespace desktop::detail {

inline base::Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::os_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return base::ok();
}

// An open file descriptor, closed when dropped.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error.
  base::Result<void> close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return base::fail(base::os_error_text(errno));
    return base::ok();
  }

 private:
  int fd_;
};

}  // namespace desktop::detail
