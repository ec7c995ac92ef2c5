#pragma once
// Small POSIX file helpers of the library store: the copies it makes must
// reach the disk (fsync) before they count, which the stream classes cannot
// promise.
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/fd.hpp"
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

// Closes `fd` now, reporting the error a write may only show there.
inline base::Result<void> close_reporting(base::Fd& fd) {
  if (int error = fd.close(); error != 0) return base::fail(base::os_error_text(error));
  return base::ok();
}

}  // namespace desktop::detail
