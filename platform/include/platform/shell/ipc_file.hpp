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
// The running program holds this file in the data directory locked (flock,
// exclusive) for its whole life; the kernel drops the lock however it ends.
inline constexpr std::string_view kDataLockFile = "kelo.lock";

struct IpcEndpoint {
  int port = 0;
  std::string token;  // 64 lower-case hex digits
};

base::Result<IpcEndpoint> read_ipc_file(const std::filesystem::path& file);

// Whether a program holds the lock of `data_dir`. ipc.json outlives a killed
// program, and whoever binds its port afterwards would be handed the token:
// nothing is sent to the port it names unless this holds. It looks with a
// shared lock dropped at once, which the program's exclusive one refuses.
bool data_dir_held(const std::filesystem::path& data_dir);

}  // namespace platform::shell
