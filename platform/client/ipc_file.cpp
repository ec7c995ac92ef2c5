/*
 * Reads a JSON file into a port and token, and separately probes a lock file to tell whether the
 * data directory is held.
 */
#include "platform/shell/ipc_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace platform::shell {

base::Result<IpcEndpoint> read_ipc_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return base::fail("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON yields a discarded value, which fails the object test like an
  // array would.
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  const auto malformed = base::fail(file.string() + " is malformed");
  if (!doc.is_object()) return malformed;
  const auto port = doc.find("port");
  const auto token = doc.find("token");
  if (port == doc.end() || !port->is_number_integer() || token == doc.end() || !token->is_string()) {
    return malformed;
  }
  // Kept at 64 bits until the range check: 4294967376 cut to 32 bits would pass as port 80.
  const auto number = port->get<std::int64_t>();
  if (number < 1 || number > 65535) return malformed;
  return IpcEndpoint{static_cast<int>(number), token->get<std::string>()};
}

bool data_dir_held(const std::filesystem::path& data_dir) {
  const auto file = data_dir / kDataLockFile;
  int fd;
  // O_NONBLOCK keeps the open from hanging on a FIFO; O_NOFOLLOW refuses a symlink as the last
  // component.
  do fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  int rc;
  // A shared lock conflicts only with an exclusive one, so simultaneous probes do not report each
  // other.
  do rc = ::flock(fd, LOCK_SH | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  // Taken before close, which may change errno; other lock errors count as not held.
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace platform::shell
