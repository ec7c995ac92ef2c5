#pragma once
// The loopback IPC server and the ipc.json file that tells clients where it
// listens and which bearer token it wants.
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "base/thread.hpp"

namespace httplib {
class Server;
}

namespace platform::shell {

namespace detail {
struct Core;
}

struct IpcEndpoint {
  int port = 0;
  std::string token;  // 64 lower-case hex digits
};

// Writes `{"port":N,"token":"…"}` under a private temporary name (mode 0600)
// and renames it over `file`.
base::Result<void> write_ipc_file(const std::filesystem::path& file, const IpcEndpoint& endpoint);
base::Result<IpcEndpoint> read_ipc_file(const std::filesystem::path& file);

class IpcServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks and writes ipc.json into
  // the data directory.
  static base::Result<std::unique_ptr<IpcServer>> start(std::shared_ptr<detail::Core> core);
  ~IpcServer();

  // Removes ipc.json (when it is still ours), ends the event streams and
  // stops serving. Safe to call twice.
  void stop();

 private:
  IpcServer() = default;

  std::shared_ptr<detail::Core> core_;
  std::unique_ptr<httplib::Server> server_;
  base::Thread thread_;
  std::filesystem::path file_;
  IpcEndpoint endpoint_;
  bool stopped_ = false;
};

}  // namespace platform::shell
