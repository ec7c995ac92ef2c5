#pragma once
// The loopback IPC server and the ipc.json file that tells clients where it
// listens and which bearer token it wants.
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "platform/shell/ipc_file.hpp"

namespace platform::shell {

namespace detail {
struct Core;
}

// Writes `{"port":N,"token":"…"}` under a private temporary name (mode 0600)
// and renames it over `file`.
base::Result<void> write_ipc_file(const std::filesystem::path& file, const IpcEndpoint& endpoint);

class IpcServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks and writes ipc.json into
  // the data directory.
  static base::Result<std::unique_ptr<IpcServer>> start(std::shared_ptr<detail::Core> core);
  ~IpcServer();

  // Removes ipc.json when it is still ours. Safe from any thread, any time.
  void remove_ipc_file();

  // Removes ipc.json, answers the requests still waiting that the program is
  // quitting, ends the event streams and closes every connection, without
  // waiting for any client beyond a short grace for those last answers.
  // Safe to call twice.
  void stop();

  struct Impl;

 private:
  explicit IpcServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::shell
