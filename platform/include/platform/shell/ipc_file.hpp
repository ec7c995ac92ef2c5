#pragma once
// ipc.json in the data directory: where the running program's command
// channel listens and which bearer token it wants. The program writes it
// (mode 0600) once it listens; clients read it.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace platform::shell {

inline constexpr std::string_view kIpcFileName = "ipc.json";

struct IpcEndpoint {
  int port = 0;
  std::string token;  // 64 lower-case hex digits
};

base::Result<IpcEndpoint> read_ipc_file(const std::filesystem::path& file);

}  // namespace platform::shell
